"""The long agentic conversation of the renderer benchmarks, built from Python: the one of
bench/agentic_conversation.h (a system message with two tool declarations, then rounds of a user
question, a model turn with thinking, a short text and a tool call, a tool result, and a model
answer with thinking), texts cut from the corpus files."""

from __future__ import annotations

import argparse
import json
from pathlib import Path

from bench_timing import best_seconds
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


def conversation(source: TextSource, rounds: int, scale: float = 1.0) -> list:
    """The conversation of `rounds` rounds; the call of round n has the id "functions.search:n",
    which its tool result answers. Piece sizes are `scale` times the default ones."""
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
    def next_text(chars: int) -> str:
        return source.next(int(chars * scale))

    # Character counts chosen for about the byte sizes of the C++ benchmark's pieces.
    for round_ in range(rounds):
        call_id = f"functions.search:{round_}"
        call = chat.StructuredToolCall(
            "search", [chat.ToolArg("query", json.dumps(next_text(30), ensure_ascii=False)),
                       chat.ToolArg("limit", "5")], tool_call_id=call_id)
        messages += [
            Message(chat.Text(next_text(400)), user),
            Message(chat.Thinking(next_text(330)), model),
            Message(chat.Text(next_text(100)), model),
            Message(chat.InvokeTool(call), model),
            Message(chat.Text(next_text(330)), tool,
                    message_metadata=chat.MessageMetadata(tool_call_id=call_id)),
            Message(chat.Thinking(next_text(200)), model),
            Message(chat.Text(next_text(260)), model),
        ]
    return messages


def span_ids(spans) -> list[int]:
    ids = []
    for token_span in spans:
        ids += token_span.span.int_tokens
    return ids


def arguments(description: str) -> argparse.Namespace:
    """The options of the render benchmarks: --corpus, --rounds, --repeat."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--corpus", type=Path, default=SHARED / "corpus")
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=5)
    return parser.parse_args()


def report(label: str, model, call, results, repeat: int) -> None:
    """One line: `call` (best of `repeat`) beside the encode of the decoded text of `results`
    (lists of token spans) by the model's tokenizer, their ratio and the tokens."""
    tokenizer = model.tokenizer
    texts = [tokenizer.decode(span_ids(spans)) for spans in results]
    tokens = sum(len(span_ids(spans)) for spans in results)
    seconds = best_seconds(call, repeat)
    baseline = best_seconds(lambda: [tokenizer.encode_ordinary(t) for t in texts], repeat)
    print(f"  {label:28} {seconds * 1e3:8.2f} ms  encode {baseline * 1e3:8.2f} ms  "
          f"ratio {seconds / baseline:5.2f}x  ({tokens} tokens, {len(results)} sequence(s))")
