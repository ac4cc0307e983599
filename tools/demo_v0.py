"""The OSSELv0 part of the demo: a conversation with an image and a short generated audio clip,
rendered for fine-tuning, a completion prompt with a thinking effort, and a sampled reply parsed
back."""

import tempfile
import wave
from pathlib import Path

import numpy as np

from demo_spans import decoded_with_weights, print_parsed, print_training_examples
from ossel_renderers import chat, tokenizers
from ossel_renderers.v0 import Renderer


def write_tone(path: Path, seconds: float = 0.4, rate: int = 16000) -> int:
    """A 440 Hz tone as 16-bit mono WAV; returns its sample count."""
    t = np.arange(int(seconds * rate)) / rate
    samples = (0.3 * np.sin(2 * np.pi * 440 * t) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(samples.tobytes())
    return samples.size


def show() -> None:
    if not hasattr(chat, "Message"):
        print("\nOSSELv0 rendering needs the Message class, not built yet.")
        return
    Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind
    tokenizer = tokenizers.O200kBaseChatTokenizer()
    model = Renderer(tokenizer)
    with tempfile.TemporaryDirectory() as folder:
        clip = Path(folder) / "question.wav"
        samples = write_tone(clip)
        weather = chat.ToolSpecJson("function", "get_weather", "Current weather of a city.",
                                    {"type": "object",
                                     "properties": {"city": {"type": "string"}},
                                     "required": ["city"]})
        call = chat.StructuredToolCall("get_weather", [chat.ToolArg("city", '"Lisbon"')])
        conversation = [
            Message(chat.Text("You are a helpful travel assistant."), Author(Kind.System)),
            Message(chat.ToolDeclareJson([weather]), Author(Kind.System)),
            Message(chat.ImagePointer("photos/street.jpg", chat.ImageFormat.Jpeg, 200, 120),
                    Author(Kind.User, "Ann")),
            Message(chat.AudioPointer(str(clip), chat.AudioFormat.Wav, samples, 16000),
                    Author(Kind.User, "Ann")),
            Message(chat.Thinking("A Lisbon street; the question asks about the weather."),
                    Author(Kind.Model)),
            Message(chat.InvokeTool(call), Author(Kind.Model)),
            Message(chat.Text('{"temperature_c": 24, "sky": "clear"}'),
                    Author(Kind.Tool, "get_weather")),
            Message(chat.Text("That is Lisbon; it is 24 °C and clear there now."),
                    Author(Kind.Model)),
            Message(chat.ModelEndSampling(), Author(Kind.Model)),
        ]
        print("\nOSSELv0 Renderer(O200kBaseChatTokenizer()), render_for_sft: one example, every "
              "model turn trained; \u27e8w\u27e9 marks the loss weight of the tokens after it")
        print_training_examples(model, model.render_for_sft(conversation))

        prompt, parser = model.render_for_completion_with_effort(conversation[:4], 0.25)
        print("\nrender_for_completion_with_effort(first four messages, 0.25):")
        print(decoded_with_weights(model, prompt))

    special = tokenizer.encode_special
    sampled = ([special("message_model"), special("content_thinking")]
               + tokenizer.encode_ordinary("Check the weather first.")
               + [special("end_message"), special("content_invoke_tool_json")]
               + tokenizer.encode_ordinary('{"name":"get_weather","args":{"city":"Lisbon"}}')
               + [special("end_message"), special("content_model_end_sampling")])
    print_parsed(parser, sampled)
