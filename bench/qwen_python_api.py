#!/usr/bin/env python3
"""Time the Qwen3 model class from Python against the bare encode of what it produces.

The conversation is the one of bench/qwen_render.cc: a system message with two tool
declarations, then --rounds rounds (default 50, so 200 turns) of a user question, a model turn
with thinking, a short text and a tool call, a tool result, and a model answer with thinking,
texts cut from the corpus files. The messages are built once; each line times one call (best of
--repeat) and sets it beside `Qwen3Tokenizer().encode_ordinary` of the decoded text of its
result (for several training examples, of every example). A chat template rendered through
jinja2 and then encoded costs at least that encode, so the encode is the bound to compare with.

    PYTHONPATH=python .venv/bin/python bench/qwen_python_api.py
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from agentic_conversation import SHARED, TextSource, conversation, span_ids
from bench_timing import best_seconds
from ossel_renderers import chat
from ossel_renderers.renderers import Qwen3


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=SHARED / "corpus")
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    if not hasattr(chat, "Message"):
        print("the Message class is not built yet: nothing to render")
        return 0
    messages = conversation(TextSource(args.corpus), args.rounds)
    print(f"{args.rounds} rounds, {len(messages)} messages")

    def report(label: str, model, call, results) -> None:
        tokenizer = model.tokenizer
        texts = [tokenizer.decode(span_ids(spans)) for spans in results]
        tokens = sum(len(span_ids(spans)) for spans in results)
        seconds = best_seconds(call, args.repeat)
        baseline = best_seconds(lambda: [tokenizer.encode_ordinary(t) for t in texts],
                                args.repeat)
        print(f"  {label:28} {seconds * 1e3:8.2f} ms  encode {baseline * 1e3:8.2f} ms  "
              f"ratio {seconds / baseline:5.2f}x  ({tokens} tokens, {len(results)} sequence(s))")

    for label, model in [("Qwen3()", Qwen3()), ("Qwen3(strip=False)", Qwen3(False))]:
        print(label)
        spans, _ = model.render_for_completion(messages)
        report("render_for_completion", model, lambda: model.render_for_completion(messages),
               [spans])
        examples = model.render_for_sft(messages)
        report("render_for_sft", model, lambda: model.render_for_sft(messages),
               [example.input_token_spans for example in examples])
    return 0


if __name__ == "__main__":
    sys.exit(main())
