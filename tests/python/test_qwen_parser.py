"""The Qwen-family parser from Python: sampled ids of each model class back into messages (tool
calls with their generated ids and typed arguments), and its failures as parse errors with their
kind, text and sampled tokens."""

import pytest

from ossel_renderers import chat, parse_errors
from ossel_renderers.renderers import Nemotron3, Qwen3, Qwen35, Qwen38

pytestmark = pytest.mark.skipif(not hasattr(chat, "Message"), reason="needs the Message class")

MARKERS = ("<think>", "</think>", "<tool_call>", "</tool_call>", "im_end")


def sample(tok, *pieces):
    """Ids of the pieces: marker names as special tokens, other texts encoded."""
    ids = []
    for piece in pieces:
        ids += [tok.encode_special(piece)] if piece in MARKERS else tok.encode_ordinary(piece)
    return ids


def summary(message):
    content = message.content
    kind = type(content).__name__
    if kind == "InvokeTool":
        args = ", ".join(f"{a.name}={a.value}" for a in content.args)
        return f"call {content.tool_call_id} {content.name}({args})"
    if kind == "ModelEndSampling":
        return "end"
    return f"{kind.lower()}:{content.text}"


JSON_CALL = '\n{"name": "get_weather", "arguments": {"city": "Paris", "days": 3}}\n'
XML_CALL = ("\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
            "<parameter=days>\n3\n</parameter>\n</function>\n")


@pytest.mark.parametrize("model, call", [
    (Qwen3(), JSON_CALL),
    (Qwen35(), XML_CALL),
    (Qwen38(), XML_CALL),
    (Nemotron3(), XML_CALL),
    (Nemotron3(ultra=True), XML_CALL),
])
def test_sampled_turn_to_messages(model, call):
    tok = model.tokenizer
    _, parser = model.render_for_completion([])
    # Qwen3 in its default (hybrid) mode opens the think block itself; the others start inside.
    opening = ("<think>", "\n") if isinstance(model, Qwen3) else ()
    ids = sample(tok, *opening, "Need the weather.\n\n", "</think>", "\n\nLet me check.",
                 "<tool_call>", call, "</tool_call>", "im_end")
    messages = parser.parse_tokens(ids)
    assert [summary(m) for m in messages] == [
        "thinking:Need the weather.",
        "text:Let me check.",
        'call functions.get_weather:0 get_weather(city="Paris", days=3)',
        "end",
    ]
    for m in messages:
        assert m.author.kind == chat.AuthorKind.Model and m.channel == ""
    # The same parser reads the next completion alike.
    assert parser.parse_tokens(ids) == messages


@pytest.mark.parametrize("pieces, kind, text", [
    (("hi", "im_end", "more"), parse_errors.OtherParseError,
     "Qwen3 parser received tokens after im_end"),
    (("<think>", "a", "<think>"), parse_errors.OtherParseError, "nested Qwen3 thinking block"),
    (("hi", "</tool_call>"), parse_errors.OtherParseError, "unexpected Qwen3 tool closing marker"),
    (("<tool_call>", "[1]", "</tool_call>"), parse_errors.OtherParseError,
     "Malformed Qwen tool call: [1]. Expected object."),
    (("<tool_call>", "{", "im_end"), parse_errors.UnterminatedContentError,
     "Error: unterminated_content\nDetail: stream ended before the message content was "
     "complete\n\nModel output that failed to parse:\n"),
    (("cut off",), parse_errors.UnterminatedContentError,
     "Error: unterminated_content\nDetail: stream ended before the message content was "
     "complete\n\nModel output that failed to parse:\n"),
    (("im_end",), parse_errors.EmptyResponseError, "Sampling completed without message content"),
])
def test_failures_are_parse_errors_with_every_sampled_token(pieces, kind, text):
    model = Qwen3()
    _, parser = model.render_for_completion([])
    ids = sample(model.tokenizer, *pieces)
    with pytest.raises(ValueError) as caught:
        parser.parse_tokens(ids)
    assert str(caught.value) == text
    assert isinstance(caught.value.kind, kind)
    assert caught.value.sampled_tokens == ids
    # The parser was reset by the failure.
    assert [summary(m) for m in parser.parse_tokens(sample(model.tokenizer, "ok", "im_end"))] == [
        "text:ok", "end"]


def test_xml_arguments_are_typed_by_the_declared_string_parameters():
    spec = chat.ToolSpecJson(
        "function", "f", "", {"type": "object", "properties": {"code": {"type": "string"}}})
    prompt = [chat.Message(chat.ToolDeclareJson([spec]), chat.Author(chat.AuthorKind.System)),
              chat.Message(chat.Text("go"), chat.Author(chat.AuthorKind.User))]
    body = "<function=f><parameter=code>42</parameter><parameter=n>42</parameter></function>"
    for model, code in ((Qwen35(), '"42"'), (Nemotron3(), "42")):
        _, parser = model.render_for_completion(prompt)
        ids = sample(model.tokenizer, "</think>", "<tool_call>", body, "</tool_call>", "im_end")
        [call, _] = parser.parse_tokens(ids)
        assert [(a.name, a.value) for a in call.content.args] == [("code", code), ("n", "42")]
