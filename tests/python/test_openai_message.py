"""OpenAIMessage: construction, the dictionary view, reading and writing OpenAI-style message
dicts, and the media probes behind image and audio parts."""

import base64
import io
import json
import wave

import pytest
from PIL import Image

from ossel_renderers.chat import (
    AudioFormat, AudioPointer, Author, AuthorKind, ImageFormat, ImagePointer, InvokeTool,
    ModelEndSampling, OpenAIMessage, StructuredToolCall, Text, Thinking, ThinkingEffort, ToolArg, ToolDeclareJson,
    ToolError, ToolSpecJson,
)

USER = Author(AuthorKind.User)
MODEL = Author(AuthorKind.Model)


def call(name="get_weather", args=(), call_id=None):
    return InvokeTool(StructuredToolCall(name, list(args), tool_call_id=call_id))


def png_uri(width=2, height=3, fmt="PNG"):
    buffer = io.BytesIO()
    Image.new("RGB", (width, height)).save(buffer, format=fmt)
    mime = "image/gif" if fmt == "GIF" else "image/png"
    return f"data:{mime};base64," + base64.b64encode(buffer.getvalue()).decode()


def wav_b64(frames=16000, rate=16000):
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as writer:
        writer.setnchannels(1)
        writer.setsampwidth(2)
        writer.setframerate(rate)
        writer.writeframes(b"\0\0" * frames)
    return base64.b64encode(buffer.getvalue()).decode()


def read(message):
    return OpenAIMessage.from_oss_dict(message)


# ------------------------------------------------------------------------------ the class


def test_class_shape():
    assert OpenAIMessage.__module__ == "ossel_renderers.chat"
    assert OpenAIMessage.__doc__.startswith("Multi-content-part, OpenAI-shaped message.")
    assert OpenAIMessage.__text_signature__ == (
        "(*, author, content, channel=None, tool_call_id=None, tool_name=None)")
    with pytest.raises(TypeError):
        type("Sub", (OpenAIMessage,), {})
    assert OpenAIMessage.keys.__text_signature__ == "($self)"
    assert OpenAIMessage.get.__text_signature__ == "($self, key, default=None)"
    assert OpenAIMessage.to_messages.__doc__.count("\n") == 2


def test_defaults_keys_and_values():
    m = OpenAIMessage(author=USER, content=[Text("hi")])
    assert (m.channel, m.tool_call_id, m.tool_name) == ("main", None, None)
    assert m.keys() == ["role", "content"]
    assert (m["role"], m["content"]) == ("user", "hi")
    assert "role" in m and "content" in m and "name" not in m and "other" not in m
    assert OpenAIMessage(author=USER, content=[], channel=None).channel == "main"


def test_constructor_refusals_and_channel_assignment():
    with pytest.raises(TypeError):
        OpenAIMessage(USER, [Text("hi")])
    with pytest.raises(TypeError):
        OpenAIMessage(author=USER)
    with pytest.raises(TypeError, match="can't extract 'str' to 'Vec'|str"):
        OpenAIMessage(author=USER, content="hi")
    with pytest.raises(TypeError, match="Expected Content variant, got dict"):
        OpenAIMessage(author=USER, content=[{"type": "text"}])
    m = OpenAIMessage(author=USER, content=[])
    with pytest.raises(TypeError):
        m.channel = None
    assert m.channel == "main"
    m.channel = "analysis"
    assert m.channel == "analysis"
    with pytest.raises(AttributeError):
        del m.tool_name


@pytest.mark.parametrize("author, role", [
    (Author(AuthorKind.User), "user"),
    (Author(AuthorKind.Model), "assistant"),
    (Author(AuthorKind.Tool, "x"), "tool"),
    (Author(AuthorKind.System), "system"),
    (Author(AuthorKind.System, "other"), "system"),
    (Author(AuthorKind.System, "tool_declare"), "tool_declare"),
    (Author(AuthorKind.User, "tool_declare"), "user"),
])
def test_roles(author, role):
    assert OpenAIMessage(author=author, content=[])["role"] == role


def test_missing_keys_get_and_membership():
    m = OpenAIMessage(author=USER, content=[Text("a")])
    with pytest.raises(KeyError) as info:
        m["name"]
    assert info.value.args == ("name",)
    assert m.get("name") is None and m.get("name", 5) == 5 and m.get("name", None) is None
    with pytest.raises(TypeError):
        m[5]
    with pytest.raises(TypeError):
        5 in m
    with pytest.raises(TypeError):
        m.get(5)


def test_tool_calls_view_with_raw_text_call():
    raw = InvokeTool("<call>")
    m = OpenAIMessage(author=MODEL, content=[Text("a"), raw])
    assert "tool_calls" in m and m.keys() == ["role", "content", "tool_calls"]
    with pytest.raises(ValueError, match="InvokeTool carries raw text"):
        m["tool_calls"]
    assert m.get("tool_calls") is None
    assert "tool_calls" not in OpenAIMessage(author=MODEL, content=[Text("a")])


def test_get_swallows_only_exceptions(monkeypatch):
    m = OpenAIMessage(author=MODEL, content=[call(args=[ToolArg("a", "1")])])

    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(json, "loads", interrupt)
    with pytest.raises(KeyboardInterrupt):
        m.get("tool_calls")
    monkeypatch.setattr(json, "loads", lambda text: 1 / 0)
    assert m.get("tool_calls", "fallback") == "fallback"


def test_repr_copies_and_identity():
    tool_turn = OpenAIMessage(author=Author(AuthorKind.Tool), content=[])
    assert repr(tool_turn) == str(tool_turn) == 'OpenAIMessage(role="tool", content=[0 parts])'
    m = OpenAIMessage(author=MODEL, content=[Thinking("t"), Text("a")])
    assert repr(m) == 'OpenAIMessage(role="assistant", content=[2 parts])'
    items = m.content
    items.append(Text("b"))
    assert len(m.content) == 2
    m.content = items
    assert m.content == [Thinking("t"), Text("a"), Text("b")]
    author = m.author
    author.name = "x"
    assert m.author.name is None
    assert m != OpenAIMessage(author=MODEL, content=[Thinking("t"), Text("a"), Text("b")])
    with pytest.raises(TypeError):
        __import__("pickle").dumps(m)


def test_failed_assignment_leaves_the_object_unchanged():
    m = OpenAIMessage(author=USER, content=[Text("a")])
    with pytest.raises(TypeError):
        m.content = [Text("b"), "not content"]
    assert m.content == [Text("a")]


def test_list_methods_refuse_wrong_containers():
    with pytest.raises(TypeError, match="'tuple' object is not an instance of 'list'"):
        OpenAIMessage.from_oss_messages(({"role": "user", "content": "x"},))
    with pytest.raises(TypeError, match="'int' object is not an instance of 'dict'"):
        OpenAIMessage.from_oss_messages([{"role": "user", "content": "x"}, 5])
    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
        OpenAIMessage.from_oss_dict([])
    with pytest.raises(ValueError, match="Unsupported role: bot"):
        OpenAIMessage.from_oss_messages([{"role": "user", "content": "x"}, {"role": "bot"}])


# ----------------------------------------------------------------------------------- reading


@pytest.mark.parametrize("message, content", [
    ({"role": "assistant"}, [Text("")]),
    ({"role": "assistant", "content": None}, [Text("")]),
    ({"role": "assistant", "content": []}, []),
    ({"role": "assistant", "content": ""}, [Text("")]),
    ({"role": "assistant", "content": "", "tool_calls": [{"function": {"name": "f"}}]},
     [call("f")]),
    ({"role": "assistant", "tool_calls": [{"function": {"name": "f"}}],
      "content": [{"type": "text", "text": ""}, {"type": "thinking", "thinking": ""},
                  {"type": "text", "text": "x"}]},
     [Thinking(""), Text("x"), call("f")]),
    ({"role": "user", "content": [{"type": "tool_error", "text": "bad"}], "name": "ignored"},
     [ToolError("bad")]),
])
def test_reading_content(message, content):
    m = read(message)
    assert m.content == content
    assert m.channel == "main" and m.tool_name is None


def test_reading_roles_names_and_ids():
    tool = read({"role": "tool", "name": "search", "tool_call_id": "c1", "content": "r"})
    assert (tool.author, tool.tool_name, tool.tool_call_id) == (
        Author(AuthorKind.Tool, "search"), "search", "c1")
    nameless = read({"role": "tool", "name": 5, "tool_call_id": 7, "content": "r"})
    assert (nameless.author.name, nameless.tool_name, nameless.tool_call_id) == (None, None, None)
    assert read({"role": "system", "content": "s", "channel": "x"}).channel == "main"
    with pytest.raises(ValueError, match="^Unsupported role: developer$"):
        read({"role": "developer", "content": "x"})
    with pytest.raises(ValueError, match="^Message missing 'role' field$"):
        read({"content": "x"})
    with pytest.raises(TypeError):
        read({"role": None})


@pytest.mark.parametrize("message, error, text", [
    ({"role": "user", "content": [{"type": "video"}]}, ValueError,
     'Unsupported content part type: "video"'),
    ({"role": "user", "content": [{"type": "text", "text": None}]}, TypeError, "str"),
    ({"role": "user", "content": [{"text": "x"}]}, ValueError, "ContentPart missing 'type' field"),
    ({"role": "user", "content": [{"type": "text"}]}, ValueError, "TextPart missing 'text' field"),
    ({"role": "user", "content": [{"type": "thinking"}]}, ValueError,
     "ThinkingPart missing 'thinking' field"),
    ({"role": "user", "content": [{"type": "tool_error"}]}, ValueError,
     "ToolErrorPart missing 'text' field"),
    ({"role": "user", "content": [{"type": "image_url"}]}, ValueError,
     "ImagePart missing 'image_url' field"),
    ({"role": "user", "content": [{"type": "input_audio"}]}, ValueError,
     "AudioPart missing 'input_audio' field"),
    ({"role": "user", "content": 5}, ValueError,
     "Message 'content' must be a string or list of ContentPart dicts"),
    ({"role": "user", "content": "x", "tool_calls": ()}, TypeError,
     "'tuple' object is not an instance of 'list'"),
    ({"role": "user", "content": [{"type": "video"}, 5]}, TypeError,
     "'int' object is not an instance of 'dict'"),
    ({"role": "user", "tool_calls": [{}]}, ValueError, "tool_call missing 'function'"),
    ({"role": "user", "tool_calls": [{"function": {}}]}, ValueError,
     "tool_call function missing 'name'"),
    ({"role": "user", "tool_calls": [{"function": {"name": "f", "arguments": "[1]"}}]},
     ValueError, "tool_call arguments must decode to a JSON object"),
    ({"role": "user", "tool_calls": [{"function": {"name": "f", "arguments": None}}]},
     ValueError, "tool_call arguments must decode to a JSON object"),
    ({"role": "user", "tool_calls": [{"function": {"name": "f", "arguments": "{"}}]},
     json.JSONDecodeError, "Expecting"),
])
def test_reading_errors(message, error, text):
    with pytest.raises(error) as info:
        read(message)
    assert text in str(info.value)
    if error is ValueError and "{" not in text:
        assert str(info.value) == text


def test_tool_call_arguments():
    m = read({"role": "assistant", "tool_calls": [
        {"id": "c1", "type": "function",
         "function": {"name": "f", "arguments": '{"city": "Zürich", "n": {"a":1,"b":[1, 2]}}'}},
        {"function": {"name": "g", "arguments": {"a": 1}}, "id": 9},
        {"function": {"name": "h"}},
    ]})
    assert m.content == [
        call("f", [ToolArg("city", '"Z\\u00fcrich"'), ToolArg("n", '{"a": 1, "b": [1, 2]}')],
             "c1"),
        call("g", [ToolArg("a", "1")]),
        call("h"),
    ]


def test_tool_call_members_of_other_objects():
    class Call:
        def __init__(self, members, error=KeyError):
            self.members, self.error = members, error

        def __getitem__(self, key):
            if key in self.members:
                return self.members[key]
            raise self.error(key)

    m = read({"role": "assistant", "tool_calls": [Call({"function": Call({"name": "f"})})]})
    assert m.content == [call("f")]
    with pytest.raises(ValueError, match="tool_call missing 'function'"):
        read({"role": "assistant", "tool_calls": [Call({}, RuntimeError)]})
    with pytest.raises(KeyboardInterrupt):
        read({"role": "assistant", "tool_calls": [Call({}, KeyboardInterrupt)]})


def image_part(value):
    return {"role": "user", "content": [{"type": "image_url", "image_url": value}]}


def test_image_parts():
    uri = png_uri(2, 3)
    probed = read(image_part({"url": uri, "width": 10, "height": 10, "format": "jpeg"}))
    assert probed.content == [ImagePointer(uri, ImageFormat.Png, 2, 3)]
    assert read(image_part(png_uri(4, 5, "GIF"))).content[0].format == ImageFormat.Png
    remote = read(image_part({"url": "https://x/a.png", "width": 10, "height": 10}))
    assert remote.content == [ImagePointer("https://x/a.png", ImageFormat.Png, 10, 10)]
    jpeg = read(image_part({"url": "u", "width": 1, "height": 2, "format": "JPEG"}))
    assert jpeg.content[0].format == ImageFormat.Jpeg
    # Declared sizes are stored, never used to size anything.
    big = read(image_part({"url": "u", "width": 4294967295, "height": 4294967295}))
    assert big.content[0].width == 4294967295
    with pytest.raises(OverflowError):
        read(image_part({"url": "u", "width": -1, "height": 2}))
    with pytest.raises(ValueError, match='^from_oss only supports .*location "https://x/a.png" must'):
        read(image_part({"url": "https://x/a.png", "width": 10}))
    with pytest.raises(ValueError, match="^INVALID_ARGUMENT: No value in enum with name matching jpg$"):
        read(image_part({"url": "u", "width": 1, "height": 2, "format": "jpg"}))
    with pytest.raises(ValueError, match=r"^image_url must be a \{'url': str\} object or a string$"):
        read(image_part(None))
    with pytest.raises(ValueError, match="^image_url object missing 'url' field$"):
        read(image_part({}))
    # The lenient image decoder drops a line break in the payload.
    head, payload = uri.split(",", 1)
    broken = read(image_part(head + "," + payload[:8] + "\n" + payload[8:]))
    assert (broken.content[0].width, broken.content[0].height) == (2, 3)
    with pytest.raises(Exception) as info:
        read(image_part("data:image/png;base64,QUJD"))
    assert type(info.value).__name__ == "UnidentifiedImageError"


def audio_part(value):
    return {"role": "user", "content": [{"type": "input_audio", "input_audio": value}]}


def test_audio_parts():
    data = wav_b64()
    wav = read(audio_part({"data": data, "format": "WAV", "num_frames": "ignored"}))
    assert wav.content == [AudioPointer(f"data:audio/wav;base64,{data}", AudioFormat.Wav,
                                        16000, 16000)]
    mp3 = read(audio_part({"data": "QUJD", "format": "mp3", "num_frames": 0, "sample_rate": 8}))
    assert mp3.content == [AudioPointer("data:audio/mpeg;base64,QUJD", AudioFormat.Mp3, 0, 8)]
    cases = [
        ({"data": "QUJD", "format": "ogg"},
         'Unsupported input_audio format "ogg"; expected wav, mp3, or flac'),
        ({"data": "QUJD", "format": "mp3", "num_frames": 1},
         "input_audio with \"mp3\" data must carry explicit 'num_frames' and 'sample_rate' "
         "(only wav metadata can be derived from the bytes here)"),
        ({"data": "QUJD", "format": "mp3", "num_frames": 1, "sample_rate": 0},
         "input_audio (mp3) has sample_rate 0; a real sample rate is required"),
        ("x", "input_audio must be a {'data': str, 'format': str} object"),
        ({"format": "wav"}, "input_audio requires a 'data' field"),
        ({"data": "QUJD"}, "input_audio missing 'format' field"),
    ]
    for value, text in cases:
        with pytest.raises(ValueError) as info:
            read(audio_part(value))
        assert str(info.value) == text
    # mp3 data is base64-validated before its sizes are looked at; a line break is refused.
    with pytest.raises(ValueError, match="^input_audio 'data' is not valid base64: Error: "):
        read(audio_part({"data": "QU\nJD", "format": "mp3"}))
    with pytest.raises(ValueError, match="^could not read WAV header from input_audio data: "):
        read(audio_part({"data": "QUJD", "format": "wav"}))


def test_read_wav_closes_the_reader_on_failure(monkeypatch):
    closed = []

    class Reader:
        def getnframes(self):
            raise RuntimeError("frames")

        def getframerate(self):
            return 1

        def close(self):
            closed.append(True)
            raise OSError("close")

    monkeypatch.setattr(wave, "open", lambda stream, mode: Reader())
    with pytest.raises(ValueError) as info:
        read(audio_part({"data": "QUJD", "format": "wav"}))
    assert str(info.value) == "could not read WAV header from input_audio data: RuntimeError: frames"
    assert closed == [True]


def declare(content):
    return read({"role": "tool_declare", "content": content, "tool_calls": "ignored"})


def test_tool_declaration_reading():
    m = declare(json.dumps([
        {"function": {"name": "f", "parameters": {"b": 1, "a": [1.50, 2]}}},
        {"type": "x", "function": {"name": "g", "description": "d"}},
    ]))
    assert m.author == Author(AuthorKind.System, "tool_declare")
    assert m.content == [ToolDeclareJson([ToolSpecJson.default().copy(
        type_name="function", name="f", description="", parameters='{"b":1,"a":[1.5,2]}'),
        ToolSpecJson.default().copy(type_name="x", name="g", description="d", parameters="{}")])]
    cases = [
        (None, "tool_declare message missing 'content'"),
        ([], "tool_declare 'content' must be a JSON string"),
        ("{}", "tool_declare content must decode to a JSON list"),
        ("[1]", "tool_declare entry must be a dict"),
        ('[{"function": 1}]', "tool_declare entry missing object 'function'"),
        ('[{"function": {"name": 1}}]', "tool_declare function missing 'name'"),
        ('[{"function": {"name": "f", "parameters": null}}]',
         "tool_declare function 'parameters' must be a dict"),
    ]
    for content, text in cases:
        with pytest.raises(ValueError) as info:
            declare(content)
        assert str(info.value) == text
    with pytest.raises(ValueError, match="^tool_declare content must be valid JSON: "):
        declare("[")


def test_tool_declaration_nesting_limit_and_big_integers():
    def nested(depth):
        return '[{"function": {"name": "f", "parameters": {"a": ' + "[" * depth + "]" * depth + "}}}]"

    # Four levels enclose the parameters: 128 levels in all are read, 129 refused.
    assert declare(nested(124)).content[0].tool_specs[0].parameters.count("[") == 124
    for depth in (125, 200000):
        with pytest.raises(ValueError, match="recursion limit exceeded"):
            declare(nested(depth))
    big = '[{"function": {"name": "f", "parameters": {"n": 123456789012345678901234567890}}}]'
    spec = declare(big).content[0].tool_specs[0]
    assert spec.parameters == '{"n":123456789012345678901234567890}'
    assert read({"role": "tool_declare", "content": declare(big)["content"]}).content == (
        declare(big).content)


# ----------------------------------------------------------------------------------- writing


def write(*content, **fields):
    return OpenAIMessage(author=fields.pop("author", MODEL), content=list(content),
                         **fields).to_oss_dict()


def test_writing_messages():
    assert write(Text("hi"), author=USER) == {"role": "user", "content": "hi"}
    assert list(write(Text("hi"))) == ["role", "content"]
    assert write(Thinking("t"), Text("a"))["content"] == [
        {"type": "thinking", "thinking": "t"}, {"type": "text", "text": "a"}]
    with_call = write(Text("a"), call("f", call_id="c1"), tool_call_id="t", tool_name="n")
    assert list(with_call) == ["role", "content", "tool_calls", "tool_call_id", "name"]
    assert with_call["content"] == "a"
    assert with_call["tool_calls"] == [
        {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{}"}}]
    assert write(call("f"))["content"] == []
    assert list(write(call("f"))["tool_calls"][0]) == ["type", "function"]
    assert write(ToolError("bad"))["content"] == "bad"
    assert write(ModelEndSampling())["content"] == [{"type": "model_end_sampling"}]
    assert write(Text("a"), ModelEndSampling())["content"] == [
        {"type": "text", "text": "a"}, {"type": "model_end_sampling"}]


def test_writing_arguments():
    out = write(call("f", [ToolArg("city", '"Zürich"'), ToolArg("n", '{"a":1}')]))
    assert out["tool_calls"][0]["function"]["arguments"] == '{"city": "Z\\u00fcrich", "n": {"a": 1}}'
    with pytest.raises(json.JSONDecodeError):
        write(call("f", [ToolArg("city", "Zürich")]))


def test_writing_media():
    uri = png_uri()
    assert write(ImagePointer(uri, ImageFormat.Jpeg, 7, 7))["content"] == [
        {"type": "image_url", "image_url": {"url": uri}}]
    assert write(ImagePointer("https://x", ImageFormat.Jpeg, 7, 8, 1, 1))["content"] == [
        {"type": "image_url",
         "image_url": {"url": "https://x", "width": 7, "height": 8, "format": "jpeg"}}]
    data = wav_b64()
    audio = AudioPointer(f"data:audio/wav;base64,{data}", AudioFormat.Wav, 1, 1)
    assert write(audio)["content"] == [
        {"type": "input_audio", "input_audio": {"data": data, "format": "wav"}}]
    roundtrip = read({"role": "user", "content": write(audio)["content"]})
    assert roundtrip.content == [AudioPointer(audio.location, AudioFormat.Wav, 16000, 16000)]
    no_form = "has no OpenAI representation and cannot be serialized to an OpenAI message"
    cases = [
        (AudioPointer("data:audio/mpeg;base64,QUJD", AudioFormat.Mp3, 1, 1),
         "content `AudioPointer` " + no_form),
        (ThinkingEffort.default(), "content `ThinkingEffort` " + no_form),
        (AudioPointer("/tmp/a.wav", AudioFormat.Wav, 1, 1),
         "input audio must use an inline base64 data URI to be serialized to an OpenAI message"),
    ]
    for item, text in cases:
        with pytest.raises(ValueError) as info:
            write(item)
        assert str(info.value) == text
    with pytest.raises(ValueError, match="content `ToolDeclareJson` " + no_form):
        write(ToolDeclareJson([]), Text("a"))


def test_writing_tool_declarations():
    spec = ToolSpecJson.default().copy(type_name="function", name="f", description="d",
                                        parameters='{"b": 1, "a": 2}')
    empty = spec.copy(parameters="")
    out = write(ToolDeclareJson([spec, empty]), author=Author(AuthorKind.System, "tool_declare"))
    assert out == {"role": "tool_declare", "content": (
        '[{"type":"function","function":{"name":"f","description":"d","parameters":{"b":1,"a":2}}},'
        '{"type":"function","function":{"name":"f","description":"d","parameters":{}}}]')}
    with pytest.raises(ValueError, match="^could not parse tool parameters: "):
        write(ToolDeclareJson([spec.copy(parameters="{")]))


def test_first_failure_ends_the_write():
    with pytest.raises(ValueError, match="ThinkingEffort"):
        write(ThinkingEffort.default(), InvokeTool("raw"))
    with pytest.raises(TypeError, match="OpenAIMessage"):
        OpenAIMessage.to_oss_messages([OpenAIMessage(author=USER, content=[]), 5])
    assert OpenAIMessage.to_oss_messages((OpenAIMessage(author=USER, content=[Text("a")]),)) == [
        {"role": "user", "content": "a"}]


def test_reading_and_writing_round_trip():
    dicts = [
        {"role": "system", "content": "be brief"},
        {"role": "user", "content": [{"type": "text", "text": "a"},
                                     {"type": "image_url", "image_url": png_uri()}]},
        {"role": "assistant", "content": [{"type": "thinking", "thinking": "t"},
                                          {"type": "text", "text": "b"}],
         "tool_calls": [{"id": "c", "type": "function",
                         "function": {"name": "f", "arguments": '{"x": [1, 2]}'}}]},
        {"role": "tool", "content": "r", "tool_call_id": "c", "name": "f"},
    ]
    back = OpenAIMessage.to_oss_messages(OpenAIMessage.from_oss_messages(dicts))
    dicts[1]["content"][1]["image_url"] = {"url": dicts[1]["content"][1]["image_url"]}
    assert back == dicts


def test_random_dicts_read_or_fail_with_exceptions_and_written_dicts_read_back():
    import random

    rng = random.Random(7)
    leaves = [None, 0, -1, 2**40, 1.5, "", "x", "data:image/png;base64,QUJD", [], {}, (), b"x",
              "wav", "mp3", "text", "image_url", "function", '{"a": 1}', "[1]"]
    keys = ["role", "content", "tool_calls", "tool_call_id", "name", "type", "text", "thinking",
            "image_url", "input_audio", "url", "width", "height", "format", "data",
            "num_frames", "sample_rate", "function", "arguments", "id"]
    roles = ["user", "assistant", "system", "tool", "tool_declare", "developer"]

    def value(depth):
        roll = rng.random()
        if depth > 3 or roll < 0.5:
            return rng.choice(leaves)
        if roll < 0.8:
            return {rng.choice(keys): value(depth + 1) for _ in range(rng.randrange(4))}
        return [value(depth + 1) for _ in range(rng.randrange(3))]

    read_back = 0
    for _ in range(3000):
        message = {k: value(1) for k in rng.sample(keys[:5], rng.randrange(1, 5))}
        if rng.random() < 0.8:
            message["role"] = rng.choice(roles)
        try:
            turn = read(message)
        except Exception:
            continue
        try:
            written = turn.to_oss_dict()
        except ValueError:
            continue
        assert read(written).to_oss_dict() == written
        read_back += 1
    assert read_back > 100
