"""ossel_renderers.v0: the OSSELv0 Renderer over a Tokenizer object, its Parser and ParseError;
the thinking-effort prompt, pickling through the package, thread binding, and user audio through
the real audio pipeline (WAV files written at run time)."""

import base64
import io
import json
import math
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import wave

import numpy as np
import pytest
import torch
from PIL import Image

import ossel_renderers
from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import chat, parse_errors, tokenizers, v0
from ossel_renderers.v0 import ParseError, Parser, Renderer

Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind

EFFORT_DOC = (
    "Render an inference prompt with a system-authored `ThinkingEffort` message\n"
    "(`effort` a float in `[0, 1]`) inserted before the first non-system message;\n"
    "the messages must not already contain a `ThinkingEffort`.")
EFFORT_TWICE = ("render_for_completion_with_effort received messages that already contain "
                "ThinkingEffort; pass plain messages list to render with effort.")


@pytest.fixture(scope="module")
def tok():
    return tokenizers.O200kBaseChatTokenizer()


@pytest.fixture(scope="module")
def renderer(tok):
    return Renderer(tok)


def system(text):
    return Message(chat.Text(text), Author(Kind.System))


def user(text, name=None):
    return Message(chat.Text(text), Author(Kind.User, name))


def model(content):
    return Message(content, Author(Kind.Model))


def ids_of(spans):
    return [token for span in spans for token in span.span.int_tokens]


def shown(tok, spans):
    """The prompt with special tokens as [name] and media spans as <KindName n>."""
    out = []
    for span in spans:
        inner = span.span
        if not isinstance(inner, chat.EncodedTextTokenSpan):
            out.append(f"<{type(inner).__name__} {inner.num_tokens if hasattr(inner, 'num_tokens') else len(inner.dmel)}>")
            continue
        for token in inner.int_tokens:
            out.append(f"[{tok.decode_special(token)}]" if tok.is_special_token(token)
                       else tok.decode([token]))
    return "".join(out)


# ---------------------------------------------------------------------------- classes

def test_class_facts():
    assert (Renderer.__module__, Parser.__module__, ParseError.__module__) == ("ossel_renderers.v0",) * 3
    assert Renderer.__text_signature__ == "(tokenizer)"
    effort = Renderer.render_for_completion_with_effort
    assert effort.__text_signature__ == "($self, messages, effort)"
    assert effort.__doc__ == EFFORT_DOC
    assert Renderer.__reduce__.__text_signature__ == "($self)"
    assert Renderer.__mro__[1] is ext._RendererBase and Parser.__mro__[1] is ext._ParserBase
    assert ParseError.__name__ == "ParseError" and ParseError.__doc__ is None
    assert ParseError.__bases__ == (ValueError,)
    assert v0.ParseError is ext.ParseError is ParseError
    assert v0.__all__ == ["Renderer", "Parser", "ParseError"]
    assert ext.__all__.index("Renderer") + 1 == ext.__all__.index("Parser")
    assert ext.__all__.index("Parser") + 1 == ext.__all__.index("ParseError")
    assert ext.__all__.index("Nemotron3") < ext.__all__.index("Renderer")
    for cls in (Renderer, Parser):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        Parser()


def test_the_tokenizer_object_is_kept(tok):
    r = Renderer(tok)
    assert r.tokenizer is tok
    assert Renderer(tokenizer=tok).tokenizer is tok
    assert r.stop() == [200006]


@pytest.mark.parametrize("argument, text", [
    (None, "'None' is not an instance of 'Tokenizer'"),
    ("o200k", "'str' object is not an instance of 'Tokenizer'"),
    (tokenizers.O200kBaseChatTokenizer, "'type' object is not an instance of 'Tokenizer'"),
])
def test_renderer_needs_a_tokenizer_instance(argument, text):
    with pytest.raises(TypeError, match=f"^{text}"):
        Renderer(argument)
    with pytest.raises(TypeError):
        Renderer()


def test_any_vocabulary_is_accepted_and_fails_at_use():
    r = Renderer(tokenizers.Qwen3Tokenizer())
    assert r.render_for_completion([]) [0] == []
    with pytest.raises(ValueError,
                       match="^Tokenizer encoding failed: Special token not found: message_user$"):
        r.render_for_completion([user("hi")])
    with pytest.raises(ossel_renderers.PanicException,
                       match="^content_model_end_sampling is a required OSSELv0 special token: "
                             "SpecialTokenNotFound"):
        r.stop()


# ---------------------------------------------------------------------------- effort

@pytest.mark.parametrize("effort, shown_value", [(0.5, "0.5"), (1, "1"), (True, "1"), (0, "0"),
                                                 (np.float64(0.125), "0.12")])
def test_effort_goes_between_system_and_user(renderer, tok, effort, shown_value):
    spans, parser = renderer.render_for_completion_with_effort([system("S"), user("U")], effort)
    assert isinstance(parser, Parser)
    assert shown(tok, spans) == (
        "[message_system][content_text]S[end_message]"
        f"[message_system][content_text]Thinking effort level: {shown_value}[end_message]"
        "[message_user][content_text]U[end_message]")


def test_effort_refusals(renderer):
    with pytest.raises(TypeError):
        renderer.render_for_completion_with_effort([user("U")], "0.5")
    with pytest.raises(TypeError):
        renderer.render_for_completion_with_effort([user("U")], None)
    for effort, text in [(1.5, "1.5"), (math.nan, "NaN"), (-0.25, "-0.25"), (math.inf, "inf")]:
        with pytest.raises(ValueError, match=rf"^thinking effort must be a finite number in \[0, 1\], got {text}$"):
            renderer.render_for_completion_with_effort([user("U")], effort)
    given = [Message(chat.ThinkingEffort(500), Author(Kind.System)), user("U")]
    with pytest.raises(ValueError, match=f"^{EFFORT_TWICE}$"):
        renderer.render_for_completion_with_effort(given, 0.5)
    with pytest.raises(ValueError, match="^Expected MessageList, a sequence of Message"):
        renderer.render_for_completion_with_effort("not messages", 0.5)


def test_effort_after_system_messages_only(renderer, tok):
    spans, _ = renderer.render_for_completion_with_effort(chat.MessageList([system("A")]), 0.0)
    assert shown(tok, spans) == ("[message_system][content_text]A[end_message]"
                                 "[message_system][content_text]Thinking effort level: 0[end_message]")
    spans, _ = renderer.render_for_completion_with_effort([], 1.0)
    assert shown(tok, spans) == "[message_system][content_text]Thinking effort level: 1[end_message]"


# ---------------------------------------------------------------------------- pickling, threads

def test_pickle_goes_through_the_package(renderer):
    assert renderer.__reduce__() == (v0._restore_renderer, ())
    restored = pickle.loads(pickle.dumps(renderer))
    assert type(restored) is Renderer
    assert isinstance(restored.tokenizer, tokenizers.O200kBaseChatTokenizer)
    assert restored.render_for_completion([user("hi")])[0] == renderer.render_for_completion([user("hi")])[0]


def test_pickle_fails_as_the_lookup_fails(renderer, monkeypatch):
    monkeypatch.delattr(v0, "_restore_renderer")
    with pytest.raises(AttributeError):
        pickle.dumps(renderer)
    monkeypatch.setitem(sys.modules, "ossel_renderers.v0", None)
    with pytest.raises(ImportError):
        renderer.__reduce__()


def run_in_thread(function):
    result = {}

    def body():
        try:
            result["value"] = function()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            result["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return result


def test_pickling_works_from_any_thread_other_calls_do_not(renderer):
    pickled = run_in_thread(lambda: pickle.dumps(renderer))
    assert "value" in pickled, pickled.get("error")
    # A worker unpickles a renderer of its own thread.
    rendered = run_in_thread(
        lambda: pickle.loads(pickled["value"]).render_for_completion([user("hi")])[0])
    assert "value" in rendered, rendered.get("error")
    refused = run_in_thread(lambda: renderer.render_for_completion_with_effort([], 0.5))
    assert isinstance(refused.get("error"), ossel_renderers.PanicException)


POOL_SCRIPT = textwrap.dedent(
    """
    import multiprocessing
    from functools import partial

    from ossel_renderers import chat, tokenizers
    from ossel_renderers.v0 import Renderer


    def work(renderer, text):
        user = chat.Message(chat.Text(text), chat.Author(chat.AuthorKind.User))
        spans, _ = renderer.render_for_completion([user])
        return [list(span.span.int_tokens) for span in spans]


    if __name__ == "__main__":
        renderer = Renderer(tokenizers.O200kBaseChatTokenizer())
        texts = [f"question {i}" for i in range(4)]
        with multiprocessing.get_context("spawn").Pool(2) as pool:
            assert pool.map(partial(work, renderer), texts) == [work(renderer, t) for t in texts]
        print("pool ok")
    """
)


def test_a_spawned_pool_takes_a_renderer_argument(tmp_path):
    script = tmp_path / "pool_script.py"
    script.write_text(POOL_SCRIPT)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(ossel_renderers.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    try:
        done = subprocess.run([sys.executable, str(script)], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=180)
    except subprocess.TimeoutExpired:
        pytest.fail("the pool with a Renderer argument did not finish in 180 s")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "pool ok"


# ---------------------------------------------------------------------------- parsing

def test_parse_errors_are_v0_parse_errors(renderer, tok):
    _, parser = renderer.render_for_completion([user("hi")])
    image = [tok.encode_special("message_model"), tok.encode_special("content_image")]
    image += tok.encode_ordinary("x") + [tok.encode_special("end_message")]
    with pytest.raises(ParseError) as caught:
        parser.parse_tokens(image)
    assert isinstance(caught.value, ValueError)
    assert isinstance(caught.value.kind, parse_errors.UnknownContentTypeError)
    assert caught.value.sampled_tokens == tok.encode_ordinary("x")
    assert str(caught.value).startswith("Error: unknown_content_type\nDetail: unknown content type: image")
    # The parser is reset after a failure and parses the next completion.
    reply = ([tok.encode_special("message_model"), tok.encode_special("content_text")]
             + tok.encode_ordinary("hello") + [tok.encode_special("end_message"), 200006])
    messages = parser.parse_tokens(reply)
    assert [type(m.content).__name__ for m in messages] == ["Text", "ModelEndSampling"]
    assert messages[0].content.text == "hello"


def test_an_id_outside_the_vocabulary_fails_wherever_it_stands(renderer, tok):
    # Ordinary ids between messages are dropped, but an id the tokenizer cannot decode is a
    # sampling fault there as much as inside a payload.
    outside = 10**6
    text = [tok.encode_special("message_model"), tok.encode_special("content_text")]
    end = [tok.encode_special("end_message"), tok.encode_special("content_model_end_sampling")]
    for ids in (text + [outside] + end, text + tok.encode_ordinary("a") + end[:1] + [outside]
                + end[1:], [outside] + text + tok.encode_ordinary("a") + end):
        _, parser = renderer.render_for_completion([user("hi")])
        with pytest.raises(ParseError) as caught:
            parser.parse_tokens(ids)
        assert isinstance(caught.value.kind, parse_errors.Utf8ContentError)
        assert str(caught.value).startswith(
            "Error: utf8_content\nDetail: failed to decode streamed token bytes: ")
        assert caught.value.sampled_tokens == [outside]


def test_a_trained_turn_parses_back(renderer):
    prompt = [system("Use tools."), user("Weather in Oslo?")]
    call = chat.InvokeTool(chat.StructuredToolCall(
        "get_weather", [chat.ToolArg("unit", '"c"'), chat.ToolArg("city", '"Oslo"')]))
    reply = [model(chat.Thinking("Need the tool.")), model(call), model(chat.ModelEndSampling())]
    [example] = renderer.render_for_sft(prompt + reply)
    prompt_spans, parser = renderer.render_for_completion(prompt)
    ids = ids_of(example.input_token_spans)
    n = len(ids_of(prompt_spans))
    assert ids[:n] == ids_of(prompt_spans)
    weights = example.per_token_loss_weight_unshifted
    assert set(weights[:n]) == {0.0} and set(weights[n:]) == {1.0}
    thinking, parsed_call, end = parser.parse_tokens(ids[n:])
    assert thinking.content.text == "Need the tool."
    assert parsed_call.content.name == "get_weather"
    assert [(a.name, a.value) for a in parsed_call.content.args] == [("city", '"Oslo"'), ("unit", '"c"')]
    assert parsed_call.content.tool_call_id == "functions.get_weather:0"
    assert isinstance(end.content, chat.ModelEndSampling)


# ---------------------------------------------------------------------------- media

def write_wav(path, seconds, rate, amplitude=0.3):
    t = np.arange(int(seconds * rate)) / rate
    samples = (amplitude * np.sin(2 * np.pi * 440 * t) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(samples.tobytes())
    return samples.size


def audio_message(location, frames, rate, kind=Kind.User):
    pointer = chat.AudioPointer(location, chat.AudioFormat.Wav, frames, rate)
    return Message(pointer, Author(kind))


def test_user_audio_through_the_audio_pipeline(renderer, tok, tmp_path):
    path = tmp_path / "clip.wav"
    frames = write_wav(path, 0.25, 16000)  # 4000 samples: 5 frames of 800
    clip = audio_message(str(path), frames, 16000)
    [example] = renderer.render_for_sft([clip, model(chat.Text("A tone."))])
    spans = [s.span for s in example.input_token_spans]
    dmel = next(s for s in spans if isinstance(s, chat.DmelTokenSpan))
    assert dmel.target_audio_token == tok.encode_special("audio") == 200023
    assert tuple(dmel.dmel.shape) == (5, 80) and dmel.dmel.dtype == torch.uint8
    assert int(dmel.dmel.max()) < 16
    assert shown(tok, example.input_token_spans).startswith(
        "[message_user][content_audio_input]<DmelTokenSpan 5>[audio_end][end_message]"
        "[message_model][content_text]A tone.[end_message]")
    weights = example.per_token_loss_weight_unshifted
    assert weights == [0.0] * 9 + [1.0] * (len(weights) - 9)

    # A data: URI of the same file gives the same features.
    uri = "data:audio/wav;base64," + base64.b64encode(path.read_bytes()).decode()
    spans, _ = renderer.render_for_completion([audio_message(uri, frames, 16000)])
    [from_uri] = [s.span for s in spans if isinstance(s.span, chat.DmelTokenSpan)]
    assert torch.equal(from_uri.dmel, dmel.dmel)


def test_audio_is_resampled_to_16k(renderer, tmp_path):
    path = tmp_path / "clip44.wav"
    frames = write_wav(path, 0.5, 44100)
    spans, _ = renderer.render_for_completion([audio_message(str(path), frames, 44100)])
    [dmel] = [s.span for s in spans if isinstance(s.span, chat.DmelTokenSpan)]
    assert tuple(dmel.dmel.shape) == (10, 80)  # 8000 samples at 16 kHz


def test_audio_refusals(renderer, tmp_path):
    path = tmp_path / "clip.wav"
    frames = write_wav(path, 0.1, 16000)
    for kind in (Kind.Model, Kind.Tool, Kind.System):
        with pytest.raises(ValueError, match="^Unsupported content type: AudioPointer only renders "
                                             "as user input audio in ossel-v0$"):
            renderer.render_for_completion([audio_message(str(path), frames, 16000, kind)])
    with pytest.raises(ValueError, match="has sample_rate 0; the pointer metadata is malformed"):
        renderer.render_for_completion([audio_message(str(path), frames, 0)])
    with pytest.raises(ValueError, match="^Media handler error: "):
        renderer.render_for_completion([audio_message(str(tmp_path / "missing.wav"), 1, 16000)])


def test_images_are_black_padded_patches(renderer, tok):
    picture = Message(chat.ImagePointer("cat.png", chat.ImageFormat.Png, 100, 50), Author(Kind.User))
    spans, _ = renderer.render_for_completion([picture])
    assert shown(tok, spans) == ("[message_user][content_image]<ImageAssetPointerTokenSpan 6>"
                                 "[end_message]")


def test_openai_turns_with_media_train_and_parse_back(renderer, tok, tmp_path):
    # OpenAI-shaped dicts with a data: URI image and WAV audio: one example trains exactly the
    # model turns (the media and every user, tool and system token weigh 0.0), and the last
    # turn's trained tokens, parsed as a sampled reply, give that turn back.
    png = io.BytesIO()
    Image.new("RGB", (64, 48), "skyblue").save(png, format="PNG")
    wav = tmp_path / "q.wav"
    write_wav(wav, 0.25, 16000)
    tools = [{"type": "function", "function": {"name": "get_weather", "description": "W",
              "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}]
    conversation = [
        {"role": "system", "content": "Be brief."},
        {"role": "tool_declare", "content": json.dumps(tools)},
        {"role": "user", "content": [
            {"type": "text", "text": "Weather here?"},
            {"type": "image_url", "image_url": {
                "url": "data:image/png;base64," + base64.b64encode(png.getvalue()).decode()}},
            {"type": "input_audio", "input_audio": {
                "data": base64.b64encode(wav.read_bytes()).decode(), "format": "wav"}}]},
        {"role": "assistant", "content": [{"type": "thinking", "thinking": "Need the tool."}],
         "tool_calls": [{"id": "call_1", "type": "function", "function": {
             "name": "get_weather", "arguments": '{"city": "Paris"}'}}]},
        {"role": "tool", "name": "get_weather", "tool_call_id": "call_1", "content": "18 C"},
        {"role": "assistant", "content": [{"type": "thinking", "thinking": "Got it."},
                                          {"type": "text", "text": "It is 18 C."}]},
    ]
    [example] = renderer.render_for_sft(chat.MessageList.from_oss_messages(conversation))
    weights = example.per_token_loss_weight_unshifted
    trained, at = [], 0
    for span in example.input_token_spans:
        inner = span.span
        count = (len(inner.int_tokens) if isinstance(inner, chat.EncodedTextTokenSpan)
                 else inner.num_tokens if hasattr(inner, "num_tokens") else len(inner.dmel))
        if isinstance(inner, chat.EncodedTextTokenSpan):
            trained += [t for t, w in zip(inner.int_tokens, weights[at:at + count]) if w]
        else:
            assert set(weights[at:at + count]) == {0.0}, inner
        at += count
    assert at == len(weights) and set(weights) == {0.0, 1.0}
    assert shown(tok, [chat.TokenSpan(chat.EncodedTextTokenSpan(trained))]) == (
        "[message_model][content_thinking]Need the tool.[end_message][message_model]"
        '[content_invoke_tool_json]{"name":"get_weather","args":{"city":"Paris"}}[end_message]'
        "[content_model_end_sampling][message_model][content_thinking]Got it.[end_message]"
        "[message_model][content_text]It is 18 C.[end_message][content_model_end_sampling]")
    prompt = chat.MessageList.from_oss_messages(conversation[:-1])
    _, parser = renderer.render_for_completion(prompt)
    last_turn = trained[trained.index(tok.encode_special("content_model_end_sampling")) + 1:]
    back = chat.MessageList(list(prompt) + parser.parse_tokens(last_turn)).to_oss_messages()
    assert back[-1] == conversation[-1]
