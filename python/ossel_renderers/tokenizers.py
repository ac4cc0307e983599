"""The model tokenizers: text to token ids and back, with their special tokens."""

from ._reexport import export_classes

__all__ = export_classes(globals(), __name__)
