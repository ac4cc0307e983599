"""A render error that echoes the content it refuses stays short when that content holds an inline
payload: an image or audio given as a data URI of megabytes is cut, not copied into the message."""

import pytest

from ossel_renderers import chat
from ossel_renderers.renderers import DeepSeekV3, DeepSeekV4, GptOss, Glm53, KimiK2

PAYLOAD = "data:image/png;base64," + "A" * 2_000_000


def image():
    return chat.ImagePointer(PAYLOAD, chat.ImageFormat.Png, 64, 64)


def audio():
    return chat.AudioPointer(PAYLOAD, chat.AudioFormat.Wav, 16_000, 16_000)


def message(content, kind):
    return chat.Message(content, chat.Author(kind))


USER, MODEL = chat.AuthorKind.User, chat.AuthorKind.Model


@pytest.mark.parametrize(
    "model, content, author",
    [
        (GptOss, image, MODEL),
        (KimiK2, audio, USER),
        (Glm53, image, MODEL),
        (DeepSeekV3, image, USER),
        (DeepSeekV4, image, USER),
    ],
    ids=["gpt-oss", "kimi-k2", "glm-5.3", "deepseek-v3", "deepseek-v4"],
)
def test_refused_media_is_echoed_cut(model, content, author):
    messages = [message(chat.Text("hi"), USER), message(content(), author)]
    with pytest.raises(ValueError) as refused:
        model().render_for_completion(messages)
    text = str(refused.value)
    assert "data:image/png;base64,AAAA" in text
    assert "..." in text
    assert len(text) < 2_000
