#!/usr/bin/env python3
"""Time the GptOss model class from Python: construction, a pickle round trip, and a short
render_for_completion set beside the same call in C++.

The short conversation is the one of bench/harmony_render_parse.cc (a system message and a
question); the C++ time comes from running that program with --only short (give its path with
--cpp; without it only the Python times are printed). Each line is the best of --repeat runs
of --calls calls.

    PYTHONPATH=python .venv/bin/python bench/harmony_python_api.py --cpp build/bench/harmony_render_parse
"""

from __future__ import annotations

import argparse
import pickle
import re
import subprocess
import sys
from pathlib import Path

from bench_timing import per_call_seconds
from ossel_renderers import chat
from ossel_renderers.renderers import GptOss

SHARED = Path(__file__).resolve().parent.parent.parent / "shared"


def cpp_short_microseconds(program: Path) -> float | None:
    out = subprocess.run([str(program), "--only", "short", "--corpus", str(SHARED / "corpus"),
                          "--vocab", str(SHARED / "vocab")],
                         capture_output=True, text=True, check=True).stdout
    found = re.search(r"short\s+([0-9.]+) us per call", out)
    return float(found.group(1)) if found else None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpp", type=Path, help="path of the harmony_render_parse program")
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    def per_call(function) -> float:
        return per_call_seconds(function, args.calls, args.repeat) * 1e6

    GptOss("medium", "2026-12-10")  # builds the shared tokenizer once, outside the timings
    print("GptOss from Python")
    print(f"  {'construction':24} {per_call(lambda: GptOss('medium', '2026-12-10')):9.2f} us")
    print(f"  {'construction, no date':24} {per_call(lambda: GptOss('medium')):9.2f} us")
    model = GptOss("medium", "2026-12-10")
    blob = pickle.dumps(model)
    print(f"  {'pickle round trip':24} {per_call(lambda: pickle.loads(pickle.dumps(model))):9.2f} us"
          f"  ({len(blob)} bytes)")

    Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind
    messages = [Message(chat.Text("Be brief."), Author(Kind.System)),
                Message(chat.Text("What is the capital of France?"), Author(Kind.User))]
    python = per_call(lambda: model.render_for_completion(messages))
    line = f"  {'short render_for_completion':24} {python:9.2f} us"
    if args.cpp is not None:
        cpp = cpp_short_microseconds(args.cpp)
        if cpp:
            line += f"  C++ {cpp:7.2f} us  ratio {python / cpp:5.2f}x"
    print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
