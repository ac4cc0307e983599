"""The OSSELv0 multimodal format: its renderer, parser and parse error."""

from ._reexport import export_classes

__all__ = export_classes(globals(), __name__)
