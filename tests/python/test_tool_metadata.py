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


# ------------------------------------------------------------------ pickling and JSON state


def test_pickle_round_trip_through_the_public_module():
    import pickle

    import ossel_renderers.chat

    source = ToolMetadata("näme", "va\"lue\n")
    function, arguments = source.__reduce__()
    assert function == ossel_renderers.chat.ToolMetadata.ossel_unpickle_from_bytes
    assert arguments == (b"\x82\xa4name\xa5n\xc3\xa4me\xa5value\xa7va\"lue\n",)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        restored = pickle.loads(pickle.dumps(source, protocol=protocol))
        assert restored == source
        assert restored is not source


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"\x80", ("", "")),
        (b"\x81\xa5value\xa1v", ("", "v")),
        (b"\x92\xa1n\xa1v", ("n", "v")),  # fields by position
        (b"\x82\xa4name\xa1n\xa5other\x01trailing", ("n", "")),  # unknown key, trailing bytes
    ],
)
def test_unpickle_is_lenient(data, expected):
    restored = ToolMetadata.ossel_unpickle_from_bytes(data)
    assert (restored.name, restored.value) == expected
    assert ToolMetadata("a", "b").ossel_unpickle_from_bytes(x=data) == restored


def test_unpickle_accepts_a_bytes_subclass_only():
    class Data(bytes):
        pass

    assert ToolMetadata.ossel_unpickle_from_bytes(Data(b"\x80")) == ToolMetadata("", "")
    for wrong in (bytearray(b"\x80"), memoryview(b"\x80"), "\x80"):
        with pytest.raises(TypeError) as caught:
            ToolMetadata.ossel_unpickle_from_bytes(wrong)
        assert str(caught.value) == (
            f"'{type(wrong).__name__}' object is not an instance of 'bytes'")


@pytest.mark.parametrize("data", [b"", b"\xc1", b"\x81\xa4name\x05", b"\x81\xa4na"])
def test_unpickle_of_bad_bytes_raises_value_error(data):
    with pytest.raises(ValueError):
        ToolMetadata.ossel_unpickle_from_bytes(data)


def test_state_round_trip_in_any_key_order():
    metadata = ToolMetadata("a", "b\u00e9")
    state = metadata.__getstate__()
    assert state == '{"name":"a","value":"b\u00e9"}'
    metadata.__setstate__(state)
    assert metadata == ToolMetadata("a", "b\u00e9")
    metadata.__setstate__('{"value": "y", "name": "x"}')
    assert metadata == ToolMetadata("x", "y")
    assert metadata.__setstate__(state='{"name":"p","value":"q"}') is None
    assert metadata == ToolMetadata("p", "q")


@pytest.mark.parametrize(
    "state, message, after",
    [
        ("[1, 2]", "Expected a JSON object", ("a", "b")),
        ('{"name": "x"}', 'Expected keys ["name", "value"], got ["name"]', ("a", "b")),
        ('{"name": "x", "value": "y", "extra": 1}',
         'Expected keys ["name", "value"], got ["extra", "name", "value"]', ("a", "b")),
        ('{"nam\\"e": "x", "value": "y"}',
         'Expected keys ["name", "value"], got ["nam\\"e", "value"]', ("a", "b")),
        ("{}", 'Expected keys ["name", "value"], got []', ("a", "b")),
        # name is assigned before value fails: no rollback
        ('{"name": "x", "value": 5}', "invalid type: integer `5`, expected a string", ("x", "b")),
        ('{"value": "y", "name": null}', "invalid type: null, expected a string", ("a", "b")),
    ],
)
def test_setstate_failures(state, message, after):
    metadata = ToolMetadata("a", "b")
    with pytest.raises(ValueError) as caught:
        metadata.__setstate__(state)
    assert str(caught.value) == message
    assert (metadata.name, metadata.value) == after


def test_setstate_reports_json_syntax_errors_with_their_position():
    with pytest.raises(ValueError, match="line 1 column"):
        ToolMetadata("a", "b").__setstate__('{"name": ')


def test_setstate_takes_a_str_only():
    for wrong in (b"{}", {"name": "a", "value": "b"}):
        with pytest.raises(TypeError) as caught:
            ToolMetadata("a", "b").__setstate__(wrong)
        assert str(caught.value) == f"'{type(wrong).__name__}' object is not an instance of 'str'"


def test_echoed_state_keys_are_bounded():
    state = "{" + ", ".join(f'"{"k" * 5000}{i}": 1' for i in range(500)) + "}"
    with pytest.raises(ValueError) as caught:
        ToolMetadata("a", "b").__setstate__(state)
    assert len(str(caught.value)) < 100_000


def test_persistence_signatures():
    assert ToolMetadata.__reduce__.__text_signature__ == "($self)"
    assert ToolMetadata.ossel_unpickle_from_bytes.__text_signature__ == "(x)"
    assert ToolMetadata.__getstate__.__text_signature__ == "($self)"
    assert ToolMetadata.__setstate__.__text_signature__ == "($self, state)"
