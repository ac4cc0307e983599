"""The DeepSeek model classes DeepSeekV3, DeepSeekR1 and DeepSeekV31 on their real tokenizers:
constructor arguments, the thinking preset, pickling, the prompts each variant gives, training
examples, and parsing through _DeepSeekParser."""

import pickle

import numpy as np
import pytest

from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import chat
from ossel_renderers.renderers import DeepSeekR1, DeepSeekV3, DeepSeekV31

from rendered_ids import ids_of, shown

Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind


def user(text):
    return Message(chat.Text(text), Author(Kind.User))


def model_says(content):
    return Message(content, Author(Kind.Model))


def tool_call(name, **args):
    call = chat.StructuredToolCall(name, [chat.ToolArg(k, v) for k, v in args.items()])
    return model_says(chat.InvokeTool(call))


def prompt_text(model, messages=()):
    spans, parser = model.render_for_completion(list(messages))
    assert type(parser) is ext._DeepSeekParser
    return shown(model, ids_of(spans))


def test_class_facts():
    parser_class = ext._DeepSeekParser
    assert parser_class.__module__ == "ossel_renderers._ossel_renderers"
    assert parser_class.__mro__[1] is ext._ParserBase
    assert parser_class.__doc__ is None
    with pytest.raises(TypeError):
        parser_class()
    for cls, signature in [(DeepSeekV3, "()"), (DeepSeekR1, "()"),
                           (DeepSeekV31, "(thinking=False)")]:
        assert cls.__module__ == "ossel_renderers.renderers"
        assert cls.__mro__[1] is ext._RendererBase
        assert cls.__text_signature__ == signature
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert DeepSeekV31.thinking.__text_signature__ == "($cls)"
    assert not hasattr(DeepSeekV3, "thinking") and not hasattr(DeepSeekV31, "chat")


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: DeepSeekV3(1), "DeepSeekV3.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: DeepSeekR1(thinking=True), None),
        (lambda: DeepSeekV31(1), "'int' object is not an instance of 'bool'"),
        (lambda: DeepSeekV31(None), "'None' is not an instance of 'bool'"),
        (lambda: DeepSeekV31(True, True), None),
        (lambda: DeepSeekV31.thinking(True), None),
    ],
)
def test_refused_arguments(make, text):
    with pytest.raises(TypeError) as raised:
        make()
    if text is not None:
        assert str(raised.value) == text


@pytest.mark.parametrize(
    "model, reduced, tokenizer_class, empty_prompt, after_user",
    [
        (DeepSeekV3(), (), "DeepSeekV3Tokenizer", "[begin_of_sentence][Assistant]",
         "[begin_of_sentence][User]hi[Assistant]"),
        (DeepSeekR1(), (), "DeepSeekR1Tokenizer", "[begin_of_sentence][Assistant][<think>]\n",
         "[begin_of_sentence][User]hi[Assistant][<think>]\n"),
        (DeepSeekV31(), (False,), "DeepSeekV31Tokenizer", "[begin_of_sentence]",
         "[begin_of_sentence][User]hi[Assistant][</think>]"),
        (DeepSeekV31(np.bool_(True)), (True,), "DeepSeekV31Tokenizer", "[begin_of_sentence]",
         "[begin_of_sentence][User]hi[Assistant][<think>]"),
        (DeepSeekV31.thinking(), (True,), "DeepSeekV31Tokenizer", "[begin_of_sentence]",
         "[begin_of_sentence][User]hi[Assistant][<think>]"),
    ],
)
def test_variants_reduce_pickle_and_prompt(model, reduced, tokenizer_class, empty_prompt,
                                           after_user):
    assert model.__reduce__() == (type(model), reduced)
    assert all(type(a) is bool for a in reduced)
    again = pickle.loads(pickle.dumps(model))
    assert type(again) is type(model) and again.__reduce__() == model.__reduce__()
    assert type(model.tokenizer).__name__ == tokenizer_class
    assert model.stop() == [model.tokenizer.encode_special("end_of_sentence")]
    assert prompt_text(model) == empty_prompt
    assert prompt_text(again, [user("hi")]) == after_user


def test_training_actions():
    reply = [model_says(chat.Thinking("T")), model_says(chat.Text("A"))]
    for model, action in [(DeepSeekV3(), "<think>T</think>A[end_of_sentence]"),
                          (DeepSeekR1(), "T[</think>]A[end_of_sentence]"),
                          (DeepSeekV31.thinking(), "T[</think>]A[end_of_sentence]")]:
        prompt, _ = model.render_for_completion([user("q")])
        [example] = model.render_for_sft([user("q")] + reply)
        ids, weights = ids_of(example.input_token_spans), example.per_token_loss_weight_unshifted
        n = len(ids_of(prompt))
        assert ids[:n] == ids_of(prompt)
        assert shown(model, ids[n:]) == action
        assert weights == [0.0] * n + [1.0] * (len(ids) - n)
    with pytest.raises(ValueError, match="^DeepSeek V3.1 non-thinking mode has no reasoning "
                                         "grammar$"):
        DeepSeekV31().render_for_sft([user("q")] + reply)


def test_refused_contents_are_value_errors():
    image = Message(chat.ImagePointer("a.png", chat.ImageFormat.Png, 2, 2), Author(Kind.User))
    raw = model_says(chat.InvokeTool("f()"))
    for model in (DeepSeekV3(), DeepSeekR1(), DeepSeekV31(), DeepSeekV31.thinking()):
        for message, name in [(image, "ImagePointer"), (raw, "InvokeTool")]:
            with pytest.raises(ValueError, match="^Unsupported content type: unsupported content "
                                                 f"type: {name}\\("):
                model.render_for_completion([user("q"), message])


def test_parse_a_sampled_turn():
    model = DeepSeekV3()
    tok = model.tokenizer
    _, parser = model.render_for_completion([user("time?")])
    special = tok.encode_special
    ids = ([special("tool_calls_begin"), special("tool_call_begin")]
           + tok.encode_ordinary("function") + [special("tool_sep")]
           + tok.encode_ordinary('get_time\n```json\n{"tz": "UTC"}\n```')
           + [special("tool_call_end"), special("tool_calls_end"), special("end_of_sentence")])
    [message] = parser.parse_tokens(ids)
    call = message.content
    assert (call.name, [(a.name, a.value) for a in call.args]) == ("get_time", [("tz", '"UTC"')])
    assert call.tool_call_id == "functions.get_time:0"
    assert message.channel == "main"
    # The same parser parses the next completion; R1 starts inside thinking.
    _, r1_parser = DeepSeekR1().render_for_completion([user("q")])
    r1 = DeepSeekR1().tokenizer
    contents = [m.content for m in r1_parser.parse_tokens(
        r1.encode_ordinary("hm") + [r1.encode_special("</think>")] + r1.encode_ordinary("ok")
        + [r1.encode_special("end_of_sentence")])]
    assert contents == [chat.Thinking("hm"), chat.Text("ok")]


def test_parse_errors_carry_their_kind_and_tokens():
    model = DeepSeekV31()
    tok = model.tokenizer
    _, parser = model.render_for_completion([user("q")])
    special = tok.encode_special
    arguments = tok.encode_ordinary("[1]")
    ids = ([special("tool_calls_begin"), special("tool_call_begin")] + tok.encode_ordinary("f")
           + [special("tool_sep")] + arguments + [special("tool_call_end")])
    with pytest.raises(ValueError) as raised:
        parser.parse_tokens(ids)
    assert type(raised.value.kind).__name__ == "ToolSchemaWrongTypeError"
    assert raised.value.sampled_tokens == arguments
    user_id = special("User")
    with pytest.raises(ValueError, match=f"^Unexpected special token {user_id} in DeepSeek "
                                         "content$") as raised:
        parser.parse_tokens(tok.encode_ordinary("a") + [user_id])
    assert raised.value.sampled_tokens == tok.encode_ordinary("a") + [user_id]
