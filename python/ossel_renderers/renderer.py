"""The renderer protocol's names: `Parser`, the base of every parser a renderer returns."""

from ._ossel_renderers import _ParserBase as Parser

__all__ = ["Parser"]
