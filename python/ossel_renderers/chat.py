"""Conversation values: messages, contents, tool calls, token spans and training examples."""

from ._reexport import export_classes

__all__ = export_classes(globals(), __name__)

# The iterator class of MessageList, which the extension does not register, under its own name
# for typed code (outside __all__).
MessageListIterator = type(iter(MessageList([])))  # noqa: F821 (bound by export_classes)
