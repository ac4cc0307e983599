// Dmel tensors across the Python boundary: a torch.Tensor or numpy.ndarray of an integer dtype
// into a libtorch tensor owned here (always a copy of the data), a libtorch tensor out as a new
// torch.Tensor, and the module function _dmel_to_tensor_container_bytes.
//
// Everything here runs with the interpreter lock held, except the container writer inside
// _dmel_to_tensor_container_bytes. No native lock is held across a Python call.
#pragma once

#include "ossel/media/concurrent_tensor.h"
#include "ossel/python/core/py_ref.h"
#include "ossel/torch/tensor.h"

namespace ossel::python {

// A new tensor holding a copy of a torch.Tensor (detached, moved to the CPU, made contiguous) or
// of a numpy.ndarray (through torch.from_numpy); dtypes uint8, int8, int32 and int64 only.
// TypeError for other objects and dtypes, ValueError when the tensor's reported sizes disagree;
// Python errors of the called methods unchanged.
PyResult<torch_stable::Tensor> tensor_from_python(PyObject* object);

// A new torch.Tensor holding a copy of `tensor` (uint8, int8, int32 or int64; TypeError for
// other kinds).
PyResult<PyRef> tensor_to_python(const torch_stable::Tensor& tensor);

// ConcurrentTensor::extract: tensor_from_python in a new shared cell.
PyResult<SharedTensor> concurrent_tensor_from_python(PyObject* object);

// ConcurrentTensor::to_object: a new handle taken under the tensor's lock, converted after the
// lock is released.
PyResult<PyRef> concurrent_tensor_to_python(const ConcurrentTensor& tensor);

// The method-table entry of _dmel_to_tensor_container_bytes(dmel): text signature "(dmel)", no
// docstring. A function, so that the module's table may name it whatever the order of static
// initialisation; the entry lives for the process.
const PyMethodDef& dmel_to_tensor_container_bytes_def();

}  // namespace ossel::python
