"""The renderer and parser base classes, through the model classes of the C++ test format.

`_FakeModel` and `_FakeV0Model` are built by the generic model-class table exactly as a model
family is (see src/ossel/python/models/model_class.h). The test format renders a message as
<im_start>, its role letter, for the model a <think> separator, its text and <im_end>; its
parser reads <im_start> text... <im_end> back into a model message and an end-of-sampling
message, and <audio> ends a tool call named by the text ("name#id" gives the id).
"""

import gc
import pickle
import threading

import pytest

import ossel_renderers
from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import chat, parse_errors
from ossel_renderers.chat import EncodedTextTokenSpan, PaddingTokenSpan, TokenSpan

FakeModel = ext._FakeModel
FakeV0Model = ext._FakeV0Model

IM_START, IM_END, CALL, THINK = 1000, 1001, 1002, 1003

has_messages = pytest.mark.skipif(
    not hasattr(chat, "Message"), reason="needs the Message class"
)


def ids(text):
    return list(text.encode())


def completion(messages=()):
    spans, parser = FakeModel().render_for_completion(list(messages))
    return spans, parser


# ------------------------------------------------------------------------------ class facts


def test_class_facts():
    assert ext._RendererBase.__module__ == ext._ParserBase.__module__
    assert ext._RendererBase.__module__ == "ossel_renderers._ossel_renderers"
    assert ext._RendererBase.__doc__ == (
        "Private Python base that owns the common renderer surface.\n\n"
        "Every public model renderer subclasses this type directly. Model variants therefore "
        "share\nimplementation without claiming that one public model is a subtype of another."
    )
    assert ext._ParserBase.__doc__ is None
    assert ext._RendererBase.render_for_sft.__text_signature__ == "($self, messages)"
    assert ext._RendererBase.render_for_completion.__text_signature__ == "($self, messages)"
    assert ext._RendererBase.stop.__text_signature__ == "($self)"
    assert ext._ParserBase.parse_tokens.__text_signature__ == "($self, tokens)"
    assert ext._ParserBase.parse.__text_signature__ == "($self, spans)"
    assert [n for n in vars(ext._ParserBase) if not n.startswith("__")] == ["parse_tokens", "parse"]
    # No constructor on the bases or the parser classes: their objects come from the model
    # classes and their completion renders.
    for cls in (ext._RendererBase, ext._ParserBase, ext._FakeParser):
        with pytest.raises(TypeError, match="cannot create"):
            cls()
    # Only the bases can be subclassed, and a Python subclass cannot make objects either.
    sub = type("Sub", (ext._RendererBase,), {})
    with pytest.raises(TypeError):
        sub()
    for final in (FakeModel, ext._FakeParser):
        with pytest.raises(TypeError):
            type("Sub", (final,), {})
    assert FakeModel.__mro__[1] is ext._RendererBase
    assert ext._FakeParser.__mro__[1] is ext._ParserBase
    assert "_ParserBase" in ext.__all__ and "_RendererBase" in ext.__all__
    assert ext.__all__.index("_ParserBase") + 1 == ext.__all__.index("_RendererBase")


# ---------------------------------------------------------------------- the model-class table


def test_constructor_binding_conversion_and_checks():
    assert FakeModel.__text_signature__ == '(special_boundary=True, plain=False, sft="per_turn")'
    FakeModel(False, plain=True, sft="last_run")
    for call, exception, text in [
        (lambda: FakeModel(1), TypeError, "'int' object is not an instance of 'bool'"),
        (lambda: FakeModel(None), TypeError, "'None' is not an instance of 'bool'"),
        (lambda: FakeModel(sft=None), TypeError, "'None' is not an instance of 'str'"),
        (lambda: FakeModel(True, special_boundary=True), TypeError,
         "_FakeModel.__new__() got multiple values for argument 'special_boundary'"),
        (lambda: FakeModel(nope=1), TypeError,
         "_FakeModel.__new__() got an unexpected keyword argument 'nope'"),
        (lambda: FakeModel(True, True, "all_runs", 4), TypeError, None),
        (lambda: FakeModel(sft="some"), ValueError,
         "_FakeModel sft must be one of per_turn, all_runs, last_run"),
    ]:
        with pytest.raises(exception) as caught:
            call()
        if text is not None:
            assert str(caught.value) == text


def test_numpy_booleans_are_flags():
    numpy = pytest.importorskip("numpy")
    assert FakeModel(numpy.bool_(False)).__reduce__()[1][0] is False


def test_reduce_and_presets_repeat_the_constructor():
    model = FakeModel(False, True, "all_runs")
    assert model.__reduce__() == (FakeModel, (False, True, "all_runs"))
    again = pickle.loads(pickle.dumps(model))
    assert type(again) is FakeModel and again.__reduce__() == model.__reduce__()
    assert FakeModel.plain_text().__reduce__() == (FakeModel, (True, True, "per_turn"))
    assert FakeModel.plain_text(False).__reduce__()[1] == (False, True, "per_turn")
    assert FakeModel.plain_text(special_boundary=False).__reduce__()[1][0] is False
    assert FakeModel.last_run().__reduce__()[1] == (True, False, "last_run")
    assert FakeModel.plain_text.__text_signature__ == "($cls, special_boundary=True)"
    with pytest.raises(TypeError):
        FakeModel.plain_text(1)
    with pytest.raises(TypeError):
        FakeModel.last_run(True)


# ----------------------------------------------------------------------------- _RendererBase


def test_stop_and_tokenizer():
    model = FakeModel()
    stop = model.stop()
    assert stop == [IM_END] and stop is not model.stop()
    assert model.tokenizer is model.tokenizer
    assert isinstance(model.tokenizer, ossel_renderers.tokenizers.Tokenizer)
    assert model.tokenizer.encode_ordinary("hi") == ids("hi")


def test_empty_conversation_is_the_renderers_decision():
    model = FakeModel()
    assert model.render_for_sft([]) == []
    spans, parser = model.render_for_completion(messages=())
    assert spans == [TokenSpan(EncodedTextTokenSpan([IM_START, ord("a"), THINK]))]
    assert isinstance(parser, ext._FakeParser)


@pytest.mark.parametrize("bad", ["abc", None, 5, {1: 2}, (x for x in ()), [1], [TokenSpan()]])
def test_conversation_refusals_are_value_errors(bad):
    model = FakeModel()
    for method in (model.render_for_sft, model.render_for_completion):
        with pytest.raises(ValueError) as caught:
            method(bad)
        assert str(caught.value) == (
            "Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage"
        )


def test_argument_binding_names_the_base_method():
    model = FakeModel()
    with pytest.raises(TypeError) as caught:
        model.render_for_sft()
    assert str(caught.value) == (
        "_RendererBase.render_for_sft() missing 1 required positional argument: 'messages'"
    )
    with pytest.raises(TypeError):
        model.render_for_completion([], [])
    with pytest.raises(TypeError):
        model.stop(1)


def test_two_completions_give_independent_parsers():
    model = FakeModel()
    (_, first), (_, second) = model.render_for_completion([]), model.render_for_completion([])
    assert first is not second
    with pytest.raises(ValueError):
        first.parse_tokens([IM_START, ord("h")])
    assert second.parse_tokens([]) == []
    del model
    assert first.parse_tokens([]) == []  # a parser outlives its renderer


def test_render_completion_with_effort_body():
    with pytest.raises(ValueError) as caught:
        FakeModel().render_for_completion_with_effort([], 0.5)
    assert str(caught.value) == "thinking effort is not supported by ossel_fake::FakeFormat"


def test_objects_are_bound_to_their_thread():
    model = FakeModel()
    _, parser = model.render_for_completion([])
    # __reduce__ alone runs on any thread (tests/python/test_worker_pools.py).
    calls = [model.stop, lambda: model.tokenizer, lambda: model.render_for_sft([]),
             lambda: parser.parse_tokens([])]
    failures = []

    def run():
        for call in calls:
            try:
                call()
            except BaseException as error:  # the panic exception is a BaseException
                failures.append(error)

    # Renderers left in reference cycles by earlier tests are freed now, not by a collection
    # that happens to run on the other thread (which would report them dropped there).
    gc.collect()
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert len(failures) == len(calls)
    for error in failures:
        assert isinstance(error, ossel_renderers.PanicException)
        assert "is unsendable, but sent to another thread" in str(error)


# ------------------------------------------------------------------------------- _ParserBase


def test_parse_errors_carry_kind_and_tokens_and_reset_the_parser():
    _, parser = completion()
    with pytest.raises(ValueError) as caught:
        parser.parse_tokens([IM_START, ord("h")])
    error = caught.value
    assert type(error) is ValueError
    assert str(error) == (
        "Error: unterminated_content\nDetail: stream ended before the message content was "
        "complete\n\nModel output that failed to parse:\n"
    )
    assert isinstance(error.kind, parse_errors.UnterminatedContentError)
    assert error.sampled_tokens == [IM_START, ord("h")]
    # The parse state was reset: the next call starts clean.
    with pytest.raises(ValueError) as caught:
        parser.parse_tokens([ord("x")])
    assert isinstance(caught.value.kind, parse_errors.MissingMessageHeaderError)
    assert caught.value.sampled_tokens == [ord("x")]
    assert parser.parse_tokens([]) == []


def test_non_text_span_is_refused_without_feeding():
    _, parser = completion()
    with pytest.raises(ValueError) as caught:
        parser.parse([TokenSpan(PaddingTokenSpan(3))])
    assert str(caught.value) == (
        "Parser only supports text tokens, got TokenSpan { span: "
        "PaddingTokenSpan(PaddingTokenSpan { num_tokens: 3 }) }"
    )
    assert isinstance(caught.value.kind, parse_errors.OtherParseError)
    assert caught.value.sampled_tokens == []
    with pytest.raises(ValueError) as caught:
        parser.parse([TokenSpan(EncodedTextTokenSpan([IM_START])), TokenSpan()])
    assert caught.value.sampled_tokens == [IM_START]


def test_v0_converter_raises_the_v0_exception():
    _, parser = FakeV0Model().render_for_completion([])
    with pytest.raises(ossel_renderers.v0.ParseError) as caught:
        parser.parse_tokens([5])
    assert isinstance(caught.value, ValueError)
    assert isinstance(caught.value.kind, parse_errors.MissingMessageHeaderError)
    assert caught.value.sampled_tokens == [5]


class Exploding:
    """A sequence that fails while its elements are read."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index == 1:
            raise KeyError("boom")
        return IM_START


@pytest.mark.parametrize(
    "tokens, exception, text",
    [
        ("abc", TypeError, "Can't extract `str` to `list`"),
        (None, TypeError, "'None' is not an instance of 'Sequence'"),
        ({1}, TypeError, "'set' object is not an instance of 'Sequence'"),
        ([IM_START, -1], OverflowError, "out of range integral type conversion attempted"),
        ([IM_START, 4294967296], OverflowError, "out of range integral type conversion attempted"),
        ([IM_START, 1.0], TypeError, None),
        (Exploding(), KeyError, None),
    ],
)
def test_refused_tokens_leave_the_parser_untouched(tokens, exception, text):
    _, parser = completion()
    with pytest.raises(exception) as caught:
        parser.parse_tokens(tokens)
    if text is not None:
        assert str(caught.value) == text
    assert parser.parse_tokens([]) == []


def test_refused_spans_leave_the_parser_untouched():
    _, parser = completion()
    for spans, text in [
        ([EncodedTextTokenSpan([IM_START])], "'EncodedTextTokenSpan' object is not an instance of "
                                             "'TokenSpan'"),
        ([TokenSpan(EncodedTextTokenSpan([IM_START])), 5], "'int' object is not an instance of "
                                                           "'TokenSpan'"),
        ("ab", "Can't extract `str` to `list`"),
    ]:
        with pytest.raises(TypeError) as caught:
            parser.parse(spans)
        assert str(caught.value) == text
    with pytest.raises(TypeError) as caught:
        parser.parse()
    assert str(caught.value) == "_ParserBase.parse() missing 1 required positional argument: 'spans'"


def test_reentrant_call_is_refused():
    _, parser = completion()

    class Reenter:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            if index > 0:
                raise IndexError
            parser.parse_tokens([])
            return IM_START

    with pytest.raises(RuntimeError, match="^Already borrowed"):
        parser.parse_tokens(Reenter())


@has_messages
def test_parse_round_trip_and_reuse():
    _, parser = completion()
    tokens = [IM_START] + ids("hi") + [IM_END]
    first = parser.parse_tokens(tokens)
    assert [m.content for m in first][0] == chat.Text("hi")
    assert parser.parse_tokens(tokens) == first
    assert parser.parse([TokenSpan(EncodedTextTokenSpan(tokens[:2])),
                         TokenSpan(EncodedTextTokenSpan(tokens[2:]))]) == first
    with pytest.raises(ValueError):
        parser.parse_tokens([ord("x")])
    assert parser.parse_tokens(tokens) == first


@has_messages
def test_tool_call_ids_restart_in_every_call():
    _, parser = completion()
    # The second call asks for the id the first one was given: it gets the next free one.
    tokens = [IM_START] + ids("f") + [CALL, IM_START] + ids("f#functions.f:0") + [CALL, IM_END]
    first = parser.parse_tokens(tokens)
    call_ids = [m.content.tool_call_id for m in first if isinstance(m.content, chat.InvokeTool)]
    assert call_ids == ["functions.f:0", "functions.f:1"]
    assert parser.parse_tokens(tokens) == first


def message(kind, text):
    return chat.Message(chat.Text(text), chat.Author(getattr(chat.AuthorKind, kind)))


@has_messages
def test_render_for_sft_and_completion_of_a_conversation():
    conversation = [message("User", "hi"), message("Model", "yo")]
    prompt = [IM_START, ord("u")] + ids("hi") + [IM_END]
    turn = [IM_START, ord("a"), THINK] + ids("yo") + [IM_END]
    # The per-turn default assembly weights every trainable turn; the last-run assembly makes
    # the model's opening part of the prompt.
    for model, weights in [
        (FakeModel(), [0.0] * 5 + [1.0] * 6),
        (FakeModel.last_run(), [0.0] * 8 + [1.0] * 3),
    ]:
        [example] = model.render_for_sft(conversation)
        assert example == chat.TrainingExample(
            [TokenSpan(EncodedTextTokenSpan(prompt + turn))], weights)
    spans, parser = FakeModel().render_for_completion(conversation)
    assert spans == [TokenSpan(EncodedTextTokenSpan(prompt + turn + [IM_START, ord("a"), THINK]))]
    parsed = parser.parse_tokens([IM_START] + ids("ok") + [IM_END])
    assert [m.content for m in parsed][0] == chat.Text("ok")


@has_messages
def test_tool_call_rules_are_checked_before_rendering():
    bad = chat.Message(chat.InvokeTool.default(), chat.Author(chat.AuthorKind.Model))
    for method in (FakeModel().render_for_sft, FakeModel().render_for_completion):
        with pytest.raises(ValueError) as caught:
            method([bad])
        assert str(caught.value) == (
            "Tokenizer encoding failed: INVALID_ARGUMENT: structured InvokeTool name must not be "
            "empty"
        )
