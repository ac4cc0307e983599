#!/usr/bin/env python3
"""Time the DeepSeek model classes from Python: construction and pickling against a plain
one-field Python class, and a short render_for_completion against the same call in C++.

Lines printed (nanoseconds per call, best of --repeat runs of --number calls):
  DeepSeekV31()                    construction, beside `Plain(False)` (a class with one field)
  pickle round trip                pickle.loads(pickle.dumps(obj)) of each
  render_for_completion, 2 msgs    DeepSeekV31().render_for_completion([system, user]), beside
                                   the C++ call timed by bench/deepseek_render --two-messages
                                   (found in a build*/bench folder, or given by --cxx)

    PYTHONPATH=python .venv/bin/python bench/deepseek_python_api.py
"""

from __future__ import annotations

import argparse
import pickle
import subprocess
import sys

from bench_timing import per_call_ns
from ossel_renderers import chat
from ossel_renderers.renderers import DeepSeekV31
from tokenize_vs_peers import find_command


class Plain:
    """The plainest Python object with one field, to set construction and pickling beside."""

    def __init__(self, thinking=False):
        self.thinking = thinking


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--cxx", help="path of the deepseek_render benchmark program")
    args = parser.parse_args()

    def ns(statement) -> float:
        return per_call_ns(statement, args.number, args.repeat)

    def row(label: str, ours: float, other: float, other_label: str) -> None:
        print(f"  {label:32} {ours:9.1f} ns  {other_label} {other:9.1f} ns  "
              f"ratio {ours / other:6.2f}x")

    model, plain = DeepSeekV31(), Plain(False)
    row("DeepSeekV31()", ns(lambda: DeepSeekV31()), ns(lambda: Plain(False)), "Plain(False)")
    row("pickle round trip", ns(lambda: pickle.loads(pickle.dumps(model))),
        ns(lambda: pickle.loads(pickle.dumps(plain))), "Plain      ")

    Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind
    messages = [Message(chat.Text("You are a careful assistant."), Author(Kind.System)),
                Message(chat.Text("What is the weather in Paris today?"), Author(Kind.User))]
    python = ns(lambda: model.render_for_completion(messages))
    command = find_command("deepseek_render", args.cxx)
    run = subprocess.run([str(command), "--two-messages"], capture_output=True, text=True,
                         check=True)
    row("render_for_completion, 2 msgs", python, float(run.stdout), "C++        ")
    return 0


if __name__ == "__main__":
    sys.exit(main())
