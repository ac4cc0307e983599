#!/usr/bin/env python3
"""Time the KimiK25 model class from Python against the bare encode of what it produces.

The conversation is agentic_conversation.conversation with --rounds rounds (default 50, so 200
turns) and pieces 1.6 times as long as Qwen's (about 32k Kimi tokens), built once. Each line
times one call (best of --repeat) and sets it beside `encode_ordinary` of the model's
KimiK25Tokenizer on the decoded text of its result (for several training examples, of every
example). The vendors' path, the
chat template through jinja2 and then an encode, costs at least that encode, so the encode is
the bound to compare with.

    PYTHONPATH=python .venv/bin/python bench/kimi_python_api.py
"""

from __future__ import annotations

import sys

from agentic_conversation import TextSource, arguments, conversation, report
from ossel_renderers.renderers import KimiK25


def main() -> int:
    args = arguments(__doc__.splitlines()[0])
    messages = conversation(TextSource(args.corpus), args.rounds, scale=1.6)
    print(f"{args.rounds} rounds, {len(messages)} messages")
    for label, model in [("KimiK25()", KimiK25()),
                         ("KimiK25.preserve_thinking_history()",
                          KimiK25.preserve_thinking_history())]:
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
