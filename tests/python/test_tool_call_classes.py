"""StructuredToolCall and InvokeTool, with the tool-call rules."""

import pickle

import pytest

from ossel_renderers.chat import (InvokeTool, StructuredToolCall, ToolArg, ToolMetadata)

RULE1 = "INVALID_ARGUMENT: InvokeTool text cannot coexist with structured name or args"
RULE2 = "INVALID_ARGUMENT: structured InvokeTool name must not be empty"


def call(name="get_weather", *arg_names, **kwargs):
    return StructuredToolCall(name, [ToolArg(n, f'"{n}"') for n in arg_names], **kwargs)


# ------------------------------------------------------------------------ StructuredToolCall


def test_structured_call_defaults_and_fields():
    only_name = StructuredToolCall("f")
    assert (only_name.args, only_name.metadata, only_name.tool_call_id) == ([], [], None)
    default = StructuredToolCall.default()
    default.name = "f"
    assert only_name == default
    full = StructuredToolCall("f", (ToolArg("a", "1"), ToolArg("b", "2")),
                              [ToolMetadata("m", "v")], "")
    assert [a.name for a in full.args] == ["a", "b"]
    assert full.tool_call_id == "" and full != full.copy(tool_call_id=None)
    assert StructuredToolCall(*full.__getnewargs__()) == full
    assert repr(StructuredToolCall("f", [ToolArg("a", "1")], tool_call_id="x")) == (
        'StructuredToolCall { name: "f", args: [ToolArg { name: "a", value: "1" }], '
        'metadata: [], tool_call_id: Some("x") }')


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"args": "ab"}, "Can't extract `str` to `list`"),
        ({"args": None}, "'None' is not an instance of 'Sequence'"),
        ({"args": ...}, "'ellipsis' object is not an instance of 'Sequence'"),
        ({"args": [ToolMetadata("a", "b")]}, "'ToolMetadata' object is not an instance of 'ToolArg'"),
        ({"metadata": [ToolArg("a", "b")]}, "'ToolArg' object is not an instance of 'ToolMetadata'"),
        ({"tool_call_id": 5}, "'int' object is not an instance of 'str'"),
    ],
)
def test_structured_call_refusals(kwargs, text):
    with pytest.raises(TypeError) as caught:
        StructuredToolCall("f", **kwargs)
    assert str(caught.value) == text


def test_structured_call_checks_no_rules_and_owns_its_values():
    assert StructuredToolCall("").name == ""
    twice = call("f", "a", "a")
    assert [a.name for a in twice.args] == ["a", "a"]
    argument = ToolArg("a", "1")
    structured = StructuredToolCall("f", [argument])
    argument.value = "changed"
    structured.args[0].value = "changed"
    assert structured.args[0].value == "1"
    assert call("f", "a", "b") != call("f", "b", "a")


def test_structured_call_copy():
    source = call("f", "a", tool_call_id="id")
    assert source.copy() == source and source.copy() is not source
    assert source.copy(tool_call_id=None).tool_call_id is None
    assert source.copy(tool_call_id=...).tool_call_id == "id"
    assert source.copy(name="").name == ""
    with pytest.raises(TypeError):
        source.copy(args="x")


def test_structured_call_state_and_pickle():
    source = call("f", "a", "b", tool_call_id="id")
    restored = StructuredToolCall.default()
    restored.__setstate__(source.__getstate__())
    assert restored == source
    assert pickle.loads(pickle.dumps(source)) == source
    assert source.__getstate__() == (
        '{"name":"f","args":[{"name":"a","value":"\\"a\\""},{"name":"b","value":"\\"b\\""}],'
        '"metadata":[],"tool_call_id":"id"}')


# -------------------------------------------------------------------------------- InvokeTool


def test_forms_from_the_content_argument():
    structured = InvokeTool(call("f", "a", "b", tool_call_id="id"))
    assert (structured.name, [a.name for a in structured.args], structured.tool_call_id,
            structured.text, structured.headerless) == ("f", ["a", "b"], "id", None, False)
    raw = InvokeTool("call f()")
    assert (raw.name, raw.args, raw.metadata, raw.tool_call_id, raw.text, raw.headerless) == (
        "", [], [], None, "call f()", True)
    assert InvokeTool(content="").text == ""

    class Text(str):
        pass

    assert InvokeTool(Text("x")).text == "x"


@pytest.mark.parametrize(
    "content, error, text",
    [
        (StructuredToolCall(""), ValueError, RULE2),
        (call("f", "a", "b", "a"), ValueError,
         "INVALID_ARGUMENT: duplicate InvokeTool argument `a`"),
        (call("f", "city", "unit", "city"), ValueError,
         "INVALID_ARGUMENT: duplicate InvokeTool argument `city`"),
        ({}, TypeError, "InvokeTool content must be StructuredToolCall or str"),
        (None, TypeError, "InvokeTool content must be StructuredToolCall or str"),
        (5, TypeError, "InvokeTool content must be StructuredToolCall or str"),
        (ToolArg("a", "b"), TypeError, "InvokeTool content must be StructuredToolCall or str"),
    ],
)
def test_constructor_refusals(content, error, text):
    with pytest.raises(error) as caught:
        InvokeTool(content)
    assert str(caught.value) == text


def test_argument_names_compare_exactly():
    assert [a.name for a in InvokeTool(call("f", "City", "city")).args] == ["City", "city"]


def test_read_only_and_writable_attributes():
    tool = InvokeTool(call("f", "a"))
    for name, value in [("name", "g"), ("args", []), ("text", "x")]:
        with pytest.raises(AttributeError):
            setattr(tool, name, value)
    # The writable fields never fail on rule grounds.
    raw = InvokeTool("x")
    raw.metadata = [ToolMetadata("m", "v")]
    raw.tool_call_id = "id"
    raw.headerless = False
    raw.tool_call_id = None
    assert (raw.metadata, raw.tool_call_id, raw.headerless) == ([ToolMetadata("m", "v")], None,
                                                                False)
    with pytest.raises(TypeError):
        raw.metadata = "ab"
    with pytest.raises(TypeError):
        raw.headerless = 1


@pytest.mark.parametrize(
    "source, kwargs, error, text",
    [
        (InvokeTool(call("f", "a")), {"text": "x"}, ValueError, RULE1),
        (InvokeTool("raw"), {"name": "g"}, ValueError, RULE1),
        (InvokeTool("raw"), {"text": None}, ValueError, RULE2),
        (InvokeTool(call("f", "a")), {"args": [ToolArg("b", "1"), ToolArg("b", "2")]},
         ValueError, "INVALID_ARGUMENT: duplicate InvokeTool argument `b`"),
        (InvokeTool(call("f", "a")), {"args": "ab"}, TypeError, "Can't extract `str` to `list`"),
        (InvokeTool(call("f", "a")), {"args": None}, TypeError,
         "'None' is not an instance of 'Sequence'"),
        (InvokeTool(call("f", "a")), {"args": {}}, TypeError,
         "'dict' object is not an instance of 'Sequence'"),
        (InvokeTool(call("f", "a")), {"name": None}, TypeError,
         "'None' is not an instance of 'str'"),
    ],
)
def test_copy_refusals(source, kwargs, error, text):
    with pytest.raises(error) as caught:
        source.copy(**kwargs)
    assert str(caught.value) == text


def test_copy_changes_form_only_when_asked_completely():
    structured = InvokeTool(call("f", "a", tool_call_id="id"))
    structured.metadata = [ToolMetadata("m", "v")]
    raw = structured.copy(name="", args=[], text="x")
    assert (raw.text, raw.metadata, raw.tool_call_id, raw.headerless) == (
        "x", [ToolMetadata("m", "v")], "id", False)
    assert structured.copy(tool_call_id=None).tool_call_id is None
    assert structured.copy(tool_call_id=...).tool_call_id == "id"
    assert structured.copy() == structured and structured.copy() is not structured
    assert structured.copy("g", ..., ..., ..., ..., True).headerless is True
    assert InvokeTool.copy.__text_signature__ == (
        "($self, name=..., args=..., metadata=..., tool_call_id=..., text=..., headerless=...)")


def test_default_state_and_pickle_skip_the_rules():
    default = InvokeTool.default()
    assert (default.name, default.text, default.headerless) == ("", None, False)
    assert pickle.loads(pickle.dumps(default)) == default
    broken = InvokeTool.default()
    broken.__setstate__('{"name": "f", "args": [{"name": "a", "value": "1"}, '
                        '{"name": "a", "value": "2"}], "metadata": [], "tool_call_id": null, '
                        '"text": null, "headerless": false}')
    assert [a.value for a in broken.args] == ["1", "2"]
    restored = InvokeTool.default()
    restored.__setstate__(broken.__getstate__())
    assert restored == broken
    assert pickle.loads(pickle.dumps(broken)) == broken
    with pytest.raises(ValueError) as caught:
        broken.__setstate__("{}")
    assert str(caught.value) == (
        'Expected keys ["args", "headerless", "metadata", "name", "text", "tool_call_id"], got []')


def test_getnewargs_gives_the_six_fields():
    tool = InvokeTool(call("f", "a", tool_call_id="id"))
    assert tool.__getnewargs__() == ("f", [ToolArg("a", '"a"')], [], "id", None, False)
    assert InvokeTool("x").__getnewargs__() == ("", [], [], None, "x", True)


def test_equality_over_all_six_fields():
    assert InvokeTool("x") == InvokeTool("x")
    assert InvokeTool("x") != InvokeTool("x").copy(headerless=False)
    assert InvokeTool("x") != "x"
    with pytest.raises(TypeError):
        hash(InvokeTool("x"))


def test_inspect_signature_shows_the_computed_defaults():
    import inspect

    parameters = inspect.signature(StructuredToolCall).parameters
    assert [(p.name, p.default) for p in parameters.values()] == [
        ("name", inspect.Parameter.empty), ("args", ...), ("metadata", ...),
        ("tool_call_id", None)]
