"""The parse-error kind classes of ossel_renderers.parse_errors and the kind conversion.

Kinds are made through the test-only module function `_parse_error_kind`, which builds a kind
value in C++ and converts it as a failing parser does.
"""

import copy
import pickle

import pytest

from ossel_renderers import _ossel_renderers, parse_errors as pe

kind = _ossel_renderers._parse_error_kind

STRUCTURE_TEXT = "stream ended before the message structure was complete"
CONTENT_TEXT = "stream ended before the message content was complete"

# (probe arguments, class, attributes, metric suffix, repr)
CASES = [
    (("MissingMessageHeader", 4294967295, "<x>"), pe.MissingMessageHeaderError,
     {"got_token": 4294967295, "got_debug": "<x>"},
     "structure_parse_error/missing_message_header",
     "MissingMessageHeaderError(got_token=4294967295, got_debug=<x>)"),
    (("UnterminatedStructure",), pe.UnterminatedStructureError, {"detail": STRUCTURE_TEXT},
     "structure_parse_error/unterminated_structure",
     f"UnterminatedStructureError(detail={STRUCTURE_TEXT})"),
    (("InternalState", "no header"), pe.InternalStateError, {"detail": "no header"},
     "structure_parse_error/internal_state_error", "InternalStateError(detail=no header)"),
    (("InvalidTokenInDuplexFrame", "clear", 7, "<|end|>"), pe.InvalidTokenInDuplexFrameError,
     {"entered_via": "clear", "got_token": 7, "got_debug": "<|end|>"},
     "structure_parse_error/invalid_token_in_duplex_frame",
     "InvalidTokenInDuplexFrameError(entered_via clear, got invalid token 7 (<|end|>). This "
     "typically means the model dropped <|message_model|> and output bare text followed by a "
     "message-level token.)"),
    (("DuplexFrameTooLong", "text", 2**40, 2**33), pe.DuplexFrameTooLongError,
     {"entered_via": "text", "accumulated_tokens": 2**40, "max_allowed": 2**33},
     "structure_parse_error/duplex_frame_too_long",
     f"DuplexFrameTooLongError(entered_via text, accumulated {2**40} tokens, max {2**33}). "
     "Duplex frame never completed with audio_end."),
    (("UnterminatedContent",), pe.UnterminatedContentError, {"detail": CONTENT_TEXT},
     "content_parse_error/unterminated_content", f"UnterminatedContentError(detail={CONTENT_TEXT})"),
    (("JsonSyntax", "expected value"), pe.JsonSyntaxError, {"detail": "expected value"},
     "content_parse_error/json_syntax", "JsonSyntaxError(detail=expected value)"),
    (("JsonIncomplete", "EOF"), pe.JsonIncompleteError, {"detail": "EOF"},
     "content_parse_error/json_incomplete", "JsonIncompleteError(detail=EOF)"),
    (("ToolSchemaMissingField", "name"), pe.ToolSchemaMissingFieldError, {"field": "name"},
     "content_parse_error/tool_schema_missing_field", "ToolSchemaMissingFieldError(field=name)"),
    (("ToolSchemaWrongType", "args", "object"), pe.ToolSchemaWrongTypeError,
     {"field": "args", "expected": "object"}, "content_parse_error/tool_schema_wrong_type",
     "ToolSchemaWrongTypeError(field=args, expected=object)"),
    (("ToolSchemaInvalidValue", "args.a", "duplicate argument name"),
     pe.ToolSchemaInvalidValueError, {"field": "args.a", "detail": "duplicate argument name"},
     "content_parse_error/tool_schema_invalid_value",
     "ToolSchemaInvalidValueError(field=args.a, detail=duplicate argument name)"),
    (("Utf8Content", "bad byte"), pe.Utf8ContentError, {"detail": "bad byte"},
     "content_parse_error/utf8_content", "Utf8ContentError(detail=bad byte)"),
    (("InvalidXml", "unclosed"), pe.InvalidXmlError, {"detail": "unclosed"},
     "content_parse_error/invalid_xml", "InvalidXmlError(detail=unclosed)"),
    (("UnknownContentType", "video"), pe.UnknownContentTypeError, {"tag": "video"},
     "content_parse_error/unknown_content_type", "UnknownContentTypeError(tag=video)"),
    (("UnknownSelfClosingTag", "br"), pe.UnknownSelfClosingTagError, {"tag": "br"},
     "content_parse_error/unknown_self_closing_tag", "UnknownSelfClosingTagError(tag=br)"),
    (("EmptyResponse",), pe.EmptyResponseError, {}, "empty_response_error",
     "EmptyResponseError()"),
    (("Other", "something else"), pe.OtherParseError, {"detail": "something else"},
     "other_parse_error", "OtherParseError(detail=something else)"),
]


@pytest.mark.parametrize("args, cls, attributes, suffix, text", CASES,
                         ids=[case[1].__name__ for case in CASES])
def test_kind_conversion(args, cls, attributes, suffix, text):
    error = kind(*args)
    assert type(error) is cls
    for name, value in attributes.items():
        assert getattr(error, name) == value
        assert type(getattr(error, name)) is type(value)
    assert error.metric_suffix == suffix
    assert repr(error) == str(error) == text
    # Instances never change and carry no other attributes.
    for name in list(attributes) + ["metric_suffix"]:
        with pytest.raises(AttributeError):
            setattr(error, name, getattr(error, name))
        with pytest.raises(AttributeError):
            delattr(error, name)
    with pytest.raises(AttributeError):
        error.other = 1


def test_hierarchy_and_flags():
    structure = [pe.MissingMessageHeaderError, pe.UnterminatedStructureError,
                 pe.InternalStateError, pe.InvalidTokenInDuplexFrameError,
                 pe.DuplexFrameTooLongError]
    content = [pe.UnterminatedContentError, pe.JsonSyntaxError, pe.JsonIncompleteError,
               pe.ToolSchemaMissingFieldError, pe.ToolSchemaWrongTypeError,
               pe.ToolSchemaInvalidValueError, pe.Utf8ContentError, pe.InvalidXmlError,
               pe.UnknownContentTypeError, pe.UnknownSelfClosingTagError]
    for cls in structure:
        assert cls.__bases__ == (pe.StructureParseError,)
    for cls in content:
        assert cls.__bases__ == (pe.ContentParseError,)
    for cls in (pe.StructureParseError, pe.ContentParseError, pe.EmptyResponseError,
                pe.OtherParseError):
        assert cls.__bases__ == (pe.ParseErrorKind,)
    assert pe.ParseErrorKind.__bases__ == (object,)
    json_error = kind("JsonSyntax", "x")
    assert isinstance(json_error, pe.ContentParseError) and isinstance(json_error, pe.ParseErrorKind)
    assert not isinstance(json_error, pe.StructureParseError)
    for cls in (pe.ParseErrorKind, pe.StructureParseError, pe.ContentParseError):
        type("Derived", (cls,), {})  # the three bases are subclassable
    for cls in structure + content + [pe.EmptyResponseError, pe.OtherParseError]:
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})
    for cls in [pe.ParseErrorKind, pe.StructureParseError, pe.ContentParseError] + structure \
            + content + [pe.EmptyResponseError, pe.OtherParseError]:
        assert cls.__module__ == "ossel_renderers.parse_errors"
        with pytest.raises(TypeError):
            cls()


def test_docstrings():
    assert pe.ParseErrorKind.__doc__ == "Base class for parse error kinds (empty marker)."
    assert pe.UnterminatedStructureError.__doc__ == (
        "Stream ended mid-message without <|end_message|>.\n"
        "This is a user-facing error indicating the model output was truncated.")
    assert pe.InvalidTokenInDuplexFrameError.__doc__ == (
        "Message-level token found inside duplex frame.\n"
        "This typically means a model dropped the <|message_model|> header and output\n"
        "bare text followed by a special token like <|content_model_end_sampling|>.")
    assert pe.OtherParseError.__doc__ == (
        "Parse error that doesn't fit framing or content categories.")
    for cls in (pe.UnterminatedContentError, pe.ToolSchemaInvalidValueError,
                pe.EmptyResponseError):
        assert cls.__doc__ is None
    assert pe.JsonSyntaxError.detail.__doc__ == "Detailed error message"
    assert pe.InternalStateError.detail.__doc__ == "Detail message"
    assert pe.OtherParseError.detail.__doc__ == "Detail message"
    entered_via = pe.DuplexFrameTooLongError.entered_via.__doc__
    assert entered_via == 'How duplex was entered: "clear", "break", or "text"'
    assert len(entered_via) == 51
    assert pe.DuplexFrameTooLongError.max_allowed.__doc__ == (
        "Maximum tokens allowed in a duplex frame")
    for attribute in (pe.StructureParseError.metric_suffix, pe.UnterminatedContentError.detail,
                      pe.ToolSchemaInvalidValueError.field, pe.ToolSchemaInvalidValueError.detail):
        assert attribute.__doc__ is None


def test_instances_compare_by_identity_and_cannot_be_copied():
    first, second = kind("JsonSyntax", "x"), kind("JsonSyntax", "x")
    assert first is not second and first != second and first == first
    assert hash(first) != hash(second) or first is not second
    for operation in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError):
            operation(first)


def test_probe_refuses_unknown_kinds():
    with pytest.raises(ValueError):
        kind("Nonsense", "x", "y")
