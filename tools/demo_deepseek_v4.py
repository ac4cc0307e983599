"""DeepSeek V4.1 in the demo: a tool-using conversation rendered for training with its loss
weights, a completion prompt, and a sampled reply (an almost-right DSML call) parsed back."""

from demo_spans import authors, decoded_with_weights, print_parsed, print_training_examples
from ossel_renderers import chat
from ossel_renderers.renderers import DeepSeekV41


def show() -> None:
    system, user, model_author, tool = authors()
    weather = chat.ToolSpecJson("function", "get_weather", "Current weather of a city.",
                                {"type": "object", "properties": {"city": {"type": "string"},
                                                                  "days": {"type": "integer"}},
                                 "required": ["city"]})
    call = chat.StructuredToolCall("get_weather", [chat.ToolArg("city", '"Lisbon"'),
                                                   chat.ToolArg("days", "2")])
    conversation = [
        chat.Message(chat.Text("You are a helpful travel assistant."), system),
        chat.Message(chat.ToolDeclareJson([weather]), system),
        chat.Message(chat.Text("Will it be warm in Lisbon this weekend?"), user),
        chat.Message(chat.Thinking("Ask the weather tool for two days."), model_author),
        chat.Message(chat.InvokeTool(call), model_author),
        chat.Message(chat.Text('{"saturday_c": 24, "sunday_c": 22}'), tool),
        chat.Message(chat.Thinking("24 and 22 degrees: warm."), model_author),
        chat.Message(chat.Text("Yes: about 24 °C on Saturday and 22 °C on Sunday."),
                     model_author),
    ]
    model = DeepSeekV41("max")
    print("\nDeepSeekV41(\"max\"), render_for_sft: \u27e8w\u27e9 marks the loss weight of the "
          "tokens after it")
    print_training_examples(model, model.render_for_sft(conversation))

    prompt, parser = model.render_for_completion(conversation[:3])
    print("\nrender_for_completion of the first three messages (the tools block elided):")
    text = decoded_with_weights(model, prompt)
    start, end = text.find("## Tools"), text.find("[User]")
    print(text[:start] + "[... tools block ...]" + text[end:])
    tokenizer = model.tokenizer
    # The model forgot the prefix token on the inner tags: the strict parse fails, the repair
    # salvages the call and types "days" by the declared schema.
    sampled = (tokenizer.encode_ordinary("Two days of forecast are needed.")
               + [tokenizer.encode_special("</think>")]
               + tokenizer.encode_ordinary("\n\n<｜DSML｜ calls>\n<invoke name=\"get_weather\">"
                                           "<parameter name=\"city\">Lisbon</parameter>"
                                           "<parameter name=\"days\">2</parameter></invoke>")
               + [tokenizer.encode_special("end_of_sentence")])
    print_parsed(parser, sampled, " (a call without its DSML tokens)")
