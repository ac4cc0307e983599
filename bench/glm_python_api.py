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

import pickle
import sys

from agentic_conversation import TextSource, arguments, conversation, report
from bench_timing import per_call_ns
from ossel_renderers.renderers import Glm52, Glm53, Glm53Flash


def main() -> int:
    args = arguments(__doc__.splitlines()[0])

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
    spans, _ = model.render_for_completion(messages)
    report("render_for_completion", model, lambda: model.render_for_completion(messages),
           [spans], args.repeat)
    [example] = model.render_for_sft(messages)
    report("render_for_sft", model, lambda: model.render_for_sft(messages),
           [example.input_token_spans], args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
