"""The Kimi model classes KimiK2 and KimiK25 on their real vocabularies: class facts, flags and
presets (seen in the generation prefix), pickling, tokenizer classes, images, training examples
and parsing a sampled turn with a tool call."""

import pickle

import numpy as np
import pytest

from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import chat
from ossel_renderers.renderers import KimiK2, KimiK25

from rendered_ids import ids_of, shown

Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind

IM_END, THINK_END = 163586, 163607


def prompt_text(model, messages=()):
    spans, parser = model.render_for_completion(list(messages))
    assert isinstance(parser, ext._KimiParser)
    return shown(model, ids_of(spans))


def user(text):
    return Message(chat.Text(text), Author(Kind.User))


def model_says(content, weight=None):
    metadata = None
    if weight is not None:
        metadata = chat.MessageMetadata(training_metadata=chat.TrainingMetadata(weight, False))
    return Message(content, Author(Kind.Model), message_metadata=metadata)


def test_class_facts():
    assert ext._KimiParser.__module__ == "ossel_renderers._ossel_renderers"
    assert ext._KimiParser.__mro__[1] is ext._ParserBase
    assert ext._KimiParser.__doc__ is None
    with pytest.raises(TypeError):
        ext._KimiParser()
    names = list(ext.__all__)
    assert names.index("_KimiParser") + 1 == names.index("KimiK2")
    assert names.index("KimiK25") + 1 == names.index("_Qwen3Parser")
    for cls, signature in [(KimiK2, "(strip_thinking_from_history=True)"),
                           (KimiK25, "(support_thinking=True, strip_thinking_from_history=True)")]:
        assert cls.__module__ == "ossel_renderers.renderers"
        assert cls.__mro__[1] is ext._RendererBase
        assert cls.__text_signature__ == signature
        assert cls.preserve_thinking_history.__text_signature__ == "($cls)"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert KimiK25.disable_thinking.__text_signature__ == "($cls)"
    assert not hasattr(KimiK2, "disable_thinking")


ASSISTANT = "[im_assistant]assistant[im_middle]"
DEFAULT_SYSTEM = ("[im_system]system[im_middle]You are Kimi, an AI assistant created by Moonshot "
                  "AI.[im_end]")


@pytest.mark.parametrize(
    "model, args, prompt",
    [
        (KimiK2(), (True,), DEFAULT_SYSTEM + ASSISTANT),
        (KimiK2(False), (False,), DEFAULT_SYSTEM + ASSISTANT),
        (KimiK2.preserve_thinking_history(), (False,), DEFAULT_SYSTEM + ASSISTANT),
        (KimiK25(), (True, True), ASSISTANT + "[<think>]"),
        (KimiK25.disable_thinking(), (False, True), ASSISTANT + "[<think>][</think>]"),
        (KimiK25.preserve_thinking_history(), (True, False), ASSISTANT + "[<think>]"),
        (KimiK25(strip_thinking_from_history=np.bool_(False), support_thinking=np.False_),
         (False, False), ASSISTANT + "[<think>][</think>]"),
    ],
)
def test_flags_presets_reduce_and_pickle(model, args, prompt):
    cls, reduced = model.__reduce__()
    assert cls is type(model) and reduced == args
    assert all(type(a) is bool for a in reduced)
    assert prompt_text(model) == prompt
    again = pickle.loads(pickle.dumps(model))
    assert type(again) is type(model) and again.__reduce__() == (cls, args)
    assert prompt_text(again) == prompt


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: KimiK25(0), "'int' object is not an instance of 'bool'"),
        (lambda: KimiK25(True, 1), "'int' object is not an instance of 'bool'"),
        (lambda: KimiK2(None), "'None' is not an instance of 'bool'"),
        (lambda: KimiK2("yes"), "'str' object is not an instance of 'bool'"),
        (lambda: KimiK2(bogus=True), None),
        (lambda: KimiK2(True, True), None),
        (lambda: KimiK25(True, support_thinking=True), None),
        (lambda: KimiK2.preserve_thinking_history(True), None),
    ],
)
def test_refusals(make, text):
    with pytest.raises(TypeError) as raised:
        make()
    if text is not None:
        assert str(raised.value) == text


def test_stops_and_tokenizer_classes():
    for model, tokenizer_class in [(KimiK2(), "KimiK2ThinkingTokenizer"),
                                   (KimiK25(), "KimiK25Tokenizer")]:
        assert type(model.tokenizer).__name__ == tokenizer_class
        assert model.stop() == [IM_END]
        assert model.tokenizer.encode_special("</think>") == THINK_END


def test_strip_thinking_from_history():
    conversation = [user("q"), model_says(chat.Thinking("r")), model_says(chat.Text("a")),
                    user("again")]
    history = "[im_user]user[im_middle]q[im_end]" + ASSISTANT + "[<think>]{}[</think>]a[im_end]"
    tail = "[im_user]user[im_middle]again[im_end]" + ASSISTANT + "[<think>]"
    assert prompt_text(KimiK25(), conversation) == history.format("") + tail
    assert prompt_text(KimiK25.preserve_thinking_history(), conversation) == (
        history.format("r") + tail)


def test_images_sized_by_navit_and_weighing_nothing():
    image = Message(chat.ImagePointer("a.png", chat.ImageFormat.Png, 640, 480), Author(Kind.User))
    answer = model_says(chat.Text("A street."), weight=2.0)
    [example] = KimiK25().render_for_sft([image, answer])
    spans = [span.span for span in example.input_token_spans]
    [picture] = [s for s in spans if isinstance(s, chat.ImageAssetPointerTokenSpan)]
    assert picture.num_tokens == 23 * 18  # 640 x 480 in 28-pixel merged patches, rounded up
    weights = example.per_token_loss_weight_unshifted
    start = sum(len(s.int_tokens) for s in spans[:spans.index(picture)])
    assert set(weights[start:start + picture.num_tokens]) == {0.0}
    # The answer's tokens take its weight 2.0: "A street." </think> im_end and nothing else.
    assert weights.count(2.0) == len(KimiK25().tokenizer.encode_ordinary("A street.")) + 2
    with pytest.raises(ValueError, match="^Kimi K2 does not support images$"):
        KimiK2().render_for_completion([image])


def test_training_examples_per_model():
    conversation = [user("q"), model_says(chat.Text("a")), user("again")]
    assert KimiK2().render_for_sft(conversation) == []
    [example] = KimiK25().render_for_sft(conversation)
    ids = ids_of(example.input_token_spans)
    assert shown(KimiK25(), ids) == ("[im_user]user[im_middle]q[im_end]" + ASSISTANT +
                                     "[<think>][</think>]a[im_end]")
    trained = [shown(KimiK25(), [t]) for t, w in zip(ids, example.per_token_loss_weight_unshifted)
               if w]
    assert trained == ["[</think>]", "a", "[im_end]"]


def test_render_errors_are_value_errors():
    audio = Message(chat.AudioPointer("a.wav", chat.AudioFormat.Wav, 16000, 16000),
                    Author(Kind.User))
    with pytest.raises(ValueError, match=r"^Unsupported content type: Kimi K2\.5 cannot render "
                                         r"AudioPointer\(AudioPointer \{ location: \"a\.wav\", "):
        KimiK25().render_for_completion([audio])
    result = Message(chat.Text("12:00"), Author(Kind.Tool, "get_time"))
    with pytest.raises(ValueError, match="^Kimi K2 tool result is missing tool_call_id$"):
        KimiK2().render_for_completion([result])


def test_parse_a_sampled_turn_with_a_tool_call():
    model = KimiK2()
    tok = model.tokenizer
    call = model_says(chat.InvokeTool(chat.StructuredToolCall(
        "get_time", [chat.ToolArg("tz", '"UTC"')], tool_call_id="functions.get_time:0")))
    result = Message(chat.Text("12:00"), Author(Kind.Tool, "get_time"),
                     message_metadata=chat.MessageMetadata(tool_call_id="functions.get_time:0"))
    _, parser = model.render_for_completion([user("time?"), call, result, user("again?")])
    special = tok.encode_special
    ids = ([special("<think>")] + tok.encode_ordinary("Check again.") + [special("</think>")]
           + [special("tool_calls_section_begin"), special("tool_call_begin")]
           + tok.encode_ordinary("functions.get_time:0") + [special("tool_call_argument_begin")]
           + tok.encode_ordinary('{"tz": "Europe/Paris"}')
           + [special("tool_call_end"), special("tool_calls_section_end"), special("im_end")])
    thinking, invoke, end = parser.parse_tokens(ids)
    assert thinking.content == chat.Thinking("Check again.")
    assert thinking.channel == "main" and thinking.channel_enum == chat.MessageChannel.Main
    call = invoke.content
    # The name comes from the id; the prompt already used that id, so a fresh one is given.
    assert call.name == "get_time"
    assert [(a.name, a.value) for a in call.args] == [("tz", '"Europe/Paris"')]
    assert call.tool_call_id == "functions.get_time:1"
    assert isinstance(end.content, chat.ModelEndSampling) and end.message_metadata is None
    # Sampling that stops without im_end ends with a synthetic end-of-turn message.
    _, parser = model.render_for_completion([user("hi")])
    *_, cut = parser.parse_tokens(tok.encode_ordinary("hm") + [special("</think>")]
                                  + tok.encode_ordinary("Hello"))
    assert cut.message_metadata.training_metadata == chat.TrainingMetadata(0.0, True)


def test_parse_errors_carry_kind_and_tokens():
    model = KimiK25.disable_thinking()
    tok = model.tokenizer
    _, parser = model.render_for_completion([user("hi")])
    ids = ([tok.encode_special("tool_calls_section_begin"), tok.encode_special("tool_call_begin")]
           + tok.encode_ordinary("f") + [tok.encode_special("tool_call_argument_begin")]
           + tok.encode_ordinary("[1]") + [tok.encode_special("tool_call_end"),
                                           tok.encode_special("tool_calls_section_end"),
                                           tok.encode_special("im_end")])
    with pytest.raises(ValueError, match="^Kimi tool arguments must be a JSON object$") as raised:
        parser.parse_tokens(ids)
    assert type(raised.value.kind).__name__ == "OtherParseError"
    assert raised.value.sampled_tokens == ids


def test_reduce_runs_on_any_thread():
    import threading

    models = [KimiK2.preserve_thinking_history(), KimiK25.disable_thinking()]
    reduced = []
    thread = threading.Thread(target=lambda: reduced.extend(m.__reduce__() for m in models))
    thread.start()
    thread.join()
    assert reduced == [(KimiK2, (False,)), (KimiK25, (False, True))]
