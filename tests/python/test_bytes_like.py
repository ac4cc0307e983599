"""BytesLike: bytes shared without copying, or copied once from other buffers."""

import array
import ctypes

import pytest

from ossel_renderers import _ossel_renderers

BytesLike = _ossel_renderers._BytesLike  # not registered; the test probes expose the class


def _address(view):
    # The address of a read-only buffer: ctypes needs a writable one, so go through the
    # buffer-info of a Py_buffer filled by the interpreter.
    class PyBuffer(ctypes.Structure):
        _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object),
                    ("len", ctypes.c_ssize_t), ("itemsize", ctypes.c_ssize_t),
                    ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                    ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p),
                    ("strides", ctypes.c_void_p), ("suboffsets", ctypes.c_void_p),
                    ("internal", ctypes.c_void_p)]

    info = PyBuffer()
    ctypes.pythonapi.PyObject_GetBuffer(ctypes.py_object(view.obj), ctypes.byref(info), 0)
    try:
        return info.buf
    finally:
        ctypes.pythonapi.PyBuffer_Release(ctypes.byref(info))


def test_bytes_are_shared_not_copied():
    source = b"shared payload"
    value = BytesLike(source)
    buffer = value.to_bytes()
    assert _address(memoryview(buffer)) == _address(memoryview(source))
    assert bytes(buffer) == source
    assert not isinstance(buffer, bytes)
    assert memoryview(buffer).readonly
    with pytest.raises((TypeError, BufferError)):
        ctypes.c_char.from_buffer(buffer)  # a writable view is refused


@pytest.mark.parametrize(
    "make",
    [lambda data: bytearray(data), lambda data: memoryview(bytearray(data)),
     lambda data: array.array("B", data), lambda data: type("Sub", (bytes,), {})(data)],
)
def test_other_buffers_are_copied_once(make):
    source = make(b"abc")
    value = BytesLike.from_bytes(source)
    if isinstance(source, bytearray):
        source[0] = ord("z")
    assert bytes(value.to_bytes()) == b"abc"
    assert value == BytesLike(b"abc")


def test_equality_by_content():
    assert BytesLike(b"") == BytesLike(bytearray())
    assert BytesLike(b"ab") != BytesLike(b"abc")
    assert BytesLike(b"ab") != BytesLike(b"ac")
    assert BytesLike(b"ab") != b"ab"
    with pytest.raises(TypeError):
        hash(BytesLike(b"a"))
    with pytest.raises(TypeError):
        BytesLike(b"a") < BytesLike(b"b")  # noqa: B015


@pytest.mark.parametrize(
    "value, error, text",
    [
        ("text", TypeError, None),
        (5, TypeError, None),
        (memoryview(b"abcdef")[::2], ValueError, "Buffer is not C contiguous"),
        (array.array("i", [1, 2]), BufferError, None),
        (array.array("b", [1, 2]), BufferError, None),
    ],
)
def test_refusals(value, error, text):
    with pytest.raises(error) as caught:
        BytesLike(value)
    if text is not None:
        assert str(caught.value) == text


def test_class_definition():
    assert BytesLike.__module__ == "ossel_renderers.chat"
    assert BytesLike.__text_signature__ == "(value)"
    assert BytesLike.from_bytes.__doc__ == (
        "Creates a BytesLike from bytes using zero-copy buffer sharing.")
    assert BytesLike.to_bytes.__text_signature__ == "($self)"
    assert not hasattr(_ossel_renderers, "BytesLike")
    assert "BytesLike" not in _ossel_renderers.__all__
    with pytest.raises(TypeError):
        type("Sub", (BytesLike,), {})
    with pytest.raises(TypeError):
        BytesLike()


def test_buffer_outlives_the_bytes_like():
    buffer = BytesLike(b"kept" * 10).to_bytes()
    assert bytes(buffer) == b"kept" * 10
