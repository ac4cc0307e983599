"""The GPT-OSS model class GptOss on the real Harmony tokenizer: constructor arguments and their
checks in order, the date default and its pickling, presets, the system message each choice
writes, training examples, and parsing a sampled turn through _HarmonyParser."""

import datetime
import pickle
import subprocess
import sys
import textwrap

import pytest

from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import chat, parse_errors, tokenizers
from ossel_renderers.renderers import GptOss

Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind


def shown(model, ids):
    """Ids decoded, special tokens by bare name in brackets."""
    tok = model.tokenizer
    return "".join(f"[{tok.decode_special(t)}]" if tok.is_special_token(t) else tok.decode([t])
                   for t in ids)


def ids_of(spans):
    return [token for span in spans for token in span.span.int_tokens]


def system_line(model):
    """The decoded system message of an empty conversation's completion prompt."""
    spans, parser = model.render_for_completion([])
    assert isinstance(parser, ext._HarmonyParser)
    text = shown(model, ids_of(spans))
    assert text.endswith("[end][start]assistant")
    return text[:-len("[start]assistant")]


def system_message(identity, date, effort):
    return (f"[start]system[message]{identity}\nKnowledge cutoff: 2024-06\nCurrent date: {date}"
            f"\n\nReasoning: {effort}\n\n# Valid channels: analysis, commentary, final. Channel "
            "must be included for every message.[end]")


DEFAULT_IDENTITY = "You are ChatGPT, a large language model trained by OpenAI."


def test_class_facts():
    assert GptOss.__module__ == "ossel_renderers.renderers"
    assert GptOss.__mro__[1] is ext._RendererBase
    assert GptOss.__text_signature__ == '(reasoning_effort="low", current_date=None, model_identity=None)'
    assert GptOss.low.__text_signature__ == "($cls, current_date=None, model_identity=None)"
    assert ext._HarmonyParser.__module__ == "ossel_renderers._ossel_renderers"
    assert ext._HarmonyParser.__mro__[1] is ext._ParserBase
    assert ext._HarmonyParser.__doc__ is None
    names = ext.__all__
    assert names.index("_HarmonyParser") + 1 == names.index("GptOss")
    with pytest.raises(TypeError):
        type("Sub", (GptOss,), {})
    with pytest.raises(TypeError):
        ext._HarmonyParser()
    assert isinstance(GptOss("high").tokenizer, tokenizers.HarmonyTokenizer)


@pytest.mark.parametrize(
    "model, identity, date, effort",
    [
        (GptOss(current_date="2026-01-02"), DEFAULT_IDENTITY, "2026-01-02", "low"),
        (GptOss("medium", "Tuesday", "I am me."), "I am me.", "Tuesday", "medium"),
        (GptOss("high", "   ", ""), "", "   ", "high"),
        (GptOss.high("d", None), DEFAULT_IDENTITY, "d", "high"),
        (GptOss.medium(model_identity="x", current_date="d"), "x", "d", "medium"),
    ],
)
def test_system_message(model, identity, date, effort):
    assert system_line(model) == system_message(identity, date, effort)


def test_default_date_is_today_and_pickles_as_used():
    before = datetime.datetime.now().strftime("%Y-%m-%d")
    model = GptOss()
    after = datetime.datetime.now().strftime("%Y-%m-%d")
    cls, args = model.__reduce__()
    assert cls is GptOss and args[0] == "low" and args[2] is None
    assert args[1] in (before, after)
    assert system_line(model) == system_message(DEFAULT_IDENTITY, args[1], "low")
    # A restored object keeps the date it was built with, whatever day it is restored on.
    old = GptOss.low("2001-02-03")
    again = pickle.loads(pickle.dumps(old))
    assert again.__reduce__() == (GptOss, ("low", "2001-02-03", None))
    assert system_line(again) == system_line(old)
    assert GptOss.high().__reduce__()[1][0] == "high"
    assert GptOss.high("d").__reduce__() == GptOss("high", "d").__reduce__()


@pytest.mark.parametrize(
    "make, exception, text",
    [
        (lambda: GptOss("max"), ValueError,
         'Harmony reasoning effort must be low, medium, or high; got "max"'),
        (lambda: GptOss("Low"), ValueError,
         'Harmony reasoning effort must be low, medium, or high; got "Low"'),
        (lambda: GptOss(" low"), ValueError,
         'Harmony reasoning effort must be low, medium, or high; got " low"'),
        (lambda: GptOss("hi\"gh\n"), ValueError,
         'Harmony reasoning effort must be low, medium, or high; got "hi\\"gh\\n"'),
        (lambda: GptOss(current_date=""), ValueError, "Harmony current_date must not be empty"),
        # The effort is checked before the date.
        (lambda: GptOss("max", ""), ValueError,
         'Harmony reasoning effort must be low, medium, or high; got "max"'),
        (lambda: GptOss(None), TypeError, "'None' is not an instance of 'str'"),
        (lambda: GptOss(1), TypeError, "'int' object is not an instance of 'str'"),
        (lambda: GptOss("low", 5), TypeError, "'int' object is not an instance of 'str'"),
        (lambda: GptOss.low(b"d"), TypeError, "'bytes' object is not an instance of 'str'"),
        (lambda: GptOss("low", None, [1]), TypeError, "'list' object is not an instance of 'str'"),
        (lambda: GptOss(bogus=1), TypeError, None),
        (lambda: GptOss("low", None, None, None), TypeError, None),
        (lambda: GptOss.high(None, None, None), TypeError, None),
    ],
)
def test_refusals(make, exception, text):
    with pytest.raises(exception) as raised:
        make()
    if text is not None:
        assert str(raised.value) == text


def test_a_str_subclass_is_kept_as_its_text():
    class Effort(str):
        pass

    model = GptOss(Effort("medium"), Effort("d"))
    assert model.__reduce__() == (GptOss, ("medium", "d", None))
    assert type(model.__reduce__()[1][0]) is str


def test_date_default_failure_propagates():
    code = textwrap.dedent("""
        import datetime
        from ossel_renderers.renderers import GptOss
        class Broken(datetime.datetime):
            @classmethod
            def now(cls):
                raise RuntimeError("no clock")
        datetime.datetime = Broken
        try:
            GptOss()
        except RuntimeError as error:
            print("raised", error)
        print(GptOss(current_date="d").__reduce__()[1])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == ["raised no clock", "('low', 'd', None)"]


def test_stop_tokens():
    model = GptOss()
    tok = model.tokenizer
    assert model.stop() == [tok.encode_special(n) for n in ("return", "call", "endoftext")]


def weighted(weight):
    return chat.MessageMetadata(training_metadata=chat.TrainingMetadata(weight, False))


def test_training_example_and_completion_prompt():
    model = GptOss(current_date="2026-12-10")
    user = Message(chat.Text("Hi"), Author(Kind.User))
    reply = [Message(chat.Thinking("r"), Author(Kind.Model), message_metadata=weighted(0.5)),
             Message(chat.Text("Hello"), Author(Kind.Model))]
    prompt, _ = model.render_for_completion([user])
    [example] = model.render_for_sft([user] + reply)
    ids, weights = ids_of(example.input_token_spans), example.per_token_loss_weight_unshifted
    n = len(ids_of(prompt))
    assert ids[:n] == ids_of(prompt) and set(weights[:n]) == {0.0}
    assert shown(model, ids[n:]) == ("[channel]analysis[message]r[end][start]assistant[channel]"
                                     "final[message]Hello[return]")
    assert weights[n:] == [1.0] * (len(ids) - n)


def test_render_errors_are_value_errors():
    model = GptOss()
    late = [Message(chat.Text("u"), Author(Kind.User)), Message(chat.Text("s"), Author(Kind.System))]
    with pytest.raises(ValueError, match="^Harmony takes a system message only as the first message$"):
        model.render_for_completion(late)
    effort = [Message(chat.ThinkingEffort(500), Author(Kind.Model))]
    with pytest.raises(ValueError, match=r"^Unsupported content type: Harmony cannot render "
                                         r"ThinkingEffort\(ThinkingEffort \{ millieffort: 500 \}\) "
                                         r"in a model turn$"):
        model.render_for_sft(effort)


def test_parse_a_sampled_turn():
    model = GptOss()
    tok = model.tokenizer
    _, parser = model.render_for_completion([Message(chat.Text("Weather?"), Author(Kind.User))])
    special = tok.encode_special
    ids = ([special("channel")] + tok.encode_ordinary("analysis") + [special("message")]
           + tok.encode_ordinary("Look it up.") + [special("end"), special("start")]
           + tok.encode_ordinary("assistant to=functions.get_weather") + [special("channel")]
           + tok.encode_ordinary("commentary json") + [special("message")]
           + tok.encode_ordinary('{"city": "Paris"}') + [special("call")])
    messages = parser.parse_tokens(ids)
    assert [type(m.content).__name__ for m in messages] == ["Thinking", "InvokeTool",
                                                            "ModelEndSampling"]
    call = messages[1].content
    assert call.name == "get_weather"
    assert [(a.name, a.value) for a in call.args] == [("city", '"Paris"')]
    assert call.tool_call_id == "functions.get_weather:0"
    # The parser reads the next completion afresh after an error.
    with pytest.raises(ValueError) as raised:
        parser.parse_tokens([special("channel")])
    assert isinstance(raised.value.kind, parse_errors.UnterminatedStructureError)
    assert raised.value.sampled_tokens == [special("channel")]
    after_end = ([special("channel")] + tok.encode_ordinary("final") + [special("message")]
                 + tok.encode_ordinary("a") + [special("return")] + tok.encode_ordinary("x"))
    with pytest.raises(ValueError, match=f"^Harmony received token {after_end[-1]} after the turn "
                                         "ended$") as raised:
        parser.parse_tokens(after_end)
    assert raised.value.sampled_tokens == after_end
    assert [type(m.content).__name__ for m in parser.parse_tokens(ids)][-1] == "ModelEndSampling"
