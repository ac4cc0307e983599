"""The README's Python blocks run as they stand: joined in order into one script, run in a child
process (its worker-pool block needs a real `__main__` module) with a timeout."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import ossel_renderers
from ossel_renderers.renderers import Qwen35

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.S | re.M)


def test_readme_python_blocks_run(tmp_path):
    blocks = python_blocks()
    assert len(blocks) >= 4, "the quickstart's Python blocks were not found"
    try:
        Qwen35()
    except ValueError as error:  # the quickstart's vocabulary is absent from this build
        pytest.skip(str(error))
    script = tmp_path / "readme_quickstart.py"
    script.write_text("\n\n".join(blocks), encoding="utf-8")
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(ossel_renderers.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    try:
        done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("the README's Python blocks did not finish in 300 s")
    assert done.returncode == 0, done.stderr
