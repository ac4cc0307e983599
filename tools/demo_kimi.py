"""The Kimi part of the demo: a KimiK25 conversation with an image and a tool call rendered for
training and for completion, and a sampled reply with a tool call parsed back."""

from demo_spans import authors, decoded_with_weights, print_parsed, print_training_examples
from ossel_renderers import chat
from ossel_renderers.renderers import KimiK25


def show() -> None:
    Kind = chat.AuthorKind
    system, user, model_author, _ = authors()
    weather = chat.ToolSpecJson("function", "get_weather", "Current weather of a city.",
                                {"type": "object", "properties": {"city": {"type": "string"}},
                                 "required": ["city"]})
    image = chat.ImagePointer("photos/street.jpg", chat.ImageFormat.Jpeg, 640, 480)
    call = chat.StructuredToolCall("get_weather", [chat.ToolArg("city", '"Lisbon"')],
                                   tool_call_id="functions.get_weather:0")
    conversation = [
        chat.Message(chat.ToolDeclareJson([weather]), system),
        chat.Message(image, user),
        chat.Message(chat.Text("Which city is this, and is it warm there now?"), user),
        chat.Message(chat.Thinking("The tram and the tiles look like Lisbon. Check the weather."),
                     model_author),
        chat.Message(chat.InvokeTool(call), model_author),
        chat.Message(chat.Text('{"city": "Lisbon", "temperature_c": 24, "sky": "clear"}'),
                     chat.Author(Kind.Tool, "get_weather"),
                     message_metadata=chat.MessageMetadata(
                         tool_call_id="functions.get_weather:0")),
        chat.Message(chat.Thinking("24 degrees and clear: warm."), model_author),
        chat.Message(chat.Text("This looks like Lisbon; it is 24 °C and clear there now."),
                     model_author),
    ]
    model = KimiK25()
    print("\nKimiK25(), render_for_sft: every run of model messages trained, the examples "
          "merged; \u27e8w\u27e9 marks the loss weight of the tokens after it")
    print_training_examples(model, model.render_for_sft(conversation))

    prompt, parser = model.render_for_completion(conversation[:3])
    print("\nrender_for_completion of the first three messages:")
    print(decoded_with_weights(model, prompt))
    tokenizer = model.tokenizer

    def special(name):
        return [tokenizer.encode_special(name)]

    sampled = (tokenizer.encode_ordinary("A Lisbon street; check the weather.")
               + special("</think>") + tokenizer.encode_ordinary("Let me look that up.")
               + special("tool_calls_section_begin") + special("tool_call_begin")
               + tokenizer.encode_ordinary("functions.get_weather:0")
               + special("tool_call_argument_begin")
               + tokenizer.encode_ordinary('{"city": "Lisbon"}')
               + special("tool_call_end") + special("tool_calls_section_end") + special("im_end"))
    print_parsed(parser, sampled, " (the tool's name comes from the call id)")
