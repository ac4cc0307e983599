"""Conversation values: messages, contents, tool calls, token spans and training examples."""

from ._reexport import export_classes

__all__ = export_classes(globals(), __name__)
