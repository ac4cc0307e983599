"""Dmel tensors across the Python boundary: conversion in and out of DmelTokenSpan, pickling as
tensor container bytes, and the module function _dmel_to_tensor_container_bytes."""

import pickle
import struct

import numpy as np
import pytest
import torch

from ossel_renderers._ossel_renderers import DmelTokenSpan, _dmel_to_tensor_container_bytes

INTEGER_ONLY = ("abi3 CPU tensor interop supports only integer dtypes (uint8/int8/int32/int64); "
                "dmel is always integer; got ")


def full_form(code, shape, data):
    out = bytes([code, len(shape)]) + bytes(shape)
    return out + data


@pytest.mark.parametrize("value, dtype", [
    (np.arange(12, dtype=np.uint8).reshape(3, 4), torch.uint8),
    (np.arange(-6, 6, dtype=np.int8).reshape(3, 4), torch.int8),
    (torch.arange(12, dtype=torch.int32).reshape(3, 4), torch.int32),
    (torch.arange(12, dtype=torch.int64).reshape(3, 4), torch.int64),
    (torch.arange(12, dtype=torch.int64).reshape(4, 3).t(), torch.int64),  # not contiguous
    (torch.arange(6, dtype=torch.int64).reshape(2, 3).requires_grad_(False), torch.int64),
], ids=["numpy-uint8", "numpy-int8", "torch-int32", "torch-int64", "transposed", "plain"])
def test_tensors_convert_in_and_out_as_copies(value, dtype):
    span = DmelTokenSpan(value, 7)
    expected = torch.as_tensor(value).contiguous()
    out = span.dmel
    assert out.dtype == dtype and out.shape == expected.shape
    assert torch.equal(out, expected)
    assert len(span) == expected.shape[0]
    # The span holds its own copy: changing the source or the result changes nothing inside.
    out.fill_(0)
    assert torch.equal(span.dmel, expected)
    # Pickling writes container bytes and reads them back to an equal span; int8 has no
    # container code.
    if dtype == torch.int8:
        with pytest.raises(ValueError) as caught:
            pickle.dumps(span)
        assert "failed to serialize tensor: INVALID_ARGUMENT: Unsupported dtype kind: Int8" in str(
            caught.value)
    else:
        assert pickle.loads(pickle.dumps(span)) == span


def test_equal_spans_and_kinds():
    a = DmelTokenSpan(torch.arange(6, dtype=torch.int64).reshape(2, 3), 1)
    assert a == DmelTokenSpan(np.arange(6, dtype=np.int64).reshape(2, 3), 1)
    assert a != DmelTokenSpan(np.arange(6, dtype=np.uint8).reshape(2, 3), 1)
    assert a != DmelTokenSpan(torch.arange(6, dtype=torch.int64).reshape(3, 2), 1)


def test_refusals_when_converting_in():
    with pytest.raises(TypeError) as caught:
        DmelTokenSpan([1, 2, 3], 1)
    assert str(caught.value) == "expected a torch.Tensor or numpy.ndarray, got <class 'list'>"
    with pytest.raises(TypeError) as caught:
        DmelTokenSpan(torch.zeros(2, 3), 1)
    assert str(caught.value) == INTEGER_ONLY + "float32"
    with pytest.raises(TypeError) as caught:
        DmelTokenSpan(np.zeros(3, dtype=np.float64), 1)
    assert str(caught.value) == INTEGER_ONLY + "float64"


def test_the_array_probe_passes_interruptions_through():
    class Claiming:
        def __init__(self, error):
            self.error = error

        @property
        def __class__(self):
            raise self.error

    with pytest.raises(TypeError, match="expected a torch.Tensor or numpy.ndarray"):
        DmelTokenSpan(Claiming(RuntimeError("no")), 1)
    with pytest.raises(KeyboardInterrupt):
        DmelTokenSpan(Claiming(KeyboardInterrupt()), 1)


def test_gradient_tensors_are_detached():
    t = torch.arange(4, dtype=torch.float32, requires_grad=True)
    as_int = (t * 2).to(torch.int64)  # integer tensors cannot require grad; a view of one can
    assert torch.equal(DmelTokenSpan(as_int, 1).dmel, torch.tensor([0, 2, 4, 6]))


class DuckTensor:
    """Looks like a tensor to attribute lookups but is not one: its data pointer must not be
    read."""

    def detach(self):
        return self

    def cpu(self):
        return self

    def contiguous(self):
        return self

    dtype = torch.int64
    shape = (4,)

    def numel(self):
        return 4

    def element_size(self):
        return 8

    def data_ptr(self):
        return 8


class LyingTensor(torch.Tensor):
    def element_size(self):
        return 1


def test_objects_that_are_not_what_they_claim():
    with pytest.raises(TypeError) as caught:
        DmelTokenSpan(DuckTensor(), 1)
    assert str(caught.value).endswith("DuckTensor'>")
    liar = torch.arange(4, dtype=torch.int64).as_subclass(LyingTensor)
    with pytest.raises(ValueError) as caught:
        _dmel_to_tensor_container_bytes(liar)
    assert str(caught.value) == (
        "tensor reports 4 elements of 1 bytes for shape [4] of Int64 "
        "(expected 4 elements of 8 bytes)")


def test_empty_tensors_and_refused_kinds_out():
    span = DmelTokenSpan(np.zeros((0, 80), dtype=np.uint8), 1)
    assert span.dmel.shape == (0, 80) and span.dmel.dtype == torch.uint8 and len(span) == 0
    # The default span's tensor is a float scalar, which cannot go out.
    with pytest.raises(TypeError) as caught:
        DmelTokenSpan.default().dmel
    assert str(caught.value) == INTEGER_ONLY + "Float"
    # An int16 tensor read from pickle bytes cannot go out either.
    template = DmelTokenSpan(np.arange(6, dtype=np.uint8).reshape(2, 3), 9)
    fn, (data,) = template.__reduce__()
    uint8_bytes = full_form(4, [2, 3], bytes(range(6)))
    int16_bytes = full_form(7, [1, 3], struct.pack("<3h", 1, -2, 3))
    assert len(uint8_bytes) == len(int16_bytes) and uint8_bytes in data
    restored = fn(data.replace(uint8_bytes, int16_bytes))
    assert len(restored) == 1
    with pytest.raises(TypeError) as caught:
        restored.dmel
    assert str(caught.value) == INTEGER_ONLY + "Int16"
    # Container bytes that do not read fail the unpickling with the reader's text.
    with pytest.raises(ValueError) as caught:
        fn(data.replace(uint8_bytes, full_form(4, [2, 2], bytes(range(6)))))
    assert ("failed to deserialize tensor: INVALID_ARGUMENT: Buffer length 6 does not match "
            "expected 4 for Uint8 with numel 4") in str(caught.value)


def test_dmel_to_tensor_container_bytes():
    t = torch.tensor([[1, 2], [3, 4]], dtype=torch.int64)
    expected = full_form(3, [2, 2], struct.pack("<4q", 1, 2, 3, 4))
    assert _dmel_to_tensor_container_bytes(t) == expected
    assert _dmel_to_tensor_container_bytes(dmel=t) == expected
    a = np.arange(6, dtype=np.int32).reshape(2, 3)
    assert _dmel_to_tensor_container_bytes(a) == _dmel_to_tensor_container_bytes(
        torch.from_numpy(a))
    # Two or more equal int64 elements take the constant form; uint8 never does.
    assert _dmel_to_tensor_container_bytes(torch.full((3, 4), 7)) == (
        bytes([0xFE, 3, 2, 3, 4, 3]) + struct.pack("<q", 7))
    assert _dmel_to_tensor_container_bytes(np.full(3, 9, dtype=np.uint8)) == bytes(
        [4, 1, 3, 9, 9, 9])
    # int8 converts in but has no container code: the writer's refusal, classified as a dtype
    # error, after the conversion succeeded.
    with pytest.raises(TypeError) as caught:
        _dmel_to_tensor_container_bytes(np.zeros(3, dtype=np.int8))
    assert str(caught.value) == (
        "Unsupported tensor dtype: INVALID_ARGUMENT: Unsupported dtype kind: Int8")
    assert _dmel_to_tensor_container_bytes.__text_signature__ == "(dmel)"
    assert _dmel_to_tensor_container_bytes.__doc__ is None


@pytest.mark.parametrize("call, text", [
    (lambda f: f([1, 2]), "expected a torch.Tensor or numpy.ndarray, got <class 'list'>"),
    (lambda f: f(1.5), "expected a torch.Tensor or numpy.ndarray, got <class 'float'>"),
    (lambda f: f(torch.zeros(2)), INTEGER_ONLY + "float32"),
    (lambda f: f(torch.zeros(2, dtype=torch.int16)), INTEGER_ONLY + "int16"),
    (lambda f: f(), None),
    (lambda f: f(torch.zeros(2, dtype=torch.int64), 1), None),
    (lambda f: f(tensor=torch.zeros(2, dtype=torch.int64)), None),
])
def test_dmel_to_tensor_container_bytes_refusals(call, text):
    with pytest.raises(TypeError) as caught:
        call(_dmel_to_tensor_container_bytes)
    if text is not None:
        assert str(caught.value) == text


def test_threads_write_at_the_same_time():
    # The writer runs without the interpreter lock; each call works on its own tensor.
    from concurrent.futures import ThreadPoolExecutor

    tensors = [torch.randint(0, 200, (300, 80), dtype=torch.int64) for _ in range(8)]
    expected = [_dmel_to_tensor_container_bytes(t) for t in tensors]
    with ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(5):
            assert list(pool.map(_dmel_to_tensor_container_bytes, tensors)) == expected


def test_a_replaced_torch_empty_is_not_written_through(monkeypatch):
    span = DmelTokenSpan(np.arange(6, dtype=np.uint8).reshape(2, 3), 1)
    monkeypatch.setattr(torch, "empty", lambda sizes, dtype: torch.zeros(2, dtype=dtype))
    with pytest.raises(ValueError) as caught:
        span.dmel
    assert str(caught.value) == "torch.empty gave 2 elements of 1 bytes for shape [2, 3] of Uint8"
