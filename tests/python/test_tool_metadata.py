"""ToolMetadata, the reference member of the data-class family."""

import copy

import pytest

from ossel_renderers.chat import ToolMetadata


def test_fields_by_position_and_by_name():
    metadata = ToolMetadata("a", value="b")
    assert (metadata.name, metadata.value) == ("a", "b")
    assert metadata.__getnewargs__() == ("a", "b")


def test_attribute_write_converts_first_and_replaces():
    metadata = ToolMetadata("a", "b")
    metadata.value = "c"
    assert metadata == ToolMetadata("a", "c")
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        metadata.name = 5
    assert metadata.name == "a"


def test_attribute_cannot_be_deleted():
    metadata = ToolMetadata("a", "b")
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del metadata.name
    assert metadata.name == "a"


def test_reads_are_detached_copies():
    metadata = ToolMetadata("a", "b")
    first = metadata.name
    metadata.name = "z"
    assert first == "a"


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, ("a", "b")),
        ((...,), {"value": ...}, ("a", "b")),
        (("x",), {}, ("x", "b")),
        ((), {"value": "z"}, ("a", "z")),
        ((..., "z"), {}, ("a", "z")),
        (("x",), {"value": "z"}, ("x", "z")),
    ],
)
def test_copy_replaces_given_fields_and_keeps_the_rest(args, kwargs, expected):
    source = ToolMetadata("a", "b")
    result = source.copy(*args, **kwargs)
    assert (result.name, result.value) == expected
    assert result is not source
    assert source == ToolMetadata("a", "b")


def test_copy_refuses_none_for_a_text_field_and_makes_nothing():
    with pytest.raises(TypeError) as caught:
        ToolMetadata("a", "b").copy(value=None)
    assert str(caught.value) == "'None' is not an instance of 'str'"


def test_default_holds_empty_texts_and_is_static():
    assert ToolMetadata.default() == ToolMetadata("", "")
    assert ToolMetadata("a", "b").default() == ToolMetadata("", "")


@pytest.mark.parametrize(
    "name, value, text",
    [
        ("a", "b", 'ToolMetadata { name: "a", value: "b" }'),
        ('q"uote', "back\\slash", 'ToolMetadata { name: "q\\"uote", value: "back\\\\slash" }'),
        ("line\nbreak\t", "it's", 'ToolMetadata { name: "line\\nbreak\\t", value: "it\'s" }'),
        ("\x00\x7f", "é\u0301", 'ToolMetadata { name: "\\0\\u{7f}", value: "é\\u{301}" }'),
    ],
)
def test_repr_is_the_debug_text(name, value, text):
    assert repr(ToolMetadata(name, value)) == text
    assert str(ToolMetadata(name, value)) == text


def test_equality_by_value_only_within_the_class():
    metadata = ToolMetadata("a", "b")
    assert metadata == ToolMetadata("a", "b")
    assert not metadata != ToolMetadata("a", "b")
    assert metadata != ToolMetadata("a", "c")
    for other in ("a", ("a", "b"), None, object()):
        assert metadata != other
        assert not metadata == other


def test_no_ordering_and_no_hash():
    with pytest.raises(TypeError):
        ToolMetadata("a", "b") < ToolMetadata("a", "c")  # noqa: B015
    with pytest.raises(TypeError, match="unhashable"):
        hash(ToolMetadata("a", "b"))
    with pytest.raises(TypeError):
        {ToolMetadata("a", "b")}


def test_copy_module_gives_equal_independent_objects():
    source = ToolMetadata("a", "b")
    for duplicate in (copy.copy(source), copy.deepcopy(source)):
        assert duplicate == source
        assert duplicate is not source
        duplicate.name = "changed"
        assert source.name == "a"


def test_signatures():
    assert ToolMetadata.copy.__text_signature__ == "($self, name=..., value=...)"
    assert ToolMetadata.default.__text_signature__ == "()"
    assert ToolMetadata.__getnewargs__.__text_signature__ == "($self)"
