"""The GPT-OSS Harmony part of the demo: a conversation with a tool call rendered for training and
for completion, and a sampled reply parsed back."""

from demo_spans import authors, decoded_with_weights, print_parsed, print_training_examples
from ossel_renderers import chat
from ossel_renderers.renderers import GptOss


def show() -> None:
    if not hasattr(chat, "Message"):
        print("\nHarmony rendering needs the Message class, not built yet.")
        return
    system, user, model_author, tool = authors()
    weather = chat.ToolSpecJson("function", "get_weather", "Current weather of a city.",
                                {"type": "object",
                                 "properties": {"city": {"type": "string"},
                                                "unit": {"type": "string",
                                                         "enum": ["celsius", "fahrenheit"],
                                                         "default": "celsius"}},
                                 "required": ["city"]})
    call = chat.StructuredToolCall("get_weather", [chat.ToolArg("city", '"Lisbon"')])
    conversation = [
        chat.Message(chat.Text("You are a helpful travel assistant."), system),
        chat.Message(chat.ToolDeclareJson([weather]), system),
        chat.Message(chat.Text("Is it warm in Lisbon now?"), user),
        chat.Message(chat.Thinking("Check the weather first."), model_author),
        chat.Message(chat.InvokeTool(call), model_author),
        chat.Message(chat.Text('{"temperature_c": 24, "sky": "clear"}'), tool),
        chat.Message(chat.Thinking("24 degrees and clear: warm."), model_author),
        chat.Message(chat.Text("Yes: it is 24 °C and clear in Lisbon."), model_author),
    ]
    model = GptOss.medium(current_date="2026-12-10")
    print("\nGptOss.medium(), render_for_sft: one action per run of model messages, merged where "
          "one continues another; \u27e8w\u27e9 marks the loss weight of the tokens after it")
    print_training_examples(model, model.render_for_sft(conversation))

    prompt, parser = model.render_for_completion(conversation[:3])
    print("\nrender_for_completion of the first three messages:")
    print(decoded_with_weights(model, prompt))
    tokenizer = model.tokenizer
    special = tokenizer.encode_special
    sampled = ([special("channel")] + tokenizer.encode_ordinary("analysis")
               + [special("message")] + tokenizer.encode_ordinary("Look up Lisbon.")
               + [special("end"), special("start")]
               + tokenizer.encode_ordinary("assistant to=functions.get_weather")
               + [special("channel")] + tokenizer.encode_ordinary("commentary json")
               + [special("message")] + tokenizer.encode_ordinary('{"city": "Lisbon"}')
               + [special("call")])
    print_parsed(parser, sampled)
