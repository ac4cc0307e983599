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
import json
import sys
from pathlib import Path

from bench_timing import best_seconds
from ossel_renderers import chat
from ossel_renderers.renderers import Qwen3

SHARED = Path(__file__).resolve().parent.parent.parent / "shared"
FILES = ["en.txt", "code_py.txt", "de.txt", "zh.txt", "code_c.txt"]


class TextSource:
    """Consecutive pieces of the corpus files, cycling through them."""

    def __init__(self, corpus: Path) -> None:
        self.texts = [(corpus / name).read_text(encoding="utf-8") for name in FILES
                      if (corpus / name).exists()]
        self.offsets = [0] * len(self.texts)
        self.turn = 0

    def next(self, chars: int) -> str:
        f = self.turn % len(self.texts)
        self.turn += 1
        text, begin = self.texts[f], self.offsets[f]
        if begin + chars >= len(text):
            begin = 0
        self.offsets[f] = begin + chars
        return text[begin:begin + chars]


def conversation(source: TextSource, rounds: int) -> list:
    Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind
    user, model, tool, system = (Author(Kind.User), Author(Kind.Model), Author(Kind.Tool),
                                 Author(Kind.System))
    params = {"type": "object", "properties": {
        "query": {"type": "string", "description": "What to look for"},
        "limit": {"type": "integer"}}, "required": ["query"]}
    messages = [
        Message(chat.Text("You are a careful assistant."), system),
        Message(chat.ToolDeclareJson([
            chat.ToolSpecJson("function", "search", "Search the documents.", params),
            chat.ToolSpecJson("function", "read_file", "Read a file.", params)]), system),
    ]
    # Character counts chosen for about the byte sizes of the C++ benchmark's pieces.
    for _ in range(rounds):
        call = chat.StructuredToolCall(
            "search", [chat.ToolArg("query", json.dumps(source.next(30), ensure_ascii=False)),
                       chat.ToolArg("limit", "5")])
        messages += [
            Message(chat.Text(source.next(400)), user),
            Message(chat.Thinking(source.next(330)), model),
            Message(chat.Text(source.next(100)), model),
            Message(chat.InvokeTool(call), model),
            Message(chat.Text(source.next(330)), tool),
            Message(chat.Thinking(source.next(200)), model),
            Message(chat.Text(source.next(260)), model),
        ]
    return messages


def span_ids(spans) -> list[int]:
    ids = []
    for token_span in spans:
        ids += token_span.span.int_tokens
    return ids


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
