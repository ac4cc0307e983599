"""MessageList and MessageListIterator."""

import ctypes
import pickle

import pytest

from ossel_renderers import _ossel_renderers
from ossel_renderers.chat import (Author, AuthorKind, Message, MessageChannel, MessageList,
                                  ModelEndSampling, Text)


def message(text, kind=AuthorKind.User):
    return Message(Text(text), Author(kind))


def three():
    return MessageList([message("a"), message("b"), message("c")])


def texts(messages):
    return [m.content.text for m in messages]


@pytest.mark.parametrize("index, text", [(0, "a"), (-1, "c"), (-3, "a"), (True, "b"), (2, "c")])
def test_integer_indexing(index, text):
    item = three()[index]
    assert type(item) is Message and item.content.text == text


def test_index_protocol_objects_are_integers():
    class Index:
        def __index__(self):
            return 1

    assert three()[Index()].content.text == "b"


@pytest.mark.parametrize(
    "index, error, text",
    [
        (3, IndexError, "Index out of bounds"),
        (-4, IndexError, "Index out of bounds"),
        (1.0, TypeError, "MessageList indices must be integers or slices"),
        ("0", TypeError, "MessageList indices must be integers or slices"),
        (None, TypeError, "MessageList indices must be integers or slices"),
        (2**64, TypeError, "MessageList indices must be integers or slices"),
        (-(2**70), TypeError, "MessageList indices must be integers or slices"),
        (slice(None, None, 0), ValueError, None),
    ],
)
def test_index_refusals(index, error, text):
    with pytest.raises(error) as caught:
        three()[index]
    if text is not None:
        assert str(caught.value) == text


@pytest.mark.parametrize(
    "key, expected",
    [
        (slice(0, 2), ["a", "b"]),
        (slice(None, None, -1), ["c", "b", "a"]),
        (slice(5, 2), []),
        (slice(5, None), []),
        (slice(-2, None), ["b", "c"]),
        (slice(None, None, 2), ["a", "c"]),
        (slice(2, 0, -1), ["c", "b"]),
    ],
)
def test_slices_give_plain_lists(key, expected):
    result = three()[key]
    assert type(result) is list
    assert texts(result) == expected


def test_reads_are_copies():
    ml = three()
    assert ml[0] is not ml[0] and ml[0] == ml[0]
    first = ml[0]
    first.author = Author(AuthorKind.Tool)
    listed = ml.messages
    listed.append(message("d"))
    assert ml[0].author.kind is AuthorKind.User and len(ml) == 3


def test_membership():
    ml = three()
    assert message("b") in ml
    assert ml[0] in ml
    assert message("z") not in ml
    with pytest.raises(TypeError) as caught:
        5 in ml  # noqa: B015
    assert str(caught.value) == "'int' object is not an instance of 'Message'"


def test_iteration_walks_a_snapshot():
    ml = three()
    iterator = iter(ml)
    assert iter(iterator) is iterator
    ml.messages = [message("x")]
    ml.append_model_end_sampling()
    assert texts(iterator) == ["a", "b", "c"]
    with pytest.raises(StopIteration):
        next(iterator)
    with pytest.raises(StopIteration):
        next(iterator)
    assert [type(m.content) for m in ml] == [Text, ModelEndSampling]
    assert type(iterator).__module__ == "ossel_renderers.chat"
    assert type(iterator).__name__ == "MessageListIterator"
    assert type(iterator).__doc__ == (
        "Iterator for MessageList to support Python iteration protocol.")
    assert not hasattr(_ossel_renderers, "MessageListIterator")
    with pytest.raises(TypeError):
        type(iterator)()


def test_append_model_end_sampling():
    ml = MessageList([])
    assert ml.append_model_end_sampling() is None
    last = ml[-1]
    assert isinstance(last.content, ModelEndSampling)
    assert (last.author.kind, last.author.name, last.channel, last.channel_enum,
            last.message_metadata) == (AuthorKind.Model, None, "", MessageChannel.Main, None)


def test_not_a_sequence_to_the_interpreter():
    assert ctypes.pythonapi.PySequence_Check(ctypes.py_object(three())) == 0


def test_family():
    ml = three()
    assert MessageList.default() == MessageList([]) and len(MessageList.default()) == 0
    assert list(MessageList.default()) == []
    assert MessageList(tuple(three().messages)) == ml
    assert ml.copy() == ml and ml.copy(...) == ml and len(ml.copy([])) == 0
    assert MessageList(*ml.__getnewargs__()) == ml
    assert pickle.loads(pickle.dumps(ml)) == ml
    restored = MessageList.default()
    restored.__setstate__(ml.__getstate__())
    assert restored == ml
    assert ml.to_json() == ml.__getstate__()
    assert MessageList([]).to_json() == '{"messages":[]}'
    with pytest.raises(ValueError) as caught:
        restored.__setstate__('{"messages": [], "extra": 1}')
    assert str(caught.value) == 'Expected keys ["messages"], got ["extra", "messages"]'
    assert ml != three().copy(messages=[message("a")])
    assert repr(MessageList([])) == "MessageList { messages: [] }"


@pytest.mark.parametrize("value", ["text", 5, None, [message("a"), Text("b")]])
def test_constructor_refusals(value):
    with pytest.raises(TypeError):
        MessageList(value)


class RaisingIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


def test_only_exceptions_from_index_are_discarded():
    ml = MessageList([Message(Text("a"), Author(AuthorKind.User))])
    with pytest.raises(TypeError, match="^MessageList indices must be integers or slices$"):
        ml[RaisingIndex(ValueError("no"))]
    for error in (KeyboardInterrupt(), SystemExit(2)):
        with pytest.raises(type(error)):
            ml[RaisingIndex(error)]


@pytest.mark.parametrize("depth", [129, 100_000])
def test_state_nested_past_the_json_limit_is_refused(depth):
    ml = three()
    with pytest.raises(ValueError):
        ml.__setstate__('{"messages": ' + "[" * depth + "]" * depth + "}")
    assert len(ml) == 3
