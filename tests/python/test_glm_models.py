"""The GLM model classes Glm52, Glm53 and Glm53Flash on the real GLM tokenizer: class facts,
constructor arguments and their order of checks, the effort line each choice writes, presets,
pickling, stop tokens, the one training example, media per version, and parsing."""

import pickle

import numpy as np
import pytest

from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import chat, renderers
from ossel_renderers.renderers import Glm52, Glm53, Glm53Flash

CLASSES = (Glm52, Glm53, Glm53Flash)
Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind


def user(text):
    return Message(chat.Text(text), Author(Kind.User))


def model_message(content, weight=None):
    metadata = None
    if weight is not None:
        metadata = chat.MessageMetadata(training_metadata=chat.TrainingMetadata(weight, False))
    return Message(content, Author(Kind.Model), message_metadata=metadata)


def ids_of(spans):
    return [token for span in spans for token in span.span.int_tokens]


def prompt_text(model, messages):
    """The decoded completion prompt, special tokens in brackets."""
    spans, parser = model.render_for_completion(messages)
    assert isinstance(parser, ext._GlmParser)
    tok = model.tokenizer
    return "".join(f"[{tok.decode_special(t)}]" if tok.is_special_token(t) else tok.decode([t])
                   for t in ids_of(spans))


def test_class_facts():
    names = [n for n in renderers.__all__ if n.startswith("Glm")]
    assert names == ["Glm52", "Glm53", "Glm53Flash"]
    assert ext._GlmParser.__module__ == "ossel_renderers._ossel_renderers"
    assert ext._GlmParser.__mro__[1] is ext._ParserBase
    assert ext._GlmParser.__doc__ is None
    with pytest.raises(TypeError):
        ext._GlmParser()
    for cls in CLASSES:
        assert cls.__module__ == "ossel_renderers.renderers"
        assert cls.__mro__[1] is ext._RendererBase
        assert cls.__text_signature__ == "(reasoning_effort=..., clear_thinking=True)"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert Glm52.high.__text_signature__ == "($cls, clear_thinking=True)"
    assert Glm53.low.__text_signature__ == "($cls, clear_thinking=True)"
    assert Glm53Flash.preserve_thinking_history.__text_signature__ == "($cls)"
    assert not hasattr(Glm52, "low")


@pytest.mark.parametrize(
    "model, line",
    [
        (Glm52(), "Max"), (Glm52("high"), "High"), (Glm52.high(), "High"),
        (Glm53(), "Max"), (Glm53("low"), "Low"), (Glm53.high(False), "High"),
        (Glm53Flash(), "Max"), (Glm53Flash.low(), "Low"),
        (Glm53Flash.preserve_thinking_history(), "Max"),
    ],
)
def test_effort_line(model, line):
    assert prompt_text(model, [user("q")]) == (
        f"[[gMASK]][<sop>][system]Reasoning Effort: {line}[user]q[assistant][<think>]")


@pytest.mark.parametrize(
    "make, exception, text",
    [
        (lambda: Glm52("low"), ValueError,
         "GLM-5.2 reasoning_effort must be 'high' or 'max', got \"low\""),
        (lambda: Glm53Flash("MAX"), ValueError,
         "GLM-5.3 reasoning_effort must be 'low', 'high', or 'max', got \"MAX\""),
        (lambda: Glm53("it's \"x\"\n"), ValueError,
         "GLM-5.3 reasoning_effort must be 'low', 'high', or 'max', got \"it's \\\"x\\\"\\n\""),
        (lambda: Glm53(None), TypeError, "'None' is not an instance of 'str'"),
        (lambda: Glm53(3), TypeError, "'int' object is not an instance of 'str'"),
        # clear_thinking is converted before the effort is compared.
        (lambda: Glm53("high", 1), TypeError, "'int' object is not an instance of 'bool'"),
        (lambda: Glm53("nope", 1), TypeError, "'int' object is not an instance of 'bool'"),
        (lambda: Glm52.high(1), TypeError, "'int' object is not an instance of 'bool'"),
        (lambda: Glm52(bogus=1), TypeError, None),
        (lambda: Glm52("max", True, True), TypeError, None),
        (lambda: Glm53.preserve_thinking_history(True), TypeError, None),
    ],
)
def test_refusals(make, exception, text):
    with pytest.raises(exception) as raised:
        make()
    if text is not None:
        assert str(raised.value) == text


def test_numpy_booleans_and_a_str_subclass_are_accepted():
    class Effort(str):
        pass

    assert Glm53(Effort("low"), np.bool_(False)).__reduce__() == (Glm53, ("low", False))
    assert Glm52(clear_thinking=np.True_).__reduce__() == (Glm52, ("max", True))


@pytest.mark.parametrize(
    "model, args",
    [
        (Glm52(), ("max", True)),
        (Glm52.high(False), ("high", False)),
        (Glm52.preserve_thinking_history(), ("max", False)),
        (Glm53.low(), ("low", True)),
        (Glm53.preserve_thinking_history(), ("max", False)),
        (Glm53Flash(), ("max", True)),
        (Glm53Flash.low(), ("low", True)),
        (Glm53Flash.high(clear_thinking=False), ("high", False)),
    ],
)
def test_presets_reduce_and_pickle(model, args):
    cls, reduced = model.__reduce__()
    assert cls is type(model) and reduced == args
    again = pickle.loads(pickle.dumps(model))
    assert type(again) is type(model) and again.__reduce__() == (cls, args)
    assert prompt_text(again, [user("q")]) == prompt_text(model, [user("q")])


def test_stop_and_tokenizers():
    a, b = Glm53(), Glm53()
    assert type(a.tokenizer).__name__ == "GlmTokenizer"
    assert a.tokenizer is not b.tokenizer
    tok = a.tokenizer
    assert a.stop() == [tok.encode_special("endoftext"), tok.encode_special("user"),
                        tok.encode_special("observation")]


def test_empty_conversation():
    model = Glm53()
    spans, parser = model.render_for_completion([])
    assert spans == [] and isinstance(parser, ext._GlmParser)
    [example] = model.render_for_sft([])
    assert example.input_token_spans == [] and example.per_token_loss_weight_unshifted == []


def test_clear_thinking_and_its_preset():
    history = [user("q1"), model_message(chat.Thinking("r1")), model_message(chat.Text("a1")),
               user("q2")]
    cleared = prompt_text(Glm53(), history)
    kept = prompt_text(Glm53.preserve_thinking_history(), history)
    assert "[assistant][<think>][</think>]a1" in cleared
    assert "[assistant][<think>]r1[</think>]a1" in kept


def test_training_example_continues_the_completion_prompt():
    model = Glm52()
    prompt, _ = model.render_for_completion([user("Hi")])
    reply = [model_message(chat.Thinking("r"), 0.5), model_message(chat.Text(" Hello ")),
             Message(chat.ModelEndSampling(), Author(Kind.Model),
                     message_metadata=chat.MessageMetadata(
                         training_metadata=chat.TrainingMetadata(0.25, False)))]
    [example] = model.render_for_sft([user("Hi")] + reply)
    ids, weights = ids_of(example.input_token_spans), example.per_token_loss_weight_unshifted
    n = len(ids_of(prompt))
    assert ids[:n] == ids_of(prompt) and set(weights[:n]) == {0.0}
    tok = model.tokenizer
    assert tok.decode(ids[n:]) == "r</think>Hello<|endoftext|>"
    r, hello = len(tok.encode_ordinary("r")), len(tok.encode_ordinary("Hello"))
    assert weights[n:] == [0.5] * r + [1.0] + [1.0] * hello + [0.25]


def test_media_per_version():
    image = Message(chat.ImagePointer("a.png", chat.ImageFormat.Png, 64, 64), Author(Kind.User))
    for model in (Glm52(), Glm53()):
        assert "You are unable to process this image" in prompt_text(model, [image])
    with pytest.raises(ValueError, match="^Unsupported content type: GLM-5.3-Flash cannot render "
                                         "image content$"):
        Glm53Flash().render_for_completion([image])
    effort = Message(chat.ThinkingEffort(500), Author(Kind.User))
    with pytest.raises(ValueError, match="as visible text$"):
        Glm53().render_for_sft([effort])


def test_parse_a_sampled_turn_with_a_call():
    tools = Message(chat.ToolDeclareJson([chat.ToolSpecJson(
        "function", "get", "Get.", {"properties": {"city": {"type": "string"}}})]),
        Author(Kind.System))
    model = Glm53()
    _, parser = model.render_for_completion([tools, user("weather?")])
    tok = model.tokenizer
    sp = tok.encode_special
    ids = (tok.encode_ordinary("hm") + [sp("</think>")] + tok.encode_ordinary("ok")
           + [sp("<tool_call>")] + tok.encode_ordinary("get") + [sp("<arg_key>")]
           + tok.encode_ordinary("city") + [sp("</arg_key>"), sp("<arg_value>")]
           + tok.encode_ordinary("42") + [sp("</arg_value>"), sp("</tool_call>"),
                                          sp("observation")])
    messages = parser.parse_tokens(ids)
    assert [type(m.content).__name__ for m in messages] == [
        "Thinking", "Text", "InvokeTool", "ModelEndSampling"]
    call = messages[2]
    assert call.author.name == "get" and call.content.name == "get"
    assert [(a.name, a.value) for a in call.content.args] == [("city", '"42"')]
    assert call.content.tool_call_id == "functions.get:0"
    # A stop token alone: the stream check reports an empty response.
    with pytest.raises(ValueError) as raised:
        parser.parse_tokens([sp("endoftext")])
    assert type(raised.value.kind).__name__ == "EmptyResponseError"
