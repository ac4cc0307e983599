"""Model renderers: conversations to prompt and training token spans, and back."""

from ._reexport import export_classes

__all__ = export_classes(globals(), __name__)
