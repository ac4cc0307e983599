"""The DeepSeek part of the demo: a tool-using conversation rendered for training and for
completion by DeepSeek R1 and V3.1, and a sampled reply parsed back."""

from demo_spans import authors, decoded_with_weights, print_parsed, print_training_examples
from ossel_renderers import chat
from ossel_renderers.renderers import DeepSeekR1, DeepSeekV31


def show() -> None:
    if not hasattr(chat, "Message"):
        print("\nDeepSeek rendering needs the Message class, not built yet.")
        return
    system, user, model_author, tool = authors()
    call = chat.StructuredToolCall("get_weather", [chat.ToolArg("city", '"Lisbon"')])
    conversation = [
        chat.Message(chat.Text("You are a helpful travel assistant."), system),
        chat.Message(chat.Text("Is it warm in Lisbon now?"), user),
        chat.Message(chat.Thinking("I should check the weather first."), model_author),
        chat.Message(chat.InvokeTool(call), model_author),
        chat.Message(chat.Text('{"temperature_c": 24, "sky": "clear"}'), tool),
        chat.Message(chat.Thinking("24 degrees and clear: warm."), model_author),
        chat.Message(chat.Text("Yes: 24 °C and clear in Lisbon right now."), model_author),
    ]
    for model in (DeepSeekR1(), DeepSeekV31.thinking()):
        name = type(model).__name__ + ("(thinking=True)" if model.__reduce__()[1] else "()")
        examples = model.render_for_sft(conversation)
        print(f"\n{name}, render_for_sft: {len(examples)} example(s); \u27e8w\u27e9 marks the "
              "loss weight of the tokens after it")
        print_training_examples(model, examples)

    model = DeepSeekV31.thinking()
    prompt, parser = model.render_for_completion(conversation[:2])
    print("\nDeepSeekV31.thinking(), render_for_completion of the first two messages:")
    print(decoded_with_weights(model, prompt))
    tokenizer = model.tokenizer
    special = tokenizer.encode_special
    sampled = (tokenizer.encode_ordinary("Check the weather.") + [special("</think>")]
               + [special("tool_calls_begin"), special("tool_call_begin")]
               + tokenizer.encode_ordinary("get_weather") + [special("tool_sep")]
               + tokenizer.encode_ordinary('{"city": "Lisbon"}')
               + [special("tool_call_end"), special("tool_calls_end"), special("end_of_sentence")])
    print_parsed(parser, sampled)
