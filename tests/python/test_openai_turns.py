"""Flattening OpenAIMessage turns into single-content messages and grouping them back; the
OpenAI-shaped members of MessageList and the OpenAIMessage form of the conversation argument."""

import pytest

from ossel_renderers.chat import (
    Author, AuthorKind, InvokeTool, Message, MessageChannel, MessageList, MessageMetadata,
    ModelEndSampling, OpenAIMessage, StructuredToolCall, Text, Thinking,
)

MODEL = Author(AuthorKind.Model)
USER = Author(AuthorKind.User)
END = ModelEndSampling()
REFUSAL = "Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage"


def msg(content, author=MODEL, channel="", call_id=None):
    metadata = None if call_id is None else MessageMetadata.default().copy(tool_call_id=call_id)
    return Message(content, author, channel, None, metadata)


def shape(messages):
    return [(m.content, m.author.kind, m.author.name, m.channel, m.channel_enum,
             m.message_metadata and m.message_metadata.tool_call_id) for m in messages]


def test_flattening():
    call = InvokeTool(StructuredToolCall("f", []))
    model = OpenAIMessage(author=Author(AuthorKind.Model, "bot"), channel="analysis",
                          content=[Thinking("t"), Text("a"), call])
    assert shape(model.to_messages()) == [
        (Thinking("t"), AuthorKind.Model, "bot", "", MessageChannel.Main, None),
        (Text("a"), AuthorKind.Model, "bot", "", MessageChannel.Main, None),
        (call, AuthorKind.Model, "bot", "", MessageChannel.Main, None),
        (END, AuthorKind.Model, None, "", MessageChannel.Main, None),
    ]
    assert model.to_messages()[-1].message_metadata is None
    assert OpenAIMessage(author=MODEL, content=[]).to_messages() == []
    assert len(OpenAIMessage(author=USER, content=[Text("a")]).to_messages()) == 1
    tool = OpenAIMessage(author=Author(AuthorKind.Tool), content=[Text("r")], tool_name="search",
                         tool_call_id="c1")
    (flat,) = tool.to_messages()
    assert (flat.author, flat.message_metadata) == (
        Author(AuthorKind.Tool, "search"), MessageMetadata.default().copy(tool_call_id="c1"))


def grouped(*messages):
    return [(t.author.kind, t.author.name, t.content, t.channel, t.tool_call_id, t.tool_name)
            for t in OpenAIMessage.from_messages(list(messages))]


def test_grouping():
    u, named = USER, Author(AuthorKind.User, "a")
    assert len(grouped(msg(Text("1"), u), msg(Text("2"), u))) == 1
    assert len(grouped(msg(Text("1"), named), msg(Text("2"), u))) == 2
    assert len(grouped(msg(Text("1")), msg(END), msg(Text("2")), msg(END))) == 2
    x, y = Author(AuthorKind.Model, "x"), Author(AuthorKind.Model, "y")
    assert grouped(msg(Text("1"), x), msg(Text("2"))) == [
        (AuthorKind.Model, "x", [Text("1"), Text("2")], "", None, None)]
    assert grouped(msg(Text("1")), msg(Text("2"), x))[0][1] == "x"
    assert len(grouped(msg(Text("1"), x), msg(Text("2"), y))) == 2
    tool = Author(AuthorKind.Tool, "t")
    assert grouped(msg(Text("1"), tool), msg(Text("2"), tool)) == [
        (AuthorKind.Tool, "t", [Text("1")], "", None, "t"),
        (AuthorKind.Tool, "t", [Text("2")], "", None, "t")]
    assert grouped(msg(END)) == []
    assert grouped(msg(Text("1"), u), msg(END, u)) == [
        (AuthorKind.User, None, [Text("1")], "", None, None)]
    assert grouped(msg(Text("1"), channel="analysis", call_id="c1"),
                   msg(Text("2"), channel="final", call_id="c2")) == [
        (AuthorKind.Model, None, [Text("1"), Text("2")], "analysis", "c1", None)]


def test_flatten_then_group_round_trip():
    turns = [
        OpenAIMessage(author=USER, content=[Text("q")]),
        OpenAIMessage(author=Author(AuthorKind.Model, "m"), content=[Thinking("t"), Text("a")],
                      tool_call_id="c"),
        OpenAIMessage(author=Author(AuthorKind.Tool), content=[Text("r")], tool_name="f"),
    ]
    flat = MessageList.from_messages(turns)
    back = OpenAIMessage.from_messages(list(flat))
    assert [(t.author, t.content, t.channel, t.tool_call_id, t.tool_name) for t in back] == [
        (USER, [Text("q")], "", None, None),
        (Author(AuthorKind.Model, "m"), [Thinking("t"), Text("a")], "", "c", None),
        (Author(AuthorKind.Tool, "f"), [Text("r")], "", None, "f"),
    ]


def test_conversation_forms():
    turns = [OpenAIMessage(author=USER, content=[Text("q")]),
             OpenAIMessage(author=MODEL, content=[Thinking("t"), Text("a")]),
             OpenAIMessage(author=MODEL, content=[])]
    flat = MessageList.from_messages(turns)
    assert [m.content for m in flat] == [Text("q"), Thinking("t"), Text("a"), END]
    assert len(MessageList.from_messages(tuple(turns))) == 4
    assert len(MessageList.from_messages([])) == 0
    assert len(MessageList.from_messages(flat)) == 4
    for bad in ([turns[0], flat[0]], "ab", [flat], (t for t in turns)):
        with pytest.raises(ValueError, match=REFUSAL):
            MessageList.from_messages(bad)
    with pytest.raises(TypeError):
        OpenAIMessage.from_messages(flat)


def test_message_list_oss_members():
    with pytest.raises(TypeError, match="'tuple' object is not an instance of 'list'"):
        MessageList.from_oss_messages(())
    assert len(MessageList.from_oss_messages([])) == 0
    dicts = [{"role": "user", "content": "q"},
             {"role": "assistant", "content": "a",
              "tool_calls": [{"id": "c", "function": {"name": "f", "arguments": "{}"}}]},
             {"role": "tool", "content": "r", "name": "f", "tool_call_id": "c"}]
    listing = MessageList.from_oss_messages(dicts)
    assert [m.content for m in listing][:3] == [Text("q"), Text("a"),
                                               InvokeTool(StructuredToolCall("f", [], tool_call_id="c"))]
    assert len(listing) == 5
    assert listing.to_oss_messages() == [
        dicts[0], {"role": "assistant", "content": "a", "tool_calls": [
            {"id": "c", "type": "function", "function": {"name": "f", "arguments": "{}"}}]},
        dicts[2]]
    assert "from_oss_messages(...)" in MessageList.from_oss_messages.__doc__
    assert MessageList.to_oss_messages.__doc__.startswith(
        "Emit OpenAI/vantel_cookbook message dicts for this list.")
    listing.append_model_end_sampling()
    with_effort = MessageList(list(listing) + [Message(__import__(
        "ossel_renderers").chat.ThinkingEffort.default(), USER)])
    with pytest.raises(ValueError, match="ThinkingEffort"):
        with_effort.to_oss_messages()


def test_oss_list_is_read_up_to_its_starting_length():
    dicts = []

    class Growing(dict):
        pass

    class Call:
        def __getitem__(self, key):
            dicts.append({"role": "developer"})  # never read: past the starting length
            if key == "function":
                return {"name": "f"}
            raise KeyError(key)

    dicts.extend([{"role": "assistant", "tool_calls": [Call()]}, Growing(role="user")])
    assert len(MessageList.from_oss_messages(dicts)) == 3
    assert len(OpenAIMessage.from_oss_messages(dicts[:2])) == 2
    with pytest.raises(ValueError, match="Unsupported role: developer"):
        MessageList.from_oss_messages(dicts)
