"""The long agentic conversation of the renderer benchmarks, built from Python: the one of
bench/agentic_conversation.h (a system message with two tool declarations, then rounds of a user
question, a model turn with thinking, a short text and a tool call, a tool result, and a model
answer with thinking), texts cut from the corpus files."""

from __future__ import annotations

import json
from pathlib import Path

from ossel_renderers import chat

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
