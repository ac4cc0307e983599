#!/usr/bin/env python3
"""Time the GLM model classes from Python: construction, a pickle round trip, and the renders of
the agentic conversation beside the bare encode of what they produce.

The conversation is the one of bench/agentic_conversation.h (built by agentic_conversation.py),
--rounds rounds (default 50, so 200 turns). Construction and pickling are timed per call; each
render line times one call (best of --repeat) and sets it beside `GlmTokenizer.encode_ordinary`
of the decoded text of its result. bench/glm_format times the same renders in C++, so the
difference between the two is the cost of the Python layer (coercing the messages, building
the span objects and the parser object).

    PYTHONPATH=python .venv/bin/python bench/glm_python_api.py
"""

from __future__ import annotations

import argparse
import pickle
import sys
from pathlib import Path

from agentic_conversation import SHARED, TextSource, conversation, span_ids
from bench_timing import best_seconds, per_call_ns
from ossel_renderers.renderers import Glm52, Glm53, Glm53Flash


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=SHARED / "corpus")
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    Glm53()  # the tokenizer is built once per process, outside the timings
    print("construction, pickling (per call)")
    for label, make in [("Glm52()", Glm52), ("Glm53.low()", Glm53.low),
                        ("Glm53Flash.preserve_thinking_history()",
                         Glm53Flash.preserve_thinking_history)]:
        print(f"  {label:40} {per_call_ns(make, 2000, args.repeat):8.0f} ns")
    model = Glm53(clear_thinking=False)
    pickled = pickle.dumps(model)
    dumps = per_call_ns(lambda: pickle.dumps(model), 2000, args.repeat)
    loads = per_call_ns(lambda: pickle.loads(pickled), 2000, args.repeat)
    print(f"  {'pickle.dumps(Glm53(...))':40} {dumps:8.0f} ns")
    print(f"  {'pickle.loads of it':40} {loads:8.0f} ns")

    messages = conversation(TextSource(args.corpus), args.rounds)
    print(f"Glm53(clear_thinking=False), {args.rounds} rounds, {len(messages)} messages")
    tokenizer = model.tokenizer

    def report(label: str, call, results) -> None:
        texts = [tokenizer.decode(span_ids(spans)) for spans in results]
        tokens = sum(len(span_ids(spans)) for spans in results)
        seconds = best_seconds(call, args.repeat)
        baseline = best_seconds(lambda: [tokenizer.encode_ordinary(t) for t in texts],
                                args.repeat)
        print(f"  {label:28} {seconds * 1e3:8.2f} ms  encode {baseline * 1e3:8.2f} ms  "
              f"ratio {seconds / baseline:5.2f}x  ({tokens} tokens)")

    spans, _ = model.render_for_completion(messages)
    report("render_for_completion", lambda: model.render_for_completion(messages), [spans])
    [example] = model.render_for_sft(messages)
    report("render_for_sft", lambda: model.render_for_sft(messages),
           [example.input_token_spans])
    return 0


if __name__ == "__main__":
    sys.exit(main())
