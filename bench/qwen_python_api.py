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

import sys

from agentic_conversation import TextSource, arguments, conversation, report
from ossel_renderers import chat
from ossel_renderers.renderers import Qwen3


def main() -> int:
    args = arguments(__doc__.splitlines()[0])
    if not hasattr(chat, "Message"):
        print("the Message class is not built yet: nothing to render")
        return 0
    messages = conversation(TextSource(args.corpus), args.rounds)
    print(f"{args.rounds} rounds, {len(messages)} messages")

    for label, model in [("Qwen3()", Qwen3()), ("Qwen3(strip=False)", Qwen3(False))]:
        print(label)
        spans, _ = model.render_for_completion(messages)
        report("render_for_completion", model, lambda: model.render_for_completion(messages),
               [spans], args.repeat)
        examples = model.render_for_sft(messages)
        report("render_for_sft", model, lambda: model.render_for_sft(messages),
               [example.input_token_spans for example in examples], args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
