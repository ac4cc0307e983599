"""The demo: what the library does so far, end to end from a fresh build."""

import pickle
import subprocess
import sys
import time
from pathlib import Path

import torch

import demo_deepseek
import demo_deepseek_v4
import demo_glm
import demo_kimi
import demo_v0

from ossel_renderers import _ossel_renderers
from ossel_renderers.chat import ToolMetadata
from ossel_renderers.tokenizers import (
    DeepSeekV31Tokenizer,
    HarmonyTokenizer,
    KimiK25Tokenizer,
    Nemotron3Tokenizer,
    Qwen3Tokenizer,
)

from demo_qwen import show_qwen
import demo_harmony

ROOT = Path(__file__).resolve().parent.parent
TEXT = "Tokenizers turn text into ids: héllo, 世界, 12345!"


def show_tokenizers() -> None:
    print(f"Encoding {TEXT!r}:")
    for cls in (Qwen3Tokenizer, Nemotron3Tokenizer, KimiK25Tokenizer, DeepSeekV31Tokenizer,
                HarmonyTokenizer):
        started = time.perf_counter()
        tokenizer = cls()
        built_ms = (time.perf_counter() - started) * 1000
        ids = tokenizer.encode_ordinary(TEXT)
        assert tokenizer.decode(ids) == TEXT
        eos = tokenizer.eos_token
        print(f"  {cls.__name__:22} {len(ids):3} ids  eos {eos!r} = "
              f"{tokenizer.encode_special(eos)}  (built in {built_ms:.0f} ms)  {ids[:8]}...")


def show_data_class() -> None:
    meta = ToolMetadata("timeout", "30s")
    restored = pickle.loads(pickle.dumps(meta))
    print(f"\nA chat value and its pickle round trip: {restored!r} == original: {restored == meta}")


def show_canonical_json() -> int:
    print("\nA tool schema as it enters a prompt:")
    demo = ROOT / "build" / "tools" / "canonical_json_demo"
    return subprocess.run([str(demo)], check=False).returncode


def main() -> int:
    print(f"{_ossel_renderers.__doc__} (libtorch bound through torch {torch.__version__})\n")
    show_tokenizers()
    show_data_class()
    status = show_canonical_json()
    show_qwen()
    demo_deepseek.show()
    demo_deepseek_v4.show()
    demo_harmony.show()
    demo_glm.show()
    demo_kimi.show()
    demo_v0.show()
    return status


if __name__ == "__main__":
    sys.exit(main())
