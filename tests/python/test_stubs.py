"""The type stubs: the records' texts, the committed stubs against a fresh generation, the typed
usage sample at run time and the lines the stubs must refuse."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

from ossel_renderers import _ossel_renderers

ROOT = Path(__file__).resolve().parents[2]
TYPING = ROOT / "tests" / "typing"


@pytest.fixture(scope="module")
def records():
    data = _ossel_renderers._stub_records()
    classes = {(r["module"].rsplit(".", 1)[-1], r["name"]): r for r in data["classes"]}
    names = {tuple(r["identity"]): r["name"] for r in data["classes"] + data["enums"]}
    methods = {}
    for block in data["blocks"]:
        for method in block["methods"]:
            methods.setdefault((names[tuple(block["identity"])], method["name"]), method)
    return data, classes, methods


def parameters(method):
    return {
        p["name"]: (p["annotation"]["text"], p["default"][0] if p["default"] else None)
        for p in method["parameters"]
    }


def test_class_and_flag_records(records):
    data, classes, methods = records
    assert (len(data["classes"]), len(data["enums"]), len(data["blocks"])) == (47, 4, 63)
    assert sum(r["has_eq"] for r in data["classes"]) == 29
    assert [r["name"] for r in data["classes"] if r["subclassable"]] == ["_RendererBase"]
    chat = [r for r in data["classes"] if r["module"] == "ossel_renderers.chat"]
    assert {r["name"] for r in chat if not r["has_eq"]} == {"MessageListIterator", "OpenAIMessage"}
    assert not any(r["has_ord"] or r["has_hash"] or r["has_str"] for r in data["classes"])
    # Every block belongs to a recorded class or enumeration.
    identities = {tuple(r["identity"]) for r in data["classes"] + data["enums"]}
    assert all(tuple(b["identity"]) in identities for b in data["blocks"])
    # The base of the renderers names its module's last component.
    base = classes[("renderers", "Qwen3")]["bases"][0]
    assert base["text"] == "_ossel_renderers._RendererBase"
    assert base["imports"] == ["ossel_renderers._ossel_renderers"]


def test_annotation_texts(records):
    _, classes, methods = records
    getters = {g["name"]: g["annotation"] for g in classes[("chat", "StructuredToolCall")]["getters"]}
    setters = {s["name"]: s["annotation"] for s in classes[("chat", "StructuredToolCall")]["setters"]}
    assert getters["args"]["text"] == "builtins.list[chat.ToolArg]"
    assert set(getters["args"]["imports"]) == {"builtins", "ossel_renderers.chat"}
    assert setters["args"]["text"] == "typing.Sequence[chat.ToolArg]"
    assert set(setters["args"]["imports"]) == {"typing", "ossel_renderers.chat"}
    product = parameters(methods[("MessageMetadataProduct", "copy")])
    assert product["message_id"] == ("typing.Optional[builtins.int] | types.EllipsisType", "Ellipsis")
    content = {g["name"]: g["annotation"] for g in classes[("chat", "OpenAIMessage")]["getters"]}
    assert content["content"]["text"] == (
        "builtins.list[Text | AudioPointer | ImagePointer | ModelEndSampling | Thinking | "
        "ToolError | InvokeTool | ToolDeclareJson | ThinkingEffort]")
    assert set(content["content"]["imports"]) == {"builtins", "chat"}
    # Widths of ids, sizes and weights do not show.
    width = {g["name"]: g["annotation"]["text"] for g in classes[("chat", "ImagePointer")]["getters"]}
    assert width["width"] == "builtins.int"
    ids = {g["name"]: g["annotation"]["text"] for g in classes[("chat", "MessageMetadataProduct")]["getters"]}
    assert ids["message_id"] == "typing.Optional[builtins.int]"
    weights = {g["name"]: g["annotation"]["text"] for g in classes[("chat", "TrainingExample")]["getters"]}
    assert weights["per_token_loss_weight_unshifted"] == "builtins.list[builtins.float]"


def test_member_and_method_records(records):
    _, classes, methods = records
    message = classes[("chat", "Message")]
    assert ("Message", "copy") not in methods
    assert [g["name"] for g in message["getters"]] == [
        "author", "channel", "channel_enum", "message_metadata"]
    assert [s["name"] for s in message["setters"]] == ["author", "message_metadata"]
    invoke = classes[("chat", "InvokeTool")]
    writable = {s["name"] for s in invoke["setters"]}
    assert {"name", "args", "text"}.isdisjoint(writable) and "headerless" in writable
    assert parameters(methods[("ToolSpecJson", "__new__")])["parameters"] == ("dict", None)
    assert parameters(methods[("ToolSpecJson", "copy")])["parameters"] == (
        "builtins.str | types.EllipsisType", "Ellipsis")
    for name in ("TokenSpan", "ParseUpdate", "ModelEndSampling"):
        assert methods[(name, "copy")]["parameters"] == []
    keep = ("Text | Thinking | types.EllipsisType", "Ellipsis")
    assert parameters(methods[("StreamingContent", "__new__")])["content"] == keep
    assert parameters(methods[("StreamingContent", "copy")])["content"] == keep
    assert methods[("MessageListIterator", "__next__")]["returns"]["text"] == "chat.Message"
    assert methods[("_RendererBase", "render_for_completion")]["returns"]["text"] == (
        "tuple[list[chat.TokenSpan], renderer.Parser]")


@pytest.mark.parametrize(
    "cls, method, parameter, text",
    [
        ("StructuredToolCall", "__new__", "args", "[]"),
        ("StructuredToolCall", "__new__", "metadata", "[]"),
        ("Message", "__new__", "channel", "''"),
        ("Author", "__new__", "name", "None"),
        ("Author", "copy", "kind", "Ellipsis"),
        ("DeepSeekV4", "__new__", "reasoning_effort_profile", "'official'"),
        ("DeepSeekV4", "__new__", "thinking_mode", '"thinking"'),
        ("Qwen38", "__new__", "reasoning_effort", '"xhigh"'),
        ("Qwen38", "__new__", "strip_thinking_from_history", "False"),
        ("Qwen3", "__new__", "strip_thinking_from_history", "True"),
        ("Qwen35", "__new__", "strip_thinking_from_history", "True"),
        ("Nemotron3", "__new__", "strip_thinking_from_history", "True"),
        ("KimiK2", "__new__", "strip_thinking_from_history", "True"),
        ("KimiK25", "__new__", "strip_thinking_from_history", "True"),
        ("Glm53", "__new__", "reasoning_effort", '"max"'),
    ],
)
def test_default_texts(records, cls, method, parameter, text):
    _, _, methods = records
    assert parameters(methods[(cls, method)])[parameter][1] == text


def test_committed_stubs_match_the_records():
    result = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_stubs.py"), "--check"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_usage_sample_runs():
    spec = importlib.util.spec_from_file_location("usage_sample", TYPING / "usage_sample.py")
    sample = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(sample)
    messages = sample.conversation()
    examples, prompt, parser = sample.render(messages)
    assert examples and prompt and parser is not None
    assert sample.parse_reply(parser, "It is sunny.") is not None
    assert sample.read_spans(examples) > 0
    assert sample.read_messages(messages)
    assert len(sample.openai_round_trip(messages)) > 0
    assert sample.enums_and_copy() > 0


def test_refused_lines_are_refused():
    pytest.importorskip("mypy")
    sample = TYPING / "refused_sample.py"
    result = subprocess.run([sys.executable, "-m", "mypy", str(sample)], capture_output=True,
                            text=True, cwd=ROOT)
    refused = {int(m) for m in re.findall(r"refused_sample\.py:(\d+): error", result.stdout)}
    marked = {n for n, line in enumerate(sample.read_text().splitlines(), 1) if "  # refused:" in line}
    assert marked and refused == marked, result.stdout


@pytest.mark.parametrize(
    "kind, text",
    [("fails", "..."), ("opaque", "..."), ("nan", "float('nan')"), ("ellipsis", "Ellipsis"),
     ("slice", "slice(None, None, None)")],
)
def test_default_text_never_raises(kind, text):
    probes = subprocess.run(
        [sys.executable, "-c",
         "from ossel_renderers import _ossel_renderers as m; "
         f"print(m._ProbeBase.stub_default_text({kind!r}))"],
        capture_output=True, text=True, env={**__import__("os").environ,
                                             "OSSEL_RENDERERS_TEST_PROBES": "1"})
    assert probes.returncode == 0, probes.stderr
    assert probes.stdout.strip() == text
