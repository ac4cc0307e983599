#!/usr/bin/env python3
"""Time the DeepSeek V4.1 model class from Python: constructing `DeepSeekV41()` and a pickle
round trip of one, each against the same for a plain one-field Python class (the least any
Python object costs), best of --repeat runs of --number calls.

    PYTHONPATH=python .venv/bin/python bench/deepseek_v4_python_api.py
"""

from __future__ import annotations

import argparse
import pickle

from bench_timing import per_call_ns
from ossel_renderers.renderers import DeepSeekV41


class Plain:
    """One field, as a model class keeps its reasoning_effort."""

    __slots__ = ("reasoning_effort",)

    def __init__(self, reasoning_effort=None) -> None:
        self.reasoning_effort = reasoning_effort

    def __reduce__(self):
        return (Plain, (self.reasoning_effort,))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--number", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    DeepSeekV41()  # the first call builds the shared vocabulary
    model, plain = DeepSeekV41(), Plain()
    rows = [
        ("DeepSeekV41()", lambda: DeepSeekV41(), lambda: Plain()),
        ("DeepSeekV41(\"max\", \"chat\")", lambda: DeepSeekV41("max", "chat"),
         lambda: Plain("max")),
        ("pickle round trip", lambda: pickle.loads(pickle.dumps(model)),
         lambda: pickle.loads(pickle.dumps(plain))),
    ]
    print(f"{'call':30} {'ours ns':>10} {'plain ns':>10} {'ratio':>7}")
    for name, ours, theirs in rows:
        a = per_call_ns(ours, args.number, args.repeat)
        b = per_call_ns(theirs, args.number, args.repeat)
        print(f"{name:30} {a:10.0f} {b:10.0f} {a / b:7.2f}")


if __name__ == "__main__":
    main()
