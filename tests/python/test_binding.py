"""The binding layer: class flags, argument matching, conversions, borrows, panics, threads.

The probe classes (`_ProbeBase`, subclassable and without constructor, and its final subclass
`_ThreadBoundProbe`) are thread-bound like the renderer and parser classes; `hold_shared` and
`hold_exclusive` call back into Python while holding a borrow of the receiver.
"""

import gc
import sys
import threading
import weakref

import pytest

import ossel_renderers
from ossel_renderers import _ossel_renderers as ext
from ossel_renderers.chat import ToolMetadata

PanicException = ossel_renderers.PanicException
ProbeBase = ext._ProbeBase
Probe = ext._ThreadBoundProbe


def make_instances():
    return [ToolMetadata("a", "b"), Probe("p")]


def run_in_thread(function):
    """Runs function on a new thread; returns what it returned or raised."""
    outcome = {}

    def target():
        try:
            outcome["value"] = function()
        except BaseException as error:  # noqa: BLE001 - the panic exception too
            outcome["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return outcome


# ------------------------------------------------------------------------- class objects


@pytest.mark.parametrize(
    "cls, module, signature, doc",
    [
        (ToolMetadata, "ossel_renderers.chat", "(name, value)",
         "One metadata entry of a structured tool call: a name and a text value."),
        (Probe, "ossel_renderers._ossel_renderers", "(label)", ""),
        (ProbeBase, "ossel_renderers._ossel_renderers", None,
         "Base of the binding-layer test probes."),
    ],
)
def test_class_names_docs_and_signatures(cls, module, signature, doc):
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc


def test_class_without_constructor_cannot_be_instantiated():
    with pytest.raises(TypeError):
        ProbeBase()

    class Derived(ProbeBase):  # subclassable
        pass

    assert issubclass(Probe, ProbeBase)
    with pytest.raises(TypeError):
        Derived()


@pytest.mark.parametrize("cls", [ToolMetadata, Probe])
def test_final_classes_refuse_subclassing(cls):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("instance", make_instances(), ids=type)
def test_no_weakrefs_and_no_instance_dict(instance):
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(instance)
    with pytest.raises(AttributeError):
        instance.undeclared = 1
    assert not hasattr(instance, "__dict__")


def test_request_after_import_returns_the_module_class():
    assert type(ToolMetadata.default()) is ToolMetadata
    assert type(ToolMetadata("a", "b").copy()) is ToolMetadata


# ------------------------------------------------------------------------- argument matching


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ToolMetadata("a"),
         "ToolMetadata.__new__() missing 1 required positional argument: 'value'"),
        (lambda: ToolMetadata(),
         "ToolMetadata.__new__() missing 2 required positional arguments: 'name' and 'value'"),
        (lambda: ToolMetadata(value="b"),
         "ToolMetadata.__new__() missing 1 required positional argument: 'name'"),
        (lambda: ToolMetadata("a", "b", "c"),
         "ToolMetadata.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: ToolMetadata("a", "b", name="c"),
         "ToolMetadata.__new__() got multiple values for argument 'name'"),
        (lambda: ToolMetadata("a", "b", colour="c"),
         "ToolMetadata.__new__() got an unexpected keyword argument 'colour'"),
        (lambda: ToolMetadata("a", "b").copy("x", "y", "z"),
         "ToolMetadata.copy() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: ToolMetadata("a", "b").copy(nme="x"),
         "ToolMetadata.copy() got an unexpected keyword argument 'nme'"),
        (lambda: Probe(),
         "_ThreadBoundProbe.__new__() missing 1 required positional argument: 'label'"),
        # The function is named after the declaring class, also on a subclass object.
        (lambda: Probe("p").hold_shared(),
         "_ProbeBase.hold_shared() missing 1 required positional argument: 'callback'"),
        (lambda: Probe("p").touch(1),
         "touch() takes no arguments (1 given)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value).endswith(message)


def test_unexpected_keyword_name_is_bounded_in_the_message():
    with pytest.raises(TypeError) as caught:
        ToolMetadata("a", "b", **{"k" * 10_000: 1})
    assert len(str(caught.value)) < 400


def test_arguments_by_keyword_in_any_order():
    assert ToolMetadata(value="b", name="a") == ToolMetadata("a", "b")
    assert Probe("p").hold_shared(callback=lambda: 7) == 7


def test_wrong_receiver_is_refused_by_the_descriptor():
    with pytest.raises(TypeError):
        ToolMetadata.copy(Probe("p"))
    with pytest.raises(TypeError):
        ProbeBase.touch(ToolMetadata("a", "b"))


# ------------------------------------------------------------------------------ conversions


@pytest.mark.parametrize(
    "value, message",
    [
        (None, "'None' is not an instance of 'str'"),
        (1, "'int' object is not an instance of 'str'"),
        (b"a", "'bytes' object is not an instance of 'str'"),
        (ToolMetadata("a", "b"), "'ToolMetadata' object is not an instance of 'str'"),
    ],
)
def test_conversion_errors_carry_the_parameter_note(value, message):
    with pytest.raises(TypeError) as caught:
        ToolMetadata("a", value)
    assert str(caught.value) == message
    if sys.version_info >= (3, 11):
        assert caught.value.__notes__ == ["while processing 'value'"]


def test_str_subclass_is_accepted_and_stored_as_plain_str():
    class Name(str):
        pass

    metadata = ToolMetadata(Name("a"), "b")
    assert type(metadata.name) is str
    assert metadata.name == "a"


def test_lone_surrogate_text_is_refused():
    with pytest.raises(UnicodeEncodeError):
        ToolMetadata("\ud800", "b")


# ---------------------------------------------------------------------------------- borrows


def test_exclusive_borrow_refuses_any_other_borrow():
    probe = Probe("p")
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.hold_exclusive(probe.touch)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.hold_exclusive(lambda: probe.label)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.hold_exclusive(lambda: probe.hold_exclusive(probe.touch))


def test_shared_borrows_nest_and_refuse_an_exclusive_one():
    probe = Probe("p")
    assert probe.hold_shared(lambda: probe.hold_shared(lambda: 5)) == 5
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.hold_shared(lambda: probe.hold_exclusive(probe.touch))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.hold_shared(lambda: setattr(probe, "label", "q"))
    assert probe.label == "p"


@pytest.mark.parametrize(
    "failing_call",
    [
        lambda probe: probe.hold_exclusive(lambda: 1 / 0),
        lambda probe: probe.hold_shared(lambda: 1 / 0),
        lambda probe: probe.fail("panic"),
        lambda probe: probe.fail("cpp"),
        lambda probe: probe.fail("status"),
    ],
)
def test_borrow_is_released_on_every_exit_path(failing_call):
    probe = Probe("p")
    with pytest.raises(BaseException):
        failing_call(probe)
    assert probe.hold_exclusive(lambda: "free") == "free"


# ------------------------------------------------------------------------- errors and panics


@pytest.mark.parametrize(
    "kind, exception, message",
    [
        ("panic", PanicException, "probe: broken invariant"),
        ("cpp", PanicException, "probe: C++ exception"),
        ("status", ValueError, "INVALID_ARGUMENT: probe: status"),
        # A raised Status takes its class from the canonical code.
        ("status:1", RuntimeError, "CANCELLED: probe: status:1"),
        ("status:2", RuntimeError, "UNKNOWN: probe: status:2"),
        ("status:4", TimeoutError, "DEADLINE_EXCEEDED: probe: status:4"),
        ("status:5", FileNotFoundError, "NOT_FOUND: probe: status:5"),
        ("status:6", FileExistsError, "ALREADY_EXISTS: probe: status:6"),
        ("status:7", PermissionError, "PERMISSION_DENIED: probe: status:7"),
        ("status:8", RuntimeError, "RESOURCE_EXHAUSTED: probe: status:8"),
        ("status:9", RuntimeError, "FAILED_PRECONDITION: probe: status:9"),
        ("status:10", RuntimeError, "ABORTED: probe: status:10"),
        ("status:11", ValueError, "OUT_OF_RANGE: probe: status:11"),
        ("status:12", NotImplementedError, "UNIMPLEMENTED: probe: status:12"),
        ("status:13", RuntimeError, "INTERNAL: probe: status:13"),
        ("status:14", ConnectionError, "UNAVAILABLE: probe: status:14"),
        ("status:15", RuntimeError, "DATA_LOSS: probe: status:15"),
        ("status:16", PermissionError, "UNAUTHENTICATED: probe: status:16"),
    ],
)
def test_body_failures_become_python_exceptions(kind, exception, message):
    with pytest.raises(exception) as caught:
        Probe("p").fail(kind)
    assert type(caught.value) is exception
    assert str(caught.value) == message


def test_panic_passes_through_except_exception():
    with pytest.raises(PanicException):
        try:
            Probe("p").fail("panic")
        except Exception:  # noqa: BLE001 - must not catch the panic
            pytest.fail("PanicException was caught as an Exception")


# ---------------------------------------------------------------------------------- threads


@pytest.mark.parametrize(
    "use",
    [
        lambda probe: probe.touch(),
        lambda probe: probe.label,
        lambda probe: setattr(probe, "label", "q"),
        lambda probe: probe.hold_shared(callback=lambda: None),
    ],
)
def test_thread_bound_object_refuses_another_thread(use):
    probe = Probe("p")
    outcome = run_in_thread(lambda: use(probe))
    error = outcome.get("error")
    assert type(error) is PanicException
    assert "is unsendable, but sent to another thread" in str(error)
    assert probe.label == "p"
    use(probe)  # and keeps working on its own thread


def test_unsendable_message_names_the_level_and_both_threads():
    probe = Probe("p")
    error = run_in_thread(probe.touch)["error"]
    text = str(error)
    assert "ossel_renderers.testing.ProbeBase is unsendable" in text
    assert str(threading.get_ident()) in text


def test_unbound_class_works_from_any_thread():
    metadata = ToolMetadata("a", "b")
    outcome = run_in_thread(lambda: (metadata.name, metadata.copy(value="c"), repr(metadata)))
    assert outcome["value"] == ("a", ToolMetadata("a", "c"), 'ToolMetadata { name: "a", value: "b" }')
    assert run_in_thread(lambda: ToolMetadata("x", "y"))["value"] == ToolMetadata("x", "y")


def test_free_on_another_thread_reports_each_level_and_leaks(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    holder = [Probe("p")]
    run_in_thread(holder.clear)
    gc.collect()
    messages = [str(report.exc_value) for report in reports]
    assert messages == [
        "ossel_renderers.testing.ThreadBoundProbe is unsendable, but is being dropped on another "
        "thread",
        "ossel_renderers.testing.ProbeBase is unsendable, but is being dropped on another thread",
    ]
    assert all(type(report.exc_value) is RuntimeError for report in reports)


def test_free_on_the_creating_thread_reports_nothing(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    probe = Probe("p")
    del probe
    gc.collect()
    assert reports == []
