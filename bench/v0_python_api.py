#!/usr/bin/env python3
"""Time the OSSELv0 classes of ossel_renderers.v0 from Python, each against a baseline.

    PYTHONPATH=python .venv/bin/python bench/v0_python_api.py [--repeat R] [--cpp BUILD/bench]

Lines, each a per-call time (best of R timeit runs) and its ratio to the baseline:
  completion       Renderer.render_for_completion of a short conversation (a system message,
                   a named user question, a model answer with thinking, a tool call and its
                   result) against O200kBaseChatTokenizer.encode_ordinary of its text (the
                   prompt's ordinary tokens decoded, the special tokens left out);
  pickle           pickle.loads(pickle.dumps(renderer)) against Renderer(tokenizer);
  effort           render_for_completion_with_effort against render_for_completion.
With --cpp, the C++ benchmark v0_format in that folder runs first (renderer and parser ratios),
so that one run reports every ratio of the format.
"""

from __future__ import annotations

import argparse
import pickle
import subprocess
from pathlib import Path

from bench_timing import per_call_seconds
from ossel_renderers import chat, tokenizers
from ossel_renderers.v0 import Renderer

ROOT = Path(__file__).resolve().parent.parent


def conversation() -> list:
    Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind
    call = chat.InvokeTool(chat.StructuredToolCall(
        "get_weather", [chat.ToolArg("city", '"Paris"'), chat.ToolArg("unit", '"celsius"')]))
    return [
        Message(chat.Text("You are a helpful assistant. Answer briefly and cite sources."),
                Author(Kind.System)),
        Message(chat.Text("What is the weather in Paris today, and should I take an umbrella?"),
                Author(Kind.User, "Ann")),
        Message(chat.Thinking("The user wants the weather; I should call the weather tool."),
                Author(Kind.Model)),
        Message(call, Author(Kind.Model)),
        Message(chat.Text('{"temperature": 14, "rain_probability": 0.7}'),
                Author(Kind.Tool, "get_weather")),
        Message(chat.Text("It is 14 °C with a 70% chance of rain: take an umbrella."),
                Author(Kind.Model)),
    ]


def row(label: str, ours: float, base: float, base_label: str) -> None:
    print(f"{label:<12} {ours * 1e6:9.2f} us   {base_label:<28} {base * 1e6:9.2f} us   "
          f"ratio {ours / base:5.2f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--cpp", type=Path, default=None,
                        help="folder holding the built C++ benchmark v0_format")
    args = parser.parse_args()
    if args.cpp is not None:
        subprocess.run([str(args.cpp / "v0_format")], check=True, cwd=ROOT)
        print()

    tok = tokenizers.O200kBaseChatTokenizer()
    renderer = Renderer(tok)
    messages = conversation()
    spans, _ = renderer.render_for_completion(messages)
    text = tok.decode([t for span in spans for t in span.span.int_tokens
                       if not tok.is_special_token(t)])
    n = 2000
    completion = per_call_seconds(lambda: renderer.render_for_completion(messages), n, args.repeat)
    encode = per_call_seconds(lambda: tok.encode_ordinary(text), n, args.repeat)
    row("completion", completion, encode, "encode_ordinary of the text")

    pickled = pickle.dumps(renderer)
    round_trip = per_call_seconds(lambda: pickle.loads(pickle.dumps(renderer)), n, args.repeat)
    construct = per_call_seconds(lambda: Renderer(tok), n, args.repeat)
    row("pickle", round_trip, construct, f"Renderer(tokenizer) [{len(pickled)} B]")

    effort = per_call_seconds(lambda: renderer.render_for_completion_with_effort(messages, 0.5), n,
                              args.repeat)
    row("effort", effort, completion, "render_for_completion")


if __name__ == "__main__":
    main()
