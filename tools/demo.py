"""The demo: what the library does so far, end to end from a fresh build."""

import pickle
import subprocess
import sys
import time
from pathlib import Path

import torch

import demo_deepseek
import demo_deepseek_v4

from ossel_renderers import _ossel_renderers, chat
from ossel_renderers.chat import ToolMetadata
from ossel_renderers.renderers import Nemotron3, Qwen3
from ossel_renderers.tokenizers import (
    DeepSeekV31Tokenizer,
    HarmonyTokenizer,
    KimiK25Tokenizer,
    Nemotron3Tokenizer,
    Qwen3Tokenizer,
)

ROOT = Path(__file__).resolve().parent.parent
TEXT = "Tokenizers turn text into ids: héllo, 世界, 12345!"


def show_tokenizers() -> None:
    print(f"Encoding {TEXT!r}:")
    for cls in (Qwen3Tokenizer, Nemotron3Tokenizer, KimiK25Tokenizer, DeepSeekV31Tokenizer,
                HarmonyTokenizer):
        started = time.perf_counter()
        tokenizer = cls()
        built_ms = (time.perf_counter() - started) * 1000
        ids = tokenizer.encode_ordinary(TEXT)
        assert tokenizer.decode(ids) == TEXT
        eos = tokenizer.eos_token
        print(f"  {cls.__name__:22} {len(ids):3} ids  eos {eos!r} = "
              f"{tokenizer.encode_special(eos)}  (built in {built_ms:.0f} ms)  {ids[:8]}...")


def show_data_class() -> None:
    meta = ToolMetadata("timeout", "30s")
    restored = pickle.loads(pickle.dumps(meta))
    print(f"\nA chat value and its pickle round trip: {restored!r} == original: {restored == meta}")


def show_canonical_json() -> int:
    print("\nA tool schema as it enters a prompt:")
    demo = ROOT / "build" / "tools" / "canonical_json_demo"
    return subprocess.run([str(demo)], check=False).returncode


def decoded_with_weights(model, spans, weights=None) -> str:
    """The decoded spans, special tokens in brackets, an image as <image: N tokens>; with weights,
    each run of tokens of one weight is prefixed by its weight."""
    tokenizer = model.tokenizer
    out, position, run_weight, run_ids = [], 0, None, []

    def flush():
        if run_ids:
            out.append(tokenizer.decode(run_ids))
            run_ids.clear()

    def mark(weight):
        nonlocal run_weight
        if weights is not None and weight != run_weight:
            flush()
            out.append(f"\u27e8{weight:g}\u27e9")
            run_weight = weight

    for token_span in spans:
        span = token_span.span
        if isinstance(span, chat.ImageAssetPointerTokenSpan):
            mark(0.0 if weights is None else weights[position])
            flush()
            out.append(f"<image: {span.num_tokens} tokens>")
            position += span.num_tokens
            continue
        for token in span.int_tokens:
            mark(None if weights is None else weights[position])
            if tokenizer.is_special_token(token):
                flush()
                out.append(f"[{tokenizer.decode_special(token)}]")
            else:
                run_ids.append(token)
            position += 1
    flush()
    return "".join(out)


def show_qwen() -> None:
    if not hasattr(chat, "Message"):
        print("\nQwen rendering needs the Message class, not built yet.")
        return
    Kind = chat.AuthorKind
    system, user, model_author, tool = (chat.Author(k) for k in (Kind.System, Kind.User,
                                                                   Kind.Model, Kind.Tool))
    weather = chat.ToolSpecJson("function", "get_weather", "Current weather of a city.",
                                {"type": "object", "properties": {"city": {"type": "string"}},
                                 "required": ["city"]})
    image = chat.ImagePointer("photos/street.jpg", chat.ImageFormat.Jpeg, 640, 480)
    call = chat.StructuredToolCall("get_weather", [chat.ToolArg("city", '"Lisbon"')])
    conversation = [
        chat.Message(chat.Text("You are a helpful travel assistant."), system),
        chat.Message(chat.ToolDeclareJson([weather]), system),
        chat.Message(image, user),
        chat.Message(chat.Text("Which city is this, and is it warm there now?"), user),
        chat.Message(chat.Thinking("The tram and the tiles look like Lisbon. Check the weather."),
                     model_author),
        chat.Message(chat.InvokeTool(call), model_author),
        chat.Message(chat.Text('{"city": "Lisbon", "temperature_c": 24, "sky": "clear"}'), tool),
        chat.Message(chat.Thinking("24 degrees and clear: warm."), model_author),
        chat.Message(chat.Text("This looks like Lisbon; it is 24 °C and clear there now."),
                     model_author),
    ]
    model = Qwen3(vision=True)
    print("\nQwen3(vision=True), render_for_sft: one example per model turn; "
          "\u27e8w\u27e9 marks the loss weight of the tokens after it")
    for number, example in enumerate(model.render_for_sft(conversation), 1):
        weights = example.per_token_loss_weight_unshifted
        trained = sum(1 for w in weights if w > 0)
        print(f"--- example {number}: {len(weights)} tokens, {trained} trained")
        print(decoded_with_weights(model, example.input_token_spans, weights))

    prompt, parser = model.render_for_completion(conversation[:4])
    print("\nrender_for_completion of the first four messages:")
    print(decoded_with_weights(model, prompt))
    tokenizer = model.tokenizer
    sampled = (tokenizer.encode_ordinary("A Lisbon street; check the weather.")
               + [tokenizer.encode_special("</think>")] + tokenizer.encode_ordinary("\n\n")
               + [tokenizer.encode_special("<tool_call>")]
               + tokenizer.encode_ordinary('\n{"name": "get_weather", "arguments": '
                                           '{"city": "Lisbon"}}\n')
               + [tokenizer.encode_special("</tool_call>"), tokenizer.encode_special("im_end")])
    print(f"\nparse_tokens of {len(sampled)} sampled ids:")
    for message in parser.parse_tokens(sampled):
        print(f"  {message!r}")

    nemotron = Nemotron3.low()
    spans, _ = nemotron.render_for_completion([chat.Message(chat.Text("Plan a day in Porto."),
                                                            user)])
    print("\nNemotron3.low(), render_for_completion:")
    print(decoded_with_weights(nemotron, spans))


def main() -> int:
    print(f"{_ossel_renderers.__doc__} (libtorch bound through torch {torch.__version__})\n")
    show_tokenizers()
    show_data_class()
    status = show_canonical_json()
    show_qwen()
    demo_deepseek.show()
    demo_deepseek_v4.show()
    return status


if __name__ == "__main__":
    sys.exit(main())
