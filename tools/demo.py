"""The demo: what the library does so far, end to end from a fresh build."""

import subprocess
import sys
from pathlib import Path

import ossel_renderers
from ossel_renderers import _ossel_renderers

ROOT = Path(__file__).resolve().parent.parent


def main() -> int:
    print(f"imported {_ossel_renderers.__name__} (libtorch bound through torch {__import__('torch').__version__})")
    print(_ossel_renderers.__doc__)
    print()
    print("A tool schema as it enters a prompt:")
    demo = ROOT / "build" / "tools" / "canonical_json_demo"
    return subprocess.run([str(demo)], check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
