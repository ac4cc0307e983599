#!/usr/bin/env python3
"""Time the span and training-example classes, the conversation coercion and the parser base
against plain Python doing the same work, side by side in one process; prints ratios (ours /
peer, lower is better).

  ids         EncodedTextTokenSpan from 100k ids and `tokens` read back, against
              array.array("I", ids) and list(ids)
  calls       PaddingTokenSpan(3), an attribute read, TokenSpan(x), `.span`, `==`, against a
              frozen dataclass doing the same
  sharing     TokenSpan(span) for 10 and for 1M ids (wrapping copies no ids)
  example     a 32k-token TrainingExample: build, read the weights, pickle round trip,
              copy.copy, against a dataclass holding the same lists
  coerce      coercing 1,000 messages, against list()
  parse       parse_tokens of 32k ids on the test parser, per token, against a bare Python loop

    PYTHONPATH=python .venv/bin/python bench/spans_vs_python.py
    PYTHONPATH=python .venv/bin/python bench/spans_vs_python.py --section ids
"""

from __future__ import annotations

import argparse
import array
import copy
import dataclasses
import os
import pickle

from bench_timing import per_call_seconds as best

os.environ.setdefault("OSSEL_RENDERERS_TEST_PROBES", "1")  # the test format's model class

from ossel_renderers import _ossel_renderers as ext  # noqa: E402
from ossel_renderers import chat  # noqa: E402
from ossel_renderers.chat import (  # noqa: E402
    EncodedTextTokenSpan,
    PaddingTokenSpan,
    TokenSpan,
    TrainingExample,
)


@dataclasses.dataclass(frozen=True, slots=True)
class PyPadding:
    num_tokens: int


@dataclasses.dataclass(frozen=True, slots=True)
class PyTokenSpan:
    span: object


@dataclasses.dataclass(slots=True)
class PyExample:
    input_token_spans: list
    per_token_loss_weight_unshifted: list


def row(label, ours, peer, peer_name):
    print(f"  {label:<44} {ours * 1e6:10.3f} us  {peer_name:<22} {peer * 1e6:10.3f} us"
          f"  ratio {ours / peer:6.2f}")


def section_ids(repeat):
    print("ids: 100k token ids")
    ids = list(range(100_000))
    span = EncodedTextTokenSpan(ids)
    row("EncodedTextTokenSpan(ids)", best(lambda: EncodedTextTokenSpan(ids), 20, repeat),
        best(lambda: array.array("I", ids), 20, repeat), 'array.array("I", ids)')
    row("span.tokens", best(lambda: span.tokens, 20, repeat),
        best(lambda: list(ids), 20, repeat), "list(ids)")
    packed = array.array("I", ids)
    row("span.tokens", best(lambda: span.tokens, 20, repeat),
        best(lambda: packed.tolist(), 20, repeat), "array.tolist()")


def section_calls(repeat):
    print("calls: per-call overhead")
    n = 200_000
    ours, peer = PaddingTokenSpan(3), PyPadding(3)
    wrapped, py_wrapped = TokenSpan(ours), PyTokenSpan(peer)
    other, py_other = TokenSpan(PaddingTokenSpan(3)), PyTokenSpan(PyPadding(3))
    row("PaddingTokenSpan(3)", best(lambda: PaddingTokenSpan(3), n, repeat),
        best(lambda: PyPadding(3), n, repeat), "frozen dataclass")
    row("span.num_tokens", best(lambda: ours.num_tokens, n, repeat),
        best(lambda: peer.num_tokens, n, repeat), "dataclass field")
    row("TokenSpan(x)", best(lambda: TokenSpan(ours), n, repeat),
        best(lambda: PyTokenSpan(peer), n, repeat), "frozen dataclass")
    row("ts.span", best(lambda: wrapped.span, n, repeat),
        best(lambda: py_wrapped.span, n, repeat), "dataclass field")
    row("ts == other", best(lambda: wrapped == other, n, repeat),
        best(lambda: py_wrapped == py_other, n, repeat), "dataclass ==")


def section_sharing(repeat):
    print("sharing: TokenSpan(span) copies no ids")
    small, large = EncodedTextTokenSpan(list(range(10))), EncodedTextTokenSpan(list(range(1 << 20)))
    row("TokenSpan(1M ids) / TokenSpan(10 ids)", best(lambda: TokenSpan(large), 100_000, repeat),
        best(lambda: TokenSpan(small), 100_000, repeat), "TokenSpan(10 ids)")
    big, little = TokenSpan(large), TokenSpan(small)
    row("copy, 1M ids / 10 ids", best(lambda: big.copy(), 100_000, repeat),
        best(lambda: little.copy(), 100_000, repeat), "copy, 10 ids")


def section_example(repeat):
    print("example: 32k tokens in 64 spans of 512 ids")
    spans = [TokenSpan(EncodedTextTokenSpan(list(range(i * 512, (i + 1) * 512))))
             for i in range(64)]
    weights = [1.0] * (64 * 512)
    py_spans = [PyTokenSpan(list(range(i * 512, (i + 1) * 512))) for i in range(64)]
    ours, peer = TrainingExample(spans, weights), PyExample(py_spans, weights)
    row("TrainingExample(spans, weights)", best(lambda: TrainingExample(spans, weights), 200, repeat),
        best(lambda: PyExample(list(py_spans), list(weights)), 200, repeat),
        "dataclass, copied lists")
    row("ex.per_token_loss_weight_unshifted",
        best(lambda: ours.per_token_loss_weight_unshifted, 200, repeat),
        best(lambda: list(peer.per_token_loss_weight_unshifted), 200, repeat), "list(weights)")
    packed = array.array("f", weights)
    row("ex.per_token_loss_weight_unshifted",
        best(lambda: ours.per_token_loss_weight_unshifted, 200, repeat),
        best(lambda: packed.tolist(), 200, repeat), 'array("f").tolist()')
    row("pickle round trip", best(lambda: pickle.loads(pickle.dumps(ours)), 50, repeat),
        best(lambda: pickle.loads(pickle.dumps(peer)), 50, repeat), "dataclass pickle")
    row("copy.copy", best(lambda: copy.copy(ours), 50, repeat),
        best(lambda: copy.copy(peer), 50, repeat), "dataclass copy.copy")
    row("ex.copy()", best(lambda: ours.copy(), 200, repeat),
        best(lambda: copy.copy(peer), 200, repeat), "dataclass copy.copy")


def section_coerce(repeat):
    print("coerce: a conversation of 1,000 messages")
    if not hasattr(chat, "Message"):
        print("  (the Message class is not available: skipped)")
        return
    messages = [chat.Message(chat.Text("x"), chat.Author(chat.AuthorKind.User))
                for _ in range(1000)]
    # The test format refuses a thinking effort right after coercing and validating the
    # conversation, so this call costs the coercion, the validation walk and one exception.
    render = ext._FakeModel().render_for_completion_with_effort

    def coerce():
        try:
            render(messages, 0.5)
        except ValueError:
            pass

    row("coerce 1,000 Message objects", best(coerce, 200, repeat),
        best(lambda: list(messages), 200, repeat), "list(messages)")


def section_parse(repeat):
    print("parse: 32k sampled ids, per token")
    _, parser = ext._FakeModel().render_for_completion([])
    ids = [1000] + [ord("a")] * 32_766 + [1001]

    def bare_loop():
        total = 0
        for token in ids:
            total += token
        return total

    if hasattr(chat, "Message"):
        ours = best(lambda: parser.parse_tokens(ids), 10, repeat) / len(ids)
    else:
        # Without the Message class the parse must end in an error; feed every token and fail
        # at the last (an unterminated message), which costs the same feeding.
        cut = ids[:-1]

        def parse():
            try:
                parser.parse_tokens(cut)
            except ValueError:
                pass

        ours = best(parse, 10, repeat) / len(cut)
    row("parse_tokens per token", ours, best(bare_loop, 10, repeat) / len(ids),
        "bare Python loop")


SECTIONS = {
    "ids": section_ids,
    "calls": section_calls,
    "sharing": section_sharing,
    "example": section_example,
    "coerce": section_coerce,
    "parse": section_parse,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--section", choices=sorted(SECTIONS), action="append")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    for name in args.section or list(SECTIONS):
        SECTIONS[name](args.repeat)


if __name__ == "__main__":
    main()
