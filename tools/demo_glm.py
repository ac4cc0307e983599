"""The GLM part of the demo: a tool-using conversation rendered by GLM-5.3 for training and for
completion, and a sampled reply parsed back into messages."""

from demo_spans import authors, decoded_with_weights, print_parsed, print_training_examples
from ossel_renderers import chat
from ossel_renderers.renderers import Glm53


def show() -> None:
    system, user, model_author, tool = authors()
    weather = chat.ToolSpecJson("function", "get_weather", "Current weather of a city.",
                                {"required": ["city"], "type": "object",
                                 "properties": {"unit": {"enum": ["C", "F"]},
                                                "city": {"type": "string"}}})
    call = chat.StructuredToolCall("get_weather", [chat.ToolArg("city", '"Lisbon"'),
                                                   chat.ToolArg("unit", '"C"')])
    conversation = [
        chat.Message(chat.Text("You are a helpful travel assistant."), system),
        chat.Message(chat.ToolDeclareJson([weather]), system),
        chat.Message(chat.Text("Is it warm in Lisbon right now?"), user),
        chat.Message(chat.Thinking("Check the weather first."), model_author),
        chat.Message(chat.InvokeTool(call), model_author),
        chat.Message(chat.Text('{"temperature": 24, "sky": "clear"}'), tool),
        chat.Message(chat.Thinking("24 degrees and clear: warm."), model_author),
        chat.Message(chat.Text(" Yes: 24 °C and a clear sky. "), model_author),
    ]
    model = Glm53()
    print("\nGlm53(), render_for_sft: one example for the whole conversation; \u27e8w\u27e9 marks "
          "the loss weight of the tokens after it")
    print_training_examples(model, model.render_for_sft(conversation))

    prompt, parser = model.render_for_completion(conversation[:3])
    print("\nrender_for_completion of the first three messages:")
    print(decoded_with_weights(model, prompt))
    tokenizer = model.tokenizer
    special = tokenizer.encode_special
    sampled = (tokenizer.encode_ordinary("Look up Lisbon.") + [special("</think>")]
               + [special("<tool_call>")] + tokenizer.encode_ordinary("get_weather")
               + [special("<arg_key>")] + tokenizer.encode_ordinary("city")
               + [special("</arg_key>"), special("<arg_value>")]
               + tokenizer.encode_ordinary("Lisbon") + [special("</arg_value>")]
               + [special("</tool_call>"), special("observation")])
    print_parsed(parser, sampled)
