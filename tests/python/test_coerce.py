"""The conversation argument of the renderers (coerce_message_list), through the test format's
model class."""

import pytest

import ossel_renderers

from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import chat

REFUSAL = "Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage"

needs_messages = pytest.mark.skipif(
    not all(hasattr(chat, name) for name in ("Message", "MessageList", "Author", "Text")),
    reason="needs the Message and MessageList classes",
)


class Failing:
    """A sequence whose __len__ or first element raises `error`."""

    def __init__(self, error, where):
        self.error, self.where = error, where

    def __len__(self):
        if self.where == "len":
            raise self.error
        return 1

    def __getitem__(self, index):
        if self.where == "item":
            raise self.error
        raise IndexError


@pytest.mark.parametrize("where", ["len", "item"])
def test_only_exceptions_are_discarded(where):
    model = ext._FakeModel()
    if where == "len":  # a failing length is ignored: the sequence reads as empty
        assert model.render_for_sft(Failing(KeyError("x"), where)) == []
    else:
        with pytest.raises(ValueError, match=REFUSAL):
            model.render_for_sft(Failing(KeyError("x"), where))
    with pytest.raises(KeyboardInterrupt):
        model.render_for_sft(Failing(KeyboardInterrupt(), where))
    with pytest.raises(SystemExit):
        model.render_for_completion(Failing(SystemExit(3), where))
    with pytest.raises(ossel_renderers.PanicException):
        model.render_for_completion(Failing(ossel_renderers.PanicException("stop"), where))


class Lying:
    """A sequence that claims 2**62 elements and has none."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        raise IndexError


def test_length_is_only_a_hint():
    assert ext._FakeModel().render_for_sft(Lying()) == []


def user(text):
    return chat.Message(chat.Text(text), chat.Author(chat.AuthorKind.User))


@needs_messages
def test_message_forms():
    model = ext._FakeModel()
    messages = [user("a"), user("b")]
    by_list = model.render_for_completion(messages)[0]
    assert model.render_for_completion(tuple(messages))[0] == by_list
    assert model.render_for_completion(chat.MessageList(messages))[0] == by_list
    for bad in ("ab", (m for m in messages), [messages[0], chat.MessageList(messages)],
                [messages[0], chat.Text("x")]):
        with pytest.raises(ValueError, match=REFUSAL):
            model.render_for_completion(bad)


@needs_messages
def test_a_later_change_of_the_argument_does_not_reach_the_result():
    model = ext._FakeModel()
    listing = chat.MessageList([user("a")])
    spans, _ = model.render_for_completion(listing)
    listing.messages = [user("b")]
    assert model.render_for_completion([user("a")])[0] == spans
