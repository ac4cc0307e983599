"""The Qwen family in the demo: a conversation with an image, a tool call and reasoning rendered
for training with its loss weights, a completion prompt, sampled ids parsed back, and a Nemotron
prompt with its reasoning effort."""

from demo_spans import authors, decoded_with_weights, print_parsed, print_training_examples
from ossel_renderers import chat
from ossel_renderers.renderers import Nemotron3, Qwen3


def show_qwen() -> None:
    if not hasattr(chat, "Message"):
        print("\nQwen rendering needs the Message class, not built yet.")
        return
    system, user, model_author, tool = authors()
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
    print_training_examples(model, model.render_for_sft(conversation))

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
    print_parsed(parser, sampled)

    nemotron = Nemotron3.low()
    spans, _ = nemotron.render_for_completion([chat.Message(chat.Text("Plan a day in Porto."),
                                                            user)])
    print("\nNemotron3.low(), render_for_completion:")
    print(decoded_with_weights(nemotron, spans))
