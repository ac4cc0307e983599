"""Module registration: order and contents of __all__, the package re-exports, exceptions."""

import importlib
import importlib.util
import subprocess
import sys
import textwrap

import ossel_renderers
from ossel_renderers import _ossel_renderers

# Every name the module offers once all classes exist, in registration order.
FULL_REGISTRATION_ORDER = [
    "Text", "ImagePointer", "ModelEndSampling", "Thinking", "ThinkingEffort", "Author",
    "ToolArg", "ToolMetadata", "StructuredToolCall", "InvokeTool", "ToolError", "ToolSpecJson",
    "ToolDeclareJson", "Message", "MessageMetadata", "MessageMetadataProduct",
    "TrainingMetadata", "MessageList", "StreamingMessageHeader", "StreamingContent",
    "ParseUpdate", "AuthorKind", "MessageChannel", "OpenAIMessage", "AudioPointer",
    "EncodedTextTokenSpan", "PaddingTokenSpan", "DmelTokenSpan", "ImageAssetPointerTokenSpan",
    "TokenSpan", "TrainingExample", "ImageFormat", "AudioFormat", "ParseErrorKind",
    "StructureParseError", "MissingMessageHeaderError", "UnterminatedStructureError",
    "InternalStateError", "InvalidTokenInDuplexFrameError", "DuplexFrameTooLongError",
    "ContentParseError", "UnterminatedContentError", "JsonSyntaxError", "JsonIncompleteError",
    "ToolSchemaMissingFieldError", "ToolSchemaWrongTypeError", "ToolSchemaInvalidValueError",
    "Utf8ContentError", "InvalidXmlError", "UnknownContentTypeError",
    "UnknownSelfClosingTagError", "EmptyResponseError", "OtherParseError", "Tokenizer",
    "O200kBaseChatTokenizer", "Qwen3Tokenizer", "Qwen35Tokenizer", "Nemotron3Tokenizer",
    "HarmonyTokenizer", "GlmTokenizer", "DeepSeekV3Tokenizer", "DeepSeekR1Tokenizer",
    "DeepSeekV31Tokenizer", "DeepSeekV4Tokenizer", "DeepSeekV41Tokenizer",
    "KimiK2ThinkingTokenizer", "KimiK2BaseTokenizer", "KimiK2InstructTokenizer",
    "KimiK25Tokenizer", "KimiK26Tokenizer", "_ParserBase", "_RendererBase", "_DeepSeekParser",
    "DeepSeekV3", "DeepSeekR1", "DeepSeekV31", "DeepSeekV4", "DeepSeekV41", "_HarmonyParser",
    "GptOss", "_GlmParser", "Glm52", "Glm53", "Glm53Flash", "_KimiParser", "KimiK2", "KimiK25",
    "_Qwen3Parser", "Qwen3", "Qwen35", "Qwen38", "Nemotron3", "Renderer", "Parser",
    "ParseError", "_dmel_to_tensor_container_bytes",
]


def test_all_follows_the_registration_order():
    names = _ossel_renderers.__all__
    assert len(FULL_REGISTRATION_ORDER) == 96
    assert len(set(names)) == len(names)
    positions = [FULL_REGISTRATION_ORDER.index(name) for name in names]
    assert positions == sorted(positions)
    assert {"ToolMetadata", "ParseError"} <= set(names)
    for name in names:
        assert getattr(_ossel_renderers, name) is not None


def test_registered_classes_are_reexported_where_their_module_says():
    for name in _ossel_renderers.__all__:
        value = getattr(_ossel_renderers, name)
        if value.__module__ == "ossel_renderers._ossel_renderers":
            continue
        public = importlib.import_module(value.__module__)
        assert getattr(public, name) is value
        assert name in public.__all__


def test_v0_parse_error():
    error = _ossel_renderers.ParseError
    assert issubclass(error, ValueError)
    assert error.__module__ == "ossel_renderers.v0"
    assert error.__name__ == "ParseError"
    assert error.__doc__ is None
    assert ossel_renderers.v0.ParseError is error


def test_panic_exception_is_reachable_and_not_an_exception_subclass():
    panic = ossel_renderers.PanicException
    assert panic is _ossel_renderers.PanicException
    assert issubclass(panic, BaseException)
    assert not issubclass(panic, Exception)
    assert "PanicException" not in _ossel_renderers.__all__


def test_probes_stay_out_of_all():
    assert hasattr(_ossel_renderers, "_ThreadBoundProbe")
    assert not {"_ProbeBase", "_ThreadBoundProbe"} & set(_ossel_renderers.__all__)


def test_second_import_attaches_the_same_class_objects():
    spec = importlib.util.find_spec("ossel_renderers._ossel_renderers")
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh is not _ossel_renderers
    assert fresh.ToolMetadata is _ossel_renderers.ToolMetadata
    assert fresh.ParseError is _ossel_renderers.ParseError
    assert fresh.__all__ == _ossel_renderers.__all__


def test_failed_class_creation_fails_the_import_and_is_retried():
    # The probe base's class attribute refuses to be computed in this mode; creating the class
    # fails, so does the import, and a later import in the same process succeeds.
    code = """
        import os, sys
        os.environ["OSSEL_RENDERERS_TEST_PROBES"] = "fail-class-attribute"
        try:
            import ossel_renderers
        except RuntimeError as error:
            print(error)
            print(error.__cause__)
            print(type(error.__cause__.__cause__).__name__, error.__cause__.__cause__)
        else:
            raise SystemExit("imported despite the failing class attribute")
        os.environ["OSSEL_RENDERERS_TEST_PROBES"] = "1"
        import ossel_renderers
        print(ossel_renderers._ossel_renderers._ProbeBase.KIND)
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "An error occurred while initializing class _ProbeBase",
        "An error occurred while initializing `_ProbeBase.KIND`",
        "ValueError probe: class attribute refused",
        "probe",
    ]
