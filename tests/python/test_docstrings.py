"""Every public class of the package and every public method has a docstring beyond its text
signature, so that help() says what a call takes and returns. Classes are found by walking the
public modules, so classes added later are covered as they appear; the exceptions below are the
classes and methods whose documentation is fixed as empty."""

import inspect

import pytest

import ossel_renderers
from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import chat, parse_errors, renderers, tokenizers, v0

MODULES = (ossel_renderers, chat, parse_errors, renderers, tokenizers, v0)

# Fixed as documentation-free: the enumerations, three parse-error kinds, the OSSELv0 parser and
# parse error, and `is_special_token`, whose docstring is its text signature alone. Names that do
# not exist (yet) are simply never met.
WITHOUT_DOCSTRING = {
    "ossel_renderers.chat.AuthorKind",
    "ossel_renderers.chat.MessageChannel",
    "ossel_renderers.chat.ImageFormat",
    "ossel_renderers.chat.AudioFormat",
    "ossel_renderers.parse_errors.UnterminatedContentError",
    "ossel_renderers.parse_errors.ToolSchemaInvalidValueError",
    "ossel_renderers.parse_errors.EmptyResponseError",
    "ossel_renderers.v0.Parser",
    "ossel_renderers.v0.ParseError",
    "ossel_renderers.tokenizers.Tokenizer.is_special_token",
}


def public_classes():
    found = {}
    for module in MODULES:
        for name in getattr(module, "__all__", None) or dir(module):
            value = getattr(module, name, None)
            if not name.startswith("_") and inspect.isclass(value):
                found[f"{module.__name__}.{name}"] = value
    return found


CLASSES = public_classes()
# The private bases whose methods are public through the objects (parsers have only private
# classes): every registered class of the extension, public or not.
REGISTERED = [getattr(ext, name) for name in ext.__all__ if inspect.isclass(getattr(ext, name))]


def public_methods():
    found = {}
    for cls in [*CLASSES.values(), *REGISTERED]:
        for name in dir(cls):
            value = getattr(cls, name)
            if name.startswith("_") or not callable(value) or isinstance(value, cls):
                continue
            if inspect.isclass(value):
                continue
            # An inherited method is listed under the class that defines it.
            owner = next(base for base in cls.__mro__ if name in vars(base))
            if owner.__module__.startswith("ossel_renderers"):
                found.setdefault(f"{owner.__module__}.{owner.__qualname__}.{name}", value)
    return found


METHODS = public_methods()


def has_text(doc):
    return bool(doc and doc.strip())


def test_the_walk_finds_the_package():
    assert "ossel_renderers.renderers.Qwen3" in CLASSES
    assert "ossel_renderers._ossel_renderers._RendererBase.render_for_sft" in METHODS
    assert "ossel_renderers.chat.MessageList.from_oss_messages" in METHODS
    assert "ossel_renderers._ossel_renderers._ParserBase.parse_tokens" in METHODS


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_public_class_has_a_docstring(name):
    if name in WITHOUT_DOCSTRING:
        pytest.skip("documentation fixed as empty")
    assert has_text(CLASSES[name].__doc__), f"{name} has no docstring"


@pytest.mark.parametrize("name", sorted(METHODS))
def test_public_method_has_a_docstring(name):
    if name in WITHOUT_DOCSTRING:
        pytest.skip("documentation fixed as empty")
    assert has_text(METHODS[name].__doc__), f"{name} has no docstring"
