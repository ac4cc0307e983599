"""The DeepSeek V4 and V4.1 model classes on their real tokenizers: defaults, the order of the
argument checks and their texts, the effort table, presets, pickling, prompts, training examples
and parsing (with the tool-call repair) through _DeepSeekParser."""

import pickle

import numpy as np
import pytest

from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import chat
from ossel_renderers.renderers import DeepSeekV4, DeepSeekV41

from rendered_ids import ids_of, shown

Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind

MAXIMUM = "Reasoning Effort: Absolute maximum with no shortcuts permitted."
BEYOND = "Reasoning Effort: Beyond maximum"
EFFORT_ERROR = "reasoning_effort must be an int in 1..=100 or one of low/high/max"


def user(text):
    return Message(chat.Text(text), Author(Kind.User))


def model_says(content):
    return Message(content, Author(Kind.Model))


def prompt_text(model, messages=()):
    spans, parser = model.render_for_completion(list(messages))
    assert type(parser) is ext._DeepSeekParser
    assert len(spans) == 1
    return shown(model, ids_of(spans))


def test_class_facts():
    for cls, signature in [
        (DeepSeekV4, '(reasoning_effort=None, reasoning_effort_profile="official", '
                     'thinking_mode="thinking")'),
        (DeepSeekV41, '(reasoning_effort=None, thinking_mode="thinking")'),
    ]:
        assert cls.__module__ == "ossel_renderers.renderers"
        assert cls.__mro__[1] is ext._RendererBase
        assert cls.__text_signature__ == signature
        assert cls.chat.__text_signature__ == "($cls)"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    names = ext.__all__
    assert names.index("DeepSeekV4") == names.index("DeepSeekV31") + 1
    assert names.index("DeepSeekV41") == names.index("DeepSeekV4") + 1


@pytest.mark.parametrize(
    "make, reduced, effort_head",
    [
        (lambda: DeepSeekV4(), (None, "official", "thinking"), ""),
        (lambda: DeepSeekV4("low"), ("low", "official", "thinking"), ""),
        (lambda: DeepSeekV4("high"), ("high", "official", "thinking"), MAXIMUM),
        (lambda: DeepSeekV4("max"), ("max", "official", "thinking"), BEYOND),
        (lambda: DeepSeekV4(None, "preview"), (None, "preview", "thinking"), ""),
        (lambda: DeepSeekV4("high", "preview"), ("high", "preview", "thinking"), ""),
        (lambda: DeepSeekV4("max", reasoning_effort_profile="preview"),
         ("max", "preview", "thinking"), MAXIMUM),
        (lambda: DeepSeekV4.chat(), (None, "official", "chat"), None),
        (lambda: DeepSeekV4("max", thinking_mode="chat"), ("max", "official", "chat"), None),
        (lambda: DeepSeekV41(), (None, "thinking"), "Reasoning Effort: 75 "),
        (lambda: DeepSeekV41("low"), ("low", "thinking"), "Reasoning Effort: 50 "),
        (lambda: DeepSeekV41("max"), ("max", "thinking"), "Reasoning Effort: 100 "),
        (lambda: DeepSeekV41(50), (50, "thinking"), "Reasoning Effort: 50 "),
        (lambda: DeepSeekV41(True), (True, "thinking"), "Reasoning Effort: 1 "),
        (lambda: DeepSeekV41(np.int64(100)), (np.int64(100), "thinking"),
         "Reasoning Effort: 100 "),
        (lambda: DeepSeekV41.chat(), (None, "chat"), None),
    ],
)
def test_effort_table_reduce_and_prompt(make, reduced, effort_head):
    model = make()
    cls, args = model.__reduce__()
    assert cls is type(model) and args == reduced
    assert [type(a) for a in args] == [type(r) for r in reduced]  # objects kept as given
    again = pickle.loads(pickle.dumps(model))
    assert again.__reduce__() == model.__reduce__()
    v41 = cls is DeepSeekV41
    assert type(model.tokenizer).__name__ == ("DeepSeekV41Tokenizer" if v41 else
                                              "DeepSeekV4Tokenizer")
    head = "[begin_of_sentence]" + ("[System]" if v41 and effort_head is not None else "")
    opener = "[Assistant][<think>]" if effort_head is not None else "[Assistant][</think>]"
    text = prompt_text(again, [user("hi")])
    assert text.startswith(head + (effort_head or "")), text
    assert text.endswith("[User]hi" + opener)
    if effort_head is None:
        assert "Reasoning Effort" not in text
    assert model.stop() == [model.tokenizer.encode_special("end_of_sentence")]


def test_presets_equal_their_calls():
    assert DeepSeekV4.chat().__reduce__() == DeepSeekV4(None, "official", "chat").__reduce__()
    assert DeepSeekV41.chat().__reduce__() == DeepSeekV41(None, "chat").__reduce__()


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: DeepSeekV4("low", "preview"), ValueError,
         'unsupported DeepSeek V4 reasoning effort "low"'),
        (lambda: DeepSeekV4("medium"), ValueError,
         'unsupported DeepSeek V4 reasoning effort "medium"'),
        (lambda: DeepSeekV4(None, "Preview"), ValueError,
         "reasoning_effort_profile must be 'official' or 'preview', got \"Preview\""),
        # The profile is judged before the mode, the mode before the effort.
        (lambda: DeepSeekV4(None, "bad", "worse"), ValueError,
         "reasoning_effort_profile must be 'official' or 'preview', got \"bad\""),
        (lambda: DeepSeekV4("nope", "official", "sleep"), ValueError,
         "thinking_mode must be 'thinking' or 'chat', got \"sleep\""),
        (lambda: DeepSeekV4(None, None), TypeError, "'None' is not an instance of 'str'"),
        (lambda: DeepSeekV4(None, "official", None), TypeError,
         "'None' is not an instance of 'str'"),
        (lambda: DeepSeekV4(5), TypeError, "'int' object is not an instance of 'str'"),
        (lambda: DeepSeekV41(0), ValueError, EFFORT_ERROR),
        (lambda: DeepSeekV41(101), ValueError, EFFORT_ERROR),
        (lambda: DeepSeekV41(-1), ValueError, EFFORT_ERROR),
        (lambda: DeepSeekV41(2.5), ValueError, EFFORT_ERROR),
        (lambda: DeepSeekV41(2**40), ValueError, EFFORT_ERROR),
        (lambda: DeepSeekV41("HIGH"), ValueError, EFFORT_ERROR),
        (lambda: DeepSeekV41(object()), ValueError, EFFORT_ERROR),
        (lambda: DeepSeekV41("high", "sleep"), ValueError,
         "thinking_mode must be 'thinking' or 'chat', got \"sleep\""),
        (lambda: DeepSeekV41(0, "sleep"), ValueError,
         "thinking_mode must be 'thinking' or 'chat', got \"sleep\""),
        (lambda: DeepSeekV41(None, None), TypeError, "'None' is not an instance of 'str'"),
        (lambda: DeepSeekV4(1, 2, 3, 4), TypeError, None),
        (lambda: DeepSeekV41.chat(1), TypeError, None),
    ],
)
def test_refusals_in_check_order(make, error, text):
    with pytest.raises(error) as raised:
        make()
    if text is not None:
        assert str(raised.value) == text


def test_prompt_with_tools_and_history():
    tools = Message(chat.ToolDeclareJson([chat.ToolSpecJson("function", "get", "Get it.",
                                                            {"type": "object"})]),
                    Author(Kind.System))
    text = prompt_text(DeepSeekV41.chat(), [chat.Message(chat.Text("S"), Author(Kind.System)),
                                            tools, user("q")])
    assert text.startswith("[begin_of_sentence][System]S\n\n## Tools\n")
    assert "[｜DSML｜] calls>" in text and "<[think]>" not in text
    assert ('{"name": "get", "description": "Get it.", "parameters": {"type": "object"}}'
            in text)
    assert text.endswith("[User]q[Assistant][</think>]")


def test_training_example_and_parse_back_with_repair():
    model = DeepSeekV4()
    tools = Message(chat.ToolDeclareJson([chat.ToolSpecJson(
        "function", "get_weather", "",
        {"properties": {"city": {"type": "string"}, "days": {"type": "integer"}}})]),
        Author(Kind.System))
    call = chat.StructuredToolCall("get_weather", [chat.ToolArg("city", '"Paris"'),
                                                   chat.ToolArg("days", "3")])
    conversation = [tools, user("Weather?"), model_says(chat.Thinking("Look it up.")),
                    model_says(chat.InvokeTool(call))]
    [example] = model.render_for_sft(conversation)
    prompt, parser = model.render_for_completion(conversation[:2])
    ids, weights = ids_of(example.input_token_spans), example.per_token_loss_weight_unshifted
    n = len(ids_of(prompt))
    assert ids[:n] == ids_of(prompt) and weights == [0.0] * n + [1.0] * (len(ids) - n)
    messages = parser.parse_tokens(ids[n:])
    assert [type(m.content).__name__ for m in messages] == ["Thinking", "InvokeTool",
                                                            "ModelEndSampling"]
    assert messages[1].author.name == "get_weather"
    assert [(a.name, a.value) for a in messages[1].content.args] == [("city", '"Paris"'),
                                                                     ("days", "3")]
    # An almost-right call (no prefix on the tags, no string attribute) is repaired, typed by
    # the declared schema; the visible text is trimmed.
    tok = model.tokenizer
    sampled = ([tok.encode_special("</think>")] + tok.encode_ordinary(
        " Checking. <｜DSML｜tool_calls><invoke name=\"get_weather\"><parameter name=\"days\">"
        "2</parameter></invoke></｜DSML｜tool_calls>") +
        [tok.encode_special("end_of_sentence")])
    _, parser = model.render_for_completion(conversation[:2])
    repaired = parser.parse_tokens(sampled)
    assert [type(m.content).__name__ for m in repaired] == ["Text", "InvokeTool",
                                                            "ModelEndSampling"]
    assert repaired[0].content.text == "Checking."
    assert [(a.name, a.value) for a in repaired[1].content.args] == [("days", "2")]


def test_malformed_call_without_repair_is_a_value_error():
    model = DeepSeekV4.chat()
    tok = model.tokenizer
    _, parser = model.render_for_completion([user("q")])
    sampled = tok.encode_ordinary("<invoke name=\"x\">") + [tok.encode_special("end_of_sentence")]
    with pytest.raises(ValueError, match="^the DeepSeek V4 tool call was malformed"):
        parser.parse_tokens(sampled)
