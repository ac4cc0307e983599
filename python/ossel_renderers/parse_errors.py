"""The kinds of parse error a response parser reports, as the `kind` of its exception."""

from ._reexport import export_classes

__all__ = export_classes(globals(), __name__)
