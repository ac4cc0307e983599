"""The data-class family, once, as a table over the chat data classes; then the cases that
belong to one class of plain text fields (Text, Thinking, ToolError, ToolArg)."""

import copy
import json
import pickle
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

import ossel_renderers.chat as chat
from ossel_renderers.chat import (
    Author,
    AuthorKind,
    Message,
    MessageChannel,
    MessageMetadata,
    ModelEndSampling,
    StreamingMessageHeader,
    Text,
    Thinking,
    ToolArg,
    ToolError,
    ToolMetadata,
)


@dataclass
class Family:
    """One data class: a sample, an unequal sample, the restorable keys, how `copy` keeps."""

    cls: type
    make: Callable[[], Any]
    make_other: Callable[[], Any]
    state_keys: list[str]
    copy_params: list[str]
    keep: Any = ...  # the copy argument that keeps a field
    newargs_rebuild: bool = True  # cls(*x.__getnewargs__()) == x
    read_only: list[str] = field(default_factory=list)

    def __str__(self):
        return self.cls.__name__


FAMILIES = [
    Family(Text, lambda: Text("hi"), lambda: Text("ho"), ["text"], ["text"]),
    Family(Thinking, lambda: Thinking("hi"), lambda: Thinking(""), ["text"], ["text"]),
    Family(ToolError, lambda: ToolError("hi"), lambda: ToolError("x"), ["text"], ["text"]),
    Family(ToolArg, lambda: ToolArg("city", '"Paris"'), lambda: ToolArg("city", "1"),
           ["name", "value"], ["name", "value"]),
    Family(ToolMetadata, lambda: ToolMetadata("a", "b"), lambda: ToolMetadata("b", "a"),
           ["name", "value"], ["name", "value"]),
    Family(Author, lambda: Author(AuthorKind.Tool, "calc"), lambda: Author(AuthorKind.Tool),
           ["kind", "name"], ["kind", "name"]),
    Family(StreamingMessageHeader,
           lambda: StreamingMessageHeader(Author(AuthorKind.Model), MessageChannel.Analysis),
           lambda: StreamingMessageHeader(Author(AuthorKind.Model)),
           ["author", "channel"], ["author", "channel"]),
    Family(Message,
           lambda: Message(Text("hi"), Author(AuthorKind.Model), "final", MessageChannel.Final,
                           MessageMetadata(tool_call_id="c1")),
           lambda: Message(Text("hi"), Author(AuthorKind.Model)),
           ["author", "channel", "channel_enum", "message_metadata"],
           ["content", "author", "channel", "channel_enum", "message_metadata"],
           keep=None, newargs_rebuild=False, read_only=["channel", "channel_enum", "content"]),
    Family(chat.InvokeTool,
           lambda: chat.InvokeTool(chat.StructuredToolCall("f", [ToolArg("a", "1")], [], "id")),
           lambda: chat.InvokeTool("raw"),
           ["args", "headerless", "metadata", "name", "text", "tool_call_id"],
           ["name", "args", "metadata", "tool_call_id", "text", "headerless"],
           newargs_rebuild=False, read_only=["name", "args", "text"]),
    Family(chat.ToolSpecJson,
           lambda: chat.ToolSpecJson("function", "f", "d", {"type": "object"}),
           lambda: chat.ToolSpecJson("function", "g", "d", {}),
           ["type_name", "name", "description", "parameters"],
           ["type_name", "name", "description", "parameters"], newargs_rebuild=False),
    Family(chat.StreamingContent, lambda: chat.StreamingContent(2, Thinking("t")),
           lambda: chat.StreamingContent(2, Text("t")), ["content_index"],
           ["content_index", "content"], newargs_rebuild=False, read_only=["content"]),
    Family(chat.MessageList,
           lambda: chat.MessageList([Message(Text("a"), Author(AuthorKind.User)),
                                     Message(Thinking("b"), Author(AuthorKind.Model))]),
           lambda: chat.MessageList([]), ["messages"], ["messages"]),
    Family(chat.ParseUpdate,
           lambda: chat.ParseUpdate(Message(Text("x"), Author(AuthorKind.Model))),
           lambda: chat.ParseUpdate(), [], [], newargs_rebuild=False, read_only=["update"]),
]


@pytest.fixture(params=FAMILIES, ids=str)
def family(request):
    return request.param


def test_class_shape(family):
    cls = family.cls
    assert cls.__module__ == "ossel_renderers.chat"
    assert cls.__qualname__ == cls.__name__
    assert getattr(chat, cls.__name__) is cls
    assert cls.__doc__ and not cls.__doc__.startswith(cls.__name__)  # signature, then text
    assert cls.__text_signature__.startswith("(")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    sample = family.make()
    with pytest.raises(AttributeError):
        sample.not_a_field = 1
    assert not hasattr(sample, "__dict__")


def test_unhashable_and_unordered(family):
    sample = family.make()
    with pytest.raises(TypeError):
        hash(sample)
    with pytest.raises(TypeError):
        {sample}
    with pytest.raises(TypeError):
        sample < family.make()  # noqa: B015


def test_equality_by_value_within_the_class(family):
    sample = family.make()
    assert sample == family.make()
    assert not sample != family.make()
    assert sample != family.make_other()
    for foreign in (None, 5, "hi", object()):
        assert sample != foreign
        assert not sample == foreign


def test_pickle_and_copy_give_equal_distinct_objects(family):
    sample = family.make()
    function, arguments = sample.__reduce__()
    assert function == getattr(chat, family.cls.__name__).ossel_unpickle_from_bytes
    assert len(arguments) == 1 and type(arguments[0]) is bytes
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        restored = pickle.loads(pickle.dumps(sample, protocol=protocol))
        assert restored == sample and restored is not sample
    for duplicate in (copy.copy(sample), copy.deepcopy(sample), sample.copy()):
        assert type(duplicate) is family.cls
        assert duplicate == sample and duplicate is not sample


def test_copy_keeps_a_field_given_the_keep_argument(family):
    sample = family.make()
    keep_all = {name: family.keep for name in family.copy_params}
    assert sample.copy(**keep_all) == sample
    assert sample.copy(*keep_all.values()) == sample
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        sample.copy(nope=1)


def test_default_is_static(family):
    assert family.cls.default() == family.make().default()
    assert type(family.cls.default()) is family.cls


def test_getnewargs(family):
    sample = family.make()
    arguments = sample.__getnewargs__()
    assert type(arguments) is tuple
    if family.newargs_rebuild:
        assert family.cls(*arguments) == sample


def test_unpickle_bytes_rules(family):
    cls = family.cls
    data = family.make().__reduce__()[1][0]
    assert cls.ossel_unpickle_from_bytes(data + b"\xc1trailing") == family.make()
    assert cls.ossel_unpickle_from_bytes(b"\x80") == cls.default()
    for wrong in (bytearray(data), memoryview(data), data.decode("latin-1")):
        with pytest.raises(TypeError, match="is not an instance of 'bytes'"):
            cls.ossel_unpickle_from_bytes(wrong)
    with pytest.raises(ValueError, match="^IO error while reading marker: "):
        cls.ossel_unpickle_from_bytes(b"")
    for cut in range(1, len(data)):
        try:
            cls.ossel_unpickle_from_bytes(data[:cut])
        except ValueError:
            pass


def test_unpickle_of_damaged_bytes_decodes_or_raises_value_error(family):
    import random

    rng = random.Random(family.cls.__name__)
    data = family.make().__reduce__()[1][0]
    samples = [bytes([b]) for b in range(256)]
    samples += [b"\xdf\xff\xff\xff\xff", b"\xdd\xff\xff\xff\xff", b"\xdb\xff\xff\xff\xff",
                b"\x91" * 2000, b"\x81\xa1x" * 3000]
    for _ in range(300):
        damaged = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        samples.append(bytes(damaged))
    for sample in samples:
        try:
            restored = family.cls.ossel_unpickle_from_bytes(sample)
        except ValueError:
            continue
        assert type(restored) is family.cls
        repr(restored)


def test_state_round_trip_of_the_restorable_keys(family):
    sample = family.make()
    state = json.loads(sample.__getstate__())
    target = family.make_other()
    restorable = {key: state[key] for key in family.state_keys}
    assert target.__setstate__(json.dumps(restorable)) is None
    for key in family.state_keys:
        assert getattr(target, key) == getattr(sample, key)


def test_setstate_key_set_and_shape_errors(family):
    expected = "[" + ", ".join(f'"{key}"' for key in sorted(family.state_keys)) + "]"
    sample = family.make()
    cases = [
        ("[]", "Expected a JSON object"),
        ('{"zz": 1}', f'Expected keys {expected}, got ["zz"]'),
    ]
    if family.state_keys:
        cases.append(("{}", f"Expected keys {expected}, got []"))
    for state, message in cases:
        with pytest.raises(ValueError) as caught:
            sample.__setstate__(state)
        assert str(caught.value) == message
    assert sample == family.make()
    for wrong in ({}, b"{}", None):
        with pytest.raises(TypeError, match="is not an instance of 'str'"):
            sample.__setstate__(wrong)


def test_setstate_refuses_json_nested_past_128_levels(family):
    sample = family.make()
    with pytest.raises(ValueError, match="recursion limit"):
        sample.__setstate__("[" * 129 + "]" * 129)
    for key in family.state_keys[:1]:
        with pytest.raises(ValueError, match="recursion limit"):
            sample.__setstate__('{"%s": %s}' % (key, "[" * 200 + "]" * 200))
    assert sample == family.make()


def test_repr_is_str_and_names_the_class(family):
    sample = family.make()
    assert repr(sample) == str(sample)
    assert repr(sample).startswith(family.cls.__name__ + " { ")


def test_fields_cannot_be_deleted(family):
    sample = family.make()
    for name in family.state_keys:
        with pytest.raises(AttributeError):
            delattr(sample, name)
    assert sample == family.make()


def test_field_reads_follow_the_class_attributes(family):
    # Field reads skip the generic lookup while the class is unchanged: a replaced or deleted
    # class attribute must be seen at once, and a name string that is not the interned one must
    # read the same field.
    names = family.state_keys + family.read_only
    if not names:
        pytest.skip("no fields")
    sample = family.make()
    for name in names:
        expected = getattr(sample, name)
        assert getattr(sample, "".join(list(name))) == expected
    name = names[0]
    expected = getattr(sample, name)
    original = family.cls.__dict__[name]
    try:
        replacement = property(lambda self: "replaced")
        setattr(family.cls, name, replacement)
        assert getattr(family.cls, name) is replacement  # the class is looked up again first
        assert getattr(sample, name) == "replaced"
        delattr(family.cls, name)
        assert not hasattr(family.cls, name)
        with pytest.raises(AttributeError):
            getattr(sample, name)
    finally:
        setattr(family.cls, name, original)
    assert getattr(sample, name) == expected
    with pytest.raises(AttributeError):
        sample.not_a_field


def test_method_signatures(family):
    cls = family.cls
    default = "None" if family.keep is None else "..."
    params = "".join(f", {name}={default}" for name in family.copy_params)
    assert cls.copy.__text_signature__ == f"($self{params})"
    assert cls.default.__text_signature__ == "()"
    assert cls.ossel_unpickle_from_bytes.__text_signature__ == "(x)"
    assert cls.__setstate__.__text_signature__ == "($self, state)"
    for name in ("__reduce__", "__getstate__", "__getnewargs__"):
        assert getattr(cls, name).__text_signature__ == "($self)"


# ------------------------------------------------------------------ Text, Thinking, ToolError

TEXT_CLASSES = [Text, Thinking, ToolError]


def test_text_pickle_bytes_and_state():
    text = Text("hi")
    assert text.__reduce__()[1] == (bytes.fromhex("81 A4 74 65 78 74 A2 68 69"),)
    state = text.__getstate__()
    assert state == '{"text":"hi"}' and len(state) == 13
    assert text.__setstate__('{"text":"x"}') is None
    assert text.text == "x"
    assert text.__getnewargs__() == ("x",)


def test_text_unpickle_repeated_key():
    with pytest.raises(ValueError, match="^duplicate field `text`$"):
        Text.ossel_unpickle_from_bytes(b"\x82\xa4text\xa2hi\xa4text\xa1x")


@pytest.mark.parametrize("cls", TEXT_CLASSES)
def test_text_classes_share_their_bytes(cls):
    data = Text("a").__reduce__()[1][0]
    assert Thinking("a").__reduce__()[1][0] == data
    restored = cls.ossel_unpickle_from_bytes(data)
    assert type(restored) is cls and restored == cls("a")
    assert cls("").text == "" and cls.default() == cls("")
    assert repr(cls("hi")) == f'{cls.__name__} {{ text: "hi" }}'


def test_text_classes_are_pairwise_unequal():
    for a in TEXT_CLASSES:
        for b in TEXT_CLASSES:
            assert (a("s") == b("s")) == (a is b)
            assert (a("s") != b("s")) == (a is not b)


@pytest.mark.parametrize(
    "text, shown",
    [
        ("", '""'),
        ('say "hi"\n', '"say \\"hi\\"\\n"'),
        ("a\\b\tc\r\x00", '"a\\\\b\\tc\\r\\0"'),
        ("it's é", "\"it's é\""),
        ("e\u0301\x7f", '"e\\u{301}\\u{7f}"'),
    ],
)
def test_text_repr_escapes(text, shown):
    assert repr(Text(text)) == f"Text {{ text: {shown} }}"


def test_thinking_setstate_names_both_key_lists():
    with pytest.raises(ValueError) as caught:
        Thinking("a").__setstate__('{"thinking":"b"}')
    assert str(caught.value) == 'Expected keys ["text"], got ["thinking"]'


def test_text_setstate_of_a_wrong_type_leaves_the_text():
    text = Text("a")
    with pytest.raises(ValueError):
        text.__setstate__('{"text":5}')
    assert text.text == "a"


def test_text_argument_refusals():
    for call in (lambda: Text(None), lambda: Text("a").copy(text=None)):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == "'None' is not an instance of 'str'"
    text = Text("a")
    with pytest.raises(TypeError):
        text.text = None
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del text.text
    assert Text("a").copy("b") == Text("b") == Text("a").copy(text="b")
    with pytest.raises(UnicodeEncodeError):
        Text("\ud800")
    with pytest.raises(TypeError, match=r"Text.__new__\(\) missing 1 required positional"):
        Text()


# ---------------------------------------------------------------------------------- ToolArg


def test_tool_arg_values():
    assert ToolArg("", "") == ToolArg.default()
    assert ToolArg("a", "1") != ToolArg("a", "2")
    assert ToolArg("a", "1") != ToolMetadata("a", "1")
    assert not ToolArg("a", "1") == ToolMetadata("a", "1")
    assert repr(ToolArg("city", '"Paris"')) == 'ToolArg { name: "city", value: "\\"Paris\\"" }'
    assert ToolArg("a", "1").copy(value="2") == ToolArg("a", "2")
    with pytest.raises(TypeError):
        ToolArg("a", "1").copy(value=None)


def test_tool_arg_setstate_keeps_the_name_read_before_a_failure():
    arg = ToolArg("a", "1")
    with pytest.raises(ValueError):
        arg.__setstate__('{"name":"b","value":2}')
    assert (arg.name, arg.value) == ("b", "1")
    with pytest.raises(ValueError) as caught:
        arg.__setstate__('{"name":"c"}')
    assert str(caught.value) == 'Expected keys ["name", "value"], got ["name"]'


# ----------------------------------------------------------------------------------- Author


def test_author_fields_and_names():
    assert Author(AuthorKind.Tool, "calc").name == "calc"
    assert Author(AuthorKind.Tool).name is None
    assert Author(AuthorKind.User, "") != Author(AuthorKind.User)
    assert Author.default() == Author(AuthorKind.User)
    assert Author(AuthorKind.User).kind is AuthorKind.User
    assert repr(Author(AuthorKind.User)) == "Author { kind: User, name: None }"
    assert repr(Author(AuthorKind.Tool, 'a"b')) == 'Author { kind: Tool, name: Some("a\\"b") }'


@pytest.mark.parametrize("kind", [0, "user", None, MessageChannel.Main])
def test_author_kind_is_only_a_member(kind):
    with pytest.raises(TypeError, match="AuthorKind"):
        Author(kind)
    author = Author(AuthorKind.Model, "m")
    with pytest.raises(TypeError, match="AuthorKind"):
        author.kind = kind
    with pytest.raises(TypeError, match="AuthorKind"):
        author.copy(kind=kind)
    assert author == Author(AuthorKind.Model, "m")


def test_author_copy_and_writes():
    author = Author(AuthorKind.Tool, "calc")
    assert author.copy(name=None) == Author(AuthorKind.Tool)
    assert author.copy(name=...) == author == author.copy()
    assert author.copy(AuthorKind.User) == Author(AuthorKind.User, "calc")
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        author.copy(name=5)
    author.name = None
    assert author.name is None
    author.kind = AuthorKind.System
    assert author == Author(AuthorKind.System)
    assert Author(*Author(AuthorKind.Tool, "x").__getnewargs__()) == Author(AuthorKind.Tool, "x")


def test_author_state():
    author = Author(AuthorKind.Tool, "calc")
    assert author.__getstate__() == '{"kind":"Tool","name":"calc"}'
    author.__setstate__('{"kind":"Model","name":null}')
    assert author == Author(AuthorKind.Model)
    with pytest.raises(ValueError):
        author.__setstate__('{"kind":"User","name":5}')
    assert author == Author(AuthorKind.User)  # the kind read before the failure stays


# -------------------------------------------------------------------- StreamingMessageHeader


def test_header_defaults_and_detached_author():
    assert StreamingMessageHeader.default() == StreamingMessageHeader(Author(AuthorKind.User))
    assert StreamingMessageHeader.default().channel is None
    author = Author(AuthorKind.User)
    header = StreamingMessageHeader(author)
    author.name = "changed"
    header.author.name = "changed too"
    assert header == StreamingMessageHeader(Author(AuthorKind.User), None)
    header.author = Author(AuthorKind.Tool, "search")
    assert repr(header) == ('StreamingMessageHeader { author: Author { kind: Tool, '
                            'name: Some("search") }, channel: None }')
    assert header.__getnewargs__()[1] is None


def test_header_channel_rules():
    main = StreamingMessageHeader(Author(AuthorKind.Model), MessageChannel.Main)
    assert main != StreamingMessageHeader(Author(AuthorKind.Model))
    assert main == StreamingMessageHeader(Author(AuthorKind.Model), channel=MessageChannel.Main)
    assert main.channel is MessageChannel.Main
    assert main.copy(channel=None).channel is None
    assert main.copy(channel=...).channel is MessageChannel.Main
    with pytest.raises(TypeError, match="'None' is not an instance of 'Author'"):
        main.copy(author=None)
    with pytest.raises(TypeError, match="MessageChannel"):
        main.copy(channel=0)
    with pytest.raises(TypeError, match="'None' is not an instance of 'Author'"):
        StreamingMessageHeader(None)
    main.channel = None
    assert main.channel is None
    main.channel = MessageChannel.Final
    with pytest.raises(TypeError):
        main.channel = "Final"
    assert main.channel is MessageChannel.Final
    assert repr(StreamingMessageHeader(Author(AuthorKind.Model), MessageChannel.Analysis)) == (
        "StreamingMessageHeader { author: Author { kind: Model, name: None }, "
        "channel: Some(Analysis) }")


def test_header_setstate_keeps_the_author_read_before_a_failure():
    header = StreamingMessageHeader(Author(AuthorKind.User), MessageChannel.Main)
    with pytest.raises(ValueError):
        header.__setstate__('{"author":{"kind":"Tool","name":"t"},"channel":"Nowhere"}')
    assert header.author == Author(AuthorKind.Tool, "t")
    assert header.channel is MessageChannel.Main
    header.__setstate__('{"author":{"kind":"Model","name":null},"channel":null}')
    assert header == StreamingMessageHeader(Author(AuthorKind.Model))


# ---------------------------------------------------------------------------------- Message


def user(text="hi"):
    return Message(Text(text), Author(AuthorKind.User))


def test_message_defaults_and_repr():
    message = user()
    assert (message.channel, message.channel_enum, message.message_metadata) == ("", None, None)
    assert repr(message) == (
        'Message { author: Author { kind: User, name: None }, channel: "", channel_enum: None, '
        'message_metadata: None, content: Text(Text { text: "hi" }) }')
    assert Message.default() == Message(ModelEndSampling(), Author(AuthorKind.User))
    assert Message.from_py(Thinking("t")) == Message(Thinking("t"), Author(AuthorKind.User))
    assert Message.from_py(message) == message and Message.from_py(message) is not message


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: Message(Text("hi"), Author(AuthorKind.User), None), TypeError,
         "'None' is not an instance of 'str'"),
        (lambda: Message(5, 7), TypeError, "'int' object is not an instance of 'Author'"),
        (lambda: Message("hi", Author(AuthorKind.User)), ValueError,
         "Unable to deserialize/transform into Content: 'hi'"),
        (lambda: Message(Text("hi"), Author(AuthorKind.User), "", 0), TypeError,
         "'int' object is not an instance of 'MessageChannel'"),
        (lambda: Message(Text("hi"), Author(AuthorKind.User), message_metadata={}), TypeError,
         "'dict' object is not an instance of 'MessageMetadata'"),
        (lambda: user().copy(channel_enum=...), TypeError,
         "'ellipsis' object is not an instance of 'MessageChannel'"),
        (lambda: user().copy(content=...), ValueError,
         "Unable to deserialize/transform into Content: Ellipsis"),
        (lambda: user().copy(content=5, author=5), TypeError,
         "'int' object is not an instance of 'Author'"),
        (lambda: Message.from_py(5), TypeError, "expected Message or variant struct, got 'int'"),
        (lambda: Message.from_py("hi"), TypeError,
         "expected Message or variant struct, got 'str'"),
    ],
)
def test_message_refusals(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == text


def test_message_reads_are_detached():
    text = Text("a")
    message = Message(text, Author(AuthorKind.User))
    text.text = "b"
    assert message.content.text == "a"
    assert message.content is not message.content
    assert message.content == message.content
    message.content.text = "c"
    message.author.name = "x"
    assert message == Message(Text("a"), Author(AuthorKind.User))
    message.author = Author(AuthorKind.Tool, "calc")
    assert message.author == Author(AuthorKind.Tool, "calc")


def test_message_read_only_and_writable_attributes():
    message = user()
    for name, value in [("channel", "x"), ("channel_enum", MessageChannel.Main),
                        ("content", Text("x"))]:
        with pytest.raises(AttributeError):
            setattr(message, name, value)
    message.message_metadata = MessageMetadata(tool_call_id="c")
    assert message.message_metadata == MessageMetadata(tool_call_id="c")
    assert message.copy(message_metadata=None).message_metadata == MessageMetadata(
        tool_call_id="c")
    message.message_metadata = None
    assert message.message_metadata is None
    with pytest.raises(TypeError):
        message.author = None
    with pytest.raises(TypeError):
        message.message_metadata = 5


def test_message_copy_keeps_on_none_and_converts_given_fields():
    message = Message(Text("hi"), Author(AuthorKind.Model), "c", MessageChannel.Analysis,
                      MessageMetadata(tool_call_id="id"))
    assert message.copy() == message
    assert message.copy(None, None, None, None, None) == message
    changed = message.copy(Thinking("t"), channel="d", channel_enum=MessageChannel.Final)
    assert changed == Message(Thinking("t"), Author(AuthorKind.Model), "d", MessageChannel.Final,
                              MessageMetadata(tool_call_id="id"))
    assert message.content == Text("hi")


def test_message_float_metadata_compares_as_numbers():
    from ossel_renderers.chat import TrainingMetadata

    def with_weight(weight):
        return Message(Text("x"), Author(AuthorKind.Model),
                       message_metadata=MessageMetadata(
                           training_metadata=TrainingMetadata(weight, False)))

    nan = with_weight(float("nan"))
    assert nan != nan and nan != nan.copy()
    assert with_weight(0.0) == with_weight(-0.0)
    duration = Message(Text("x"), Author(AuthorKind.Model), message_metadata=MessageMetadata(
        tool_call_duration_seconds=float("nan")))
    assert duration != duration


def test_message_state_excludes_the_content():
    message = user()
    with pytest.raises(ValueError) as caught:
        message.__setstate__(message.__getstate__())
    assert str(caught.value) == (
        'Expected keys ["author", "channel", "channel_enum", "message_metadata"], got '
        '["author", "channel", "channel_enum", "content", "message_metadata"]')
    assert message == user()
    message.__setstate__('{"author":{"kind":"Tool","name":"t"},"channel":"c",'
                         '"channel_enum":null,"message_metadata":null}')
    assert message == Message(Text("hi"), Author(AuthorKind.Tool, "t"), "c")
    message.__setstate__('{"author":{"kind":"Tool","name":null},"channel":"",'
                         '"channel_enum":"Commentary","message_metadata":{"product_metadata":'
                         'null,"training_metadata":null,"tool_call_id":"x",'
                         '"tool_call_duration_seconds":1.5}}')
    assert message.channel_enum is MessageChannel.Commentary
    assert message.message_metadata == MessageMetadata(tool_call_id="x",
                                                       tool_call_duration_seconds=1.5)
    assert message.content == Text("hi")


def test_message_pickle_and_newargs():
    message = Message(Thinking("t"), Author(AuthorKind.Model, "m"), "analysis",
                      MessageChannel.Analysis, MessageMetadata(tool_call_id="c"))
    assert pickle.loads(pickle.dumps(message)) == message
    arguments = message.__getnewargs__()
    assert len(arguments) == 4
    assert arguments == (Author(AuthorKind.Model, "m"), "analysis", MessageChannel.Analysis,
                         MessageMetadata(tool_call_id="c"))
    assert Message(message.content, *arguments) == message


def content_samples():
    samples = [
        chat.Text("t"),
        chat.AudioPointer("a.wav", chat.AudioFormat.Wav, 16000, 16000),
        chat.ModelEndSampling(),
        chat.Thinking("t"),
        chat.ToolError("e"),
        chat.InvokeTool(chat.StructuredToolCall("f", [ToolArg("a", "1")])),
        chat.InvokeTool("raw"),
        chat.ToolDeclareJson([chat.ToolSpecJson("function", "f", "d", {"type": "object"})]),
        chat.ThinkingEffort(250),
    ]
    if hasattr(chat, "ImagePointer"):
        samples.append(chat.ImagePointer("i.png", chat.ImageFormat.Png, 4, 4))
    return samples


@pytest.mark.parametrize("content", content_samples(), ids=lambda c: type(c).__name__)
def test_message_holds_any_content_class(content):
    message = Message(content, Author(AuthorKind.Model))
    assert type(message.content) is type(content)
    assert message.content == content
    assert pickle.loads(pickle.dumps(message)).content == content
    assert Message.from_py(content) == Message(content, Author(AuthorKind.User))
    assert user().copy(content=content).content == content


def test_invoke_tool_copy_takes_a_numpy_bool():
    numpy = pytest.importorskip("numpy")
    raw = chat.InvokeTool("x")
    assert raw.copy(headerless=numpy.bool_(False)).headerless is False
    assert raw.copy(headerless=numpy.True_).headerless is True
    with pytest.raises(TypeError):
        raw.copy(headerless=1)


# ----------------------------------------------------------------- ParseUpdate construction


def test_parse_update_default_event():
    header = StreamingMessageHeader(Author(AuthorKind.User))
    for update in (chat.ParseUpdate(), chat.ParseUpdate(...), chat.ParseUpdate(update=...)):
        assert update == chat.ParseUpdate.default()
        assert type(update.update) is StreamingMessageHeader
        assert update.update == header


@pytest.mark.parametrize(
    "payload",
    [
        StreamingMessageHeader(Author(AuthorKind.Model, "m"), MessageChannel.Analysis),
        chat.StreamingContent(4, Thinking("chunk")),
        Message(Text("done"), Author(AuthorKind.Model), "final", MessageChannel.Final),
    ],
    ids=lambda p: type(p).__name__,
)
def test_parse_update_payload_both_ways(payload):
    update = chat.ParseUpdate(payload)
    assert type(update.update) is type(payload)
    assert update.update == payload
    assert update.update is not payload and update.update is not update.update
    assert chat.ParseUpdate.from_py(payload) == update
    assert pickle.loads(pickle.dumps(update)) == update
    assert update.copy() == update and update.__getnewargs__() == ()


@pytest.mark.parametrize(
    "value, name", [(5, "int"), (None, "NoneType"), (Text("x"), "Text"),
                    (chat.ParseUpdate(), "ParseUpdate")])
def test_parse_update_refuses_non_events_by_plain_type_name(value, name):
    with pytest.raises(TypeError) as caught:
        chat.ParseUpdate(value)
    assert str(caught.value) == f"Expected Update variant, got {name}"


def test_parse_update_from_py_and_state():
    update = chat.ParseUpdate()
    assert chat.ParseUpdate.from_py(update) == update
    with pytest.raises(TypeError) as caught:
        chat.ParseUpdate.from_py(5)
    assert str(caught.value) == "expected ParseUpdate or variant struct, got 'int'"
    with pytest.raises(TypeError):
        update.copy(update=chat.ParseUpdate())
    assert update.__setstate__("{}") is None
    with pytest.raises(ValueError) as caught:
        update.__setstate__(update.__getstate__())
    assert str(caught.value) == 'Expected keys [], got ["update"]'


def test_streaming_content_chunks():
    assert chat.StreamingContent(3).content == Text("")
    assert chat.StreamingContent(3, ...).content == Text("")
    assert type(chat.StreamingContent(3, Thinking("t")).content) is Thinking
    assert chat.StreamingContent(2**32 - 1).content_index == 2**32 - 1
    for index in (-1, 2**32):
        with pytest.raises(OverflowError):
            chat.StreamingContent(index)
    with pytest.raises(TypeError) as caught:
        chat.StreamingContent(0, "x")
    assert str(caught.value) == "Expected Content variant, got str"
    assert chat.StreamingContent.from_py(Text("a")) == chat.StreamingContent(0, Text("a"))
    assert chat.StreamingContent.from_py(Thinking("a")) == chat.StreamingContent(0, Thinking("a"))
    with pytest.raises(TypeError) as caught:
        chat.StreamingContent.from_py(StreamingMessageHeader(Author(AuthorKind.User)))
    assert str(caught.value) == (
        "expected StreamingContent or variant struct, got 'StreamingMessageHeader'")
    chunk = chat.StreamingContent(1, Thinking("t"))
    with pytest.raises(ValueError) as caught:
        chunk.__setstate__(chunk.__getstate__())
    assert str(caught.value) == 'Expected keys ["content_index"], got ["content", "content_index"]'
    chunk.__setstate__('{"content_index": 9}')
    assert chunk == chat.StreamingContent(9, Thinking("t"))
