"""Typed use of the package: mypy must accept every line (checked by `make test-typing`)."""

from __future__ import annotations

from ossel_renderers.chat import (
    Author,
    AuthorKind,
    EncodedTextTokenSpan,
    InvokeTool,
    Message,
    MessageChannel,
    MessageList,
    OpenAIMessage,
    PaddingTokenSpan,
    StructuredToolCall,
    Text,
    Thinking,
    TokenSpan,
    ToolArg,
    TrainingExample,
)
from ossel_renderers.renderer import Parser
from ossel_renderers.renderers import GptOss, Qwen3, Qwen38


def conversation() -> MessageList:
    user = Message(Text("What is the weather in Paris?"), Author(AuthorKind.User))
    call = InvokeTool(StructuredToolCall("get_weather", [ToolArg("city", '"Paris"')]))
    model = Message(call, Author(AuthorKind.Model), channel_enum=MessageChannel.Commentary)
    thinking = Message(Thinking("Look it up."), Author(AuthorKind.Model, None))
    messages = MessageList([user, thinking, model])
    messages.append_model_end_sampling()
    return messages


def render(messages: MessageList) -> tuple[list[TrainingExample], list[TokenSpan], Parser]:
    renderer = Qwen3(strip_thinking_from_history=False)
    examples = renderer.render_for_sft(messages)
    prompt, parser = Qwen3.disable_thinking().render_for_completion(list(messages)[:1])
    _ = Qwen38(reasoning_effort="low").stop()
    _ = GptOss.high(current_date="2026-01-01").tokenizer
    return examples, prompt, parser


def parse_reply(parser: Parser, reply: str) -> list[str]:
    renderer = Qwen3()
    ids: list[int] = renderer.tokenizer.encode_ordinary(reply)
    stop = renderer.stop()
    if isinstance(stop, list):
        ids += [token for token in stop if isinstance(token, int)]
    updates = parser.parse_tokens(ids)
    return [type(update).__name__ for update in updates]


def read_spans(examples: list[TrainingExample]) -> int:
    total = 0
    for example in examples:
        weights: list[float] = example.per_token_loss_weight_unshifted
        total += len(weights)
        for span in example.input_token_spans:
            inner = span.span
            if isinstance(inner, EncodedTextTokenSpan):
                ids: list[int] = inner.int_tokens
                total += len(ids) + inner.token_count()
            elif isinstance(inner, PaddingTokenSpan):
                total += inner.num_tokens
    return total


def read_messages(messages: MessageList) -> list[str]:
    texts = []
    for message in messages:
        content = message.content
        if isinstance(content, Text):
            texts.append(content.text)
        channel: str = message.channel
        texts.append(channel)
    return texts


def openai_round_trip(messages: MessageList) -> MessageList:
    dicts: list[dict[str, object]] = messages.to_oss_messages()
    openai = OpenAIMessage.from_oss_messages(dicts)
    first = OpenAIMessage(author=Author(AuthorKind.User), content=[Text("hi")])
    back = OpenAIMessage.to_oss_messages([first, *openai])
    flat: list[Message] = first.to_messages()
    _ = flat, first.to_oss_dict(), first.get("role"), "role" in first
    return MessageList.from_oss_messages(back)


def enums_and_copy() -> int:
    kind = AuthorKind.from_str("user")
    author = Author(kind).copy(name="weather", kind=...)
    span = PaddingTokenSpan(3).copy(num_tokens=...)
    same: TokenSpan = TokenSpan(span).copy()
    _ = same, author.name, kind.name
    return int(AuthorKind.Tool) + kind.value + len(span)
