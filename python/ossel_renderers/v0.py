"""The OSSELv0 multimodal format: its renderer, parser and parse error."""

from ._reexport import export_classes
from .tokenizers import O200kBaseChatTokenizer as _O200kBaseChatTokenizer

__all__ = export_classes(globals(), __name__)


def _restore_renderer():
    """Rebuilds a pickled `Renderer`: an OSSELv0 renderer over a new `O200kBaseChatTokenizer`.

    A pickle does not carry the renderer's tokenizer; the OSSELv0 format is the o200k chat
    vocabulary's, so that is the tokenizer it is restored with.
    """
    return Renderer(_O200kBaseChatTokenizer())  # noqa: F821 (bound by export_classes)
