"""Lines the stubs must refuse: each line marked `# refused` must draw a mypy error, and no
other line may (checked by tests/python/test_stubs.py)."""

from ossel_renderers.chat import (
    Author,
    AuthorKind,
    Message,
    OpenAIMessage,
    PaddingTokenSpan,
    Text,
    TokenSpan,
)

message = Message(Text("hi"), Author(AuthorKind.User))

PaddingTokenSpan("3")  # refused: a str as a token count
Author(None)  # refused: None for a required field
message.channel = "analysis"  # refused: a read-only attribute
TokenSpan(PaddingTokenSpan(1)).copy(span=PaddingTokenSpan(2))  # refused: copy takes no arguments
OpenAIMessage(Author(AuthorKind.User), [Text("hi")])  # refused: keyword-only arguments
