"""The GLM part of the demo: a tool-using conversation rendered by GLM-5.3 for training and for
completion, and a sampled reply parsed back into messages."""

from demo_spans import decoded_with_weights
from ossel_renderers import chat
from ossel_renderers.renderers import Glm53


def show() -> None:
    Kind = chat.AuthorKind
    system, user, model_author, tool = (chat.Author(k) for k in (Kind.System, Kind.User,
                                                                   Kind.Model, Kind.Tool))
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
    [example] = model.render_for_sft(conversation)
    weights = example.per_token_loss_weight_unshifted
    trained = sum(1 for w in weights if w > 0)
    print("\nGlm53(), render_for_sft: one example for the whole conversation, "
          f"{len(weights)} tokens, {trained} trained; \u27e8w\u27e9 marks the loss weight")
    print(decoded_with_weights(model, example.input_token_spans, weights))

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
    print(f"\nparse_tokens of {len(sampled)} sampled ids:")
    for message in parser.parse_tokens(sampled):
        print(f"  {message!r}")
