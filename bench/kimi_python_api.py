#!/usr/bin/env python3
"""Time the KimiK25 model class from Python against the bare encode of what it produces.

The conversation is bench_corpus.conversation with --rounds rounds (default 50, so 200 turns)
and pieces 1.6 times as long as Qwen's (about 32k Kimi tokens), built once. Each line times one
call (best of --repeat) and sets it beside `KimiK25Tokenizer().encode_ordinary` of the decoded
text of its result (for several training examples, of every example). The vendors' path, the
chat template through jinja2 and then an encode, costs at least that encode, so the encode is
the bound to compare with.

    PYTHONPATH=python .venv/bin/python bench/kimi_python_api.py
"""

from __future__ import annotations

import sys

from bench_corpus import TextSource, conversation, conversation_arguments, report_render
from ossel_renderers import chat
from ossel_renderers.renderers import KimiK25
from ossel_renderers.tokenizers import KimiK25Tokenizer


def main() -> int:
    args = conversation_arguments(__doc__)
    messages = conversation(chat, TextSource(args.corpus), args.rounds, scale=1.6)
    print(f"{args.rounds} rounds, {len(messages)} messages")
    tokenizer = KimiK25Tokenizer()

    def report(label: str, call, results) -> None:
        report_render(label, tokenizer, call, results, args.repeat)

    for label, model in [("KimiK25()", KimiK25()),
                         ("KimiK25.preserve_thinking_history()",
                          KimiK25.preserve_thinking_history())]:
        print(label)
        spans, _ = model.render_for_completion(messages)
        report("render_for_completion", lambda: model.render_for_completion(messages), [spans])
        examples = model.render_for_sft(messages)
        report("render_for_sft", lambda: model.render_for_sft(messages),
               [example.input_token_spans for example in examples])
    return 0


if __name__ == "__main__":
    sys.exit(main())
