// Dmel tensors from and to torch and NumPy objects, and _dmel_to_tensor_container_bytes.
//
// Reading a Python tensor's memory by address is only as safe as what the object reports, so
// after detach/cpu/contiguous (or from_numpy/contiguous) the result must be a torch.Tensor, and
// its element count and element size must agree with its shape and dtype before a byte is read.
#include "ossel/python/spans/tensor_convert.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ossel/base/panic.h"
#include "ossel/media/libtorch_tensor.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/core/gil.h"
#include "ossel/torch/compat.h"
#include "ossel/torch/container.h"

namespace ossel::python {
namespace {

namespace compat = torch_stable::compat;
using compat::Kind;

// Shared by the dtype refusals of both directions, followed by the dtype name that was refused.
constexpr std::string_view kIntegerOnly =
    "abi3 CPU tensor interop supports only integer dtypes (uint8/int8/int32/int64); dmel is "
    "always integer";

// A new reference to the result of calling the named method with no arguments, or null with the
// error set when the lookup or the call fails.
PyRef call_method(PyObject* object, const char* name) {
  return PyRef::steal(PyObject_CallMethod(object, name, nullptr));
}

// The module from sys.modules, imported when it is not there yet: a sys.modules lookup instead
// of the import machinery took _dmel_to_tensor_container_bytes of a [4, 4] tensor from 3.5 to
// 3.2 us.
PyRef import(const char* name) {
  // PyImport_GetModule gives null without an error when the module is not loaded yet, which falls
  // through to the import. Null with an error set is returned as is.
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) return {};
  PyRef cached = PyRef::steal(PyImport_GetModule(text.get()));
  if (cached || PyErr_Occurred()) return cached;
  return PyRef::steal(PyImport_ImportModule(name));
}

// str(object) as UTF-8; nothing with the error set.
std::optional<std::string> str_of(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// Builds the message from str(type(object)), cut to 200 bytes. If str() itself fails, its error is
// left set instead. Always returns nullptr.
PyObject* raise_not_tensor(PyObject* object) {
  std::optional<std::string> type = str_of(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  if (!type) return nullptr;
  return raise_message(PyExc_TypeError,
                       "expected a torch.Tensor or numpy.ndarray, got " +
                           std::string(bounded_utf8(*type, 200)));
}

// Whether `object` is an instance of `module.attribute`; an error anywhere counts as not when it
// is an Exception (an uninstalled module, say), while an interruption or exit is raised.
PyResult<bool> is_instance_of(PyObject* object, const char* module, const char* attribute) {
  // A failure at any of the three steps leaves result at -1 with an error set, so the one check
  // below covers a missing module, a missing attribute and a failing isinstance alike.
  PyRef mod = import(module);
  PyRef cls = mod ? PyRef::steal(PyObject_GetAttrString(mod.get(), attribute)) : PyRef();
  const int result = cls ? PyObject_IsInstance(object, cls.get()) : -1;
  if (result < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return raised();
    PyErr_Clear();
  }
  // After a cleared error, result is -1, so the answer is false.
  return result == 1;
}

// Steps 1 and 2: a contiguous CPU torch.Tensor made from `object`.
PyResult<PyRef> contiguous_cpu_tensor(PyObject* object) {
  // Any object with a detach attribute takes the torch path. A failure in detach(), cpu() or
  // contiguous() propagates as it is, with no NumPy fallback.
  PyRef detach = PyRef::steal(PyObject_GetAttrString(object, "detach"));
  PyRef tensor;
  if (detach) {
    PyRef detached = PyRef::steal(PyObject_CallNoArgs(detach.get()));
    PyRef cpu = detached ? call_method(detached.get(), "cpu") : PyRef();
    tensor = cpu ? call_method(cpu.get(), "contiguous") : PyRef();
    if (!tensor) return raised();
  } else {
    // Only a missing attribute leads to the NumPy path; any other error from the lookup
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
    PyResult<bool> is_array = is_instance_of(object, "numpy", "ndarray");
    if (!is_array) return raised();
    if (!*is_array) {
      raise_not_tensor(object);
      return raised();
    }
    PyRef torch = import("torch");
    // torch.from_numpy can share the array's memory, so contiguous() is what guarantees a dense
    // buffer before its bytes are read.
    PyRef from_numpy = torch ? PyRef::steal(PyObject_CallMethod(torch.get(), "from_numpy", "O",
                                                                object))
                             : PyRef();
    tensor = from_numpy ? call_method(from_numpy.get(), "contiguous") : PyRef();
    if (!tensor) return raised();
  }
  // Only a real tensor's data pointer may be read.
  PyResult<bool> is_tensor = is_instance_of(tensor.get(), "torch", "Tensor");
  if (!is_tensor) return raised();
  if (!*is_tensor) {
    raise_not_tensor(object);
    return raised();
  }
  return tensor;
}

// Names after the last dot of the dtype's str. Both the sized names and the aliases "int" and
// "long" are accepted; floating and other dtypes give nullopt.
std::optional<Kind> kind_of_dtype_name(std::string_view name) {
  if (name == "uint8") return Kind::kUint8;
  if (name == "int8") return Kind::kInt8;
  if (name == "int32" || name == "int") return Kind::kInt;
  if (name == "int64" || name == "long") return Kind::kInt64;
  return std::nullopt;
}

PyResult<Kind> kind_of(PyObject* tensor) {
  PyRef dtype = PyRef::steal(PyObject_GetAttrString(tensor, "dtype"));
  if (!dtype) return raised();
  std::optional<std::string> text = str_of(dtype.get());
  if (!text) return raised();
  // Example: "torch.int64" gives "int64", and "torch.float32" gives "float32", which is refused
  // with TypeError.
  const std::size_t dot = text->rfind('.');
  const std::string segment = dot == std::string::npos ? *text : text->substr(dot + 1);
  std::optional<Kind> kind = kind_of_dtype_name(segment);
  if (!kind) {
    raise_message(PyExc_TypeError,
                  fmt::format("{}; got {}", kIntegerOnly, bounded_utf8(segment, 100)));
    return raised();
  }
  return *kind;
}

PyResult<int64_t> int_of(PyObject* value) {
  // -1 is a valid value, so it counts as failure only with an error pending. A value beyond long
  // long raises OverflowError.
  const long long out = PyLong_AsLongLong(value);
  if (out == -1 && PyErr_Occurred()) return raised();
  return static_cast<int64_t>(out);
}

PyResult<int64_t> int_method(PyObject* tensor, const char* name) {
  PyRef value = call_method(tensor, name);
  if (!value) return raised();
  return int_of(value.get());
}

PyResult<std::vector<int64_t>> shape_of(PyObject* tensor) {
  PyRef shape = PyRef::steal(PyObject_GetAttrString(tensor, "shape"));
  if (!shape) return raised();
  // A str would pass PySequence_Fast as a sequence of characters, so it is refused first.
  if (PyUnicode_Check(shape.get())) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return raised();
  }
  // PySequence_Fast gives a list or tuple, so sizes are read by index with no further calls into
  // the object.
  PyRef items = PyRef::steal(PySequence_Fast(shape.get(), "shape is not a sequence"));
  if (!items) return raised();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<int64_t> sizes;
  sizes.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyResult<int64_t> size = int_of(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!size) return raised();
    sizes.push_back(*size);
  }
  return sizes;
}

PyResult<void*> address_of(PyObject* tensor) {
  PyRef value = call_method(tensor, "data_ptr");
  if (!value) return raised();
  // A zero address is a failure only when an error is pending. tensor_from_python asks for the
  // address only when there are bytes to read.
  void* address = PyLong_AsVoidPtr(value.get());
  if (address == nullptr && PyErr_Occurred()) return raised();
  return address;
}

// The copy_data member of `kind` into `count` elements at `address`.
void copy_elements(const torch_stable::Tensor& tensor, Kind kind, void* address,
                   std::size_t count) {
  // Views the address as the kind's element type for count elements. The default case writes
  // nothing. Its only caller passes only kinds that torch_dtype_name has accepted.
  switch (kind) {
    case Kind::kUint8:
      return compat::copy_data(tensor, std::span(static_cast<uint8_t*>(address), count), count);
    case Kind::kInt8:
      return compat::copy_data(tensor, std::span(static_cast<int8_t*>(address), count), count);
    case Kind::kInt:
      return compat::copy_data(tensor, std::span(static_cast<int32_t*>(address), count), count);
    case Kind::kInt64:
      return compat::copy_data(tensor, std::span(static_cast<int64_t*>(address), count), count);
    default:
      break;
  }
}

// These names are looked up as torch attributes (torch.uint8 and so on) in tensor_to_python.
// nullptr for any other kind makes that function refuse the tensor.
const char* torch_dtype_name(Kind kind) {
  switch (kind) {
    case Kind::kUint8:
      return "uint8";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt:
      return "int32";
    case Kind::kInt64:
      return "int64";
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------- module function

constexpr std::string_view kDmelParameters[] = {"dmel"};
// The empty class_name marks a module-level function with one required positional parameter, dmel.
constexpr ArgSpec kDmelSpec{
    .class_name = "",
    .function = "_dmel_to_tensor_container_bytes",
    .positional = kDmelParameters,
    .required = 1,
};

PyRef dmel_to_tensor_container_bytes(const Args& args) {
  PyResult<torch_stable::Tensor> tensor = tensor_from_python(args[0]);
  if (!tensor) return {};
  StatusOr<std::vector<uint8_t>> bytes = std::vector<uint8_t>{};
  PyObject* error_type = nullptr;
  std::string error_text;
  {
    // Writing, classifying a failure and releasing the tensor touch no Python object.
    GilRelease unlocked;
    torch_stable::Tensor owned = std::move(*tensor);
    bytes = torch_stable::write_tensor_container(owned);
    // Failures are told apart by the text of the error: "Unsupported dtype" or "Unknown dtype"
    // give TypeError, and anything else gives ValueError. The exception is raised only after the
    // GIL is held again.
    if (!bytes) {
      const std::string display = bytes.error().to_string();
      const bool dtype_error = display.find("Unsupported dtype") != std::string::npos ||
                               display.find("Unknown dtype") != std::string::npos;
      error_type = dtype_error ? PyExc_TypeError : PyExc_ValueError;
      error_text = (dtype_error ? "Unsupported tensor dtype: " : "Failed to serialize tensor: ") +
                   display;
    }
  }
  if (error_type != nullptr) {
    raise_message(error_type, error_text);
    return {};
  }
  // The bytes are copied into a new bytes object, which is null with the error set if allocation
  // fails.
  return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                                static_cast<Py_ssize_t>(bytes->size())));
}

}  // namespace

PyResult<torch_stable::Tensor> tensor_from_python(PyObject* object) {
  // Each of these queries is a Python call that may fail; the first failure stops the conversion
  // before any memory is read.
  PyResult<PyRef> tensor = contiguous_cpu_tensor(object);
  if (!tensor) return raised();
  PyObject* t = tensor->get();
  PyResult<Kind> kind = kind_of(t);
  if (!kind) return raised();
  PyResult<std::vector<int64_t>> sizes = shape_of(t);
  if (!sizes) return raised();
  PyResult<int64_t> numel = int_method(t, "numel");
  if (!numel) return raised();
  PyResult<int64_t> element_size = int_method(t, "element_size");
  if (!element_size) return raised();

  // The reported counts must describe exactly the bytes the shape and dtype call for.
  const std::optional<int64_t> shape_numel = torch_stable::checked_numel(*sizes);
  const auto expected_element_size = static_cast<int64_t>(compat::kind_element_size(*kind));
  // Worked example: shape [4, 4] of int32 gives shape_numel 16, expected element size 4 and
  // byte_count 64. A tensor reporting numel 15 or element_size 8 is refused here.
  int64_t byte_count = 0;
  if (!shape_numel || *shape_numel != *numel || *element_size != expected_element_size ||
      __builtin_mul_overflow(*numel, *element_size, &byte_count)) {
    raise_message(PyExc_ValueError,
                  fmt::format("tensor reports {} elements of {} bytes for shape {} of {} "
                              "(expected {} elements of {} bytes)",
                              *numel, *element_size, torch_stable::shape_text(*sizes),
                              compat::kind_name(*kind), shape_numel.value_or(-1),
                              expected_element_size));
    return raised();
  }
  std::span<const uint8_t> bytes;
  // For a tensor with no elements, byte_count stays 0, the data pointer is never asked for, and
  // the empty span goes to from_data_size with the shape.
  if (byte_count > 0) {
    PyResult<void*> address = address_of(t);
    if (!address) return raised();
    bytes = std::span(static_cast<const uint8_t*>(*address), static_cast<std::size_t>(byte_count));
  }
  torch_stable::TorchResult<torch_stable::Tensor> made = torch_stable::from_data_size(
      bytes, *sizes, compat::to_stable(*kind));
  if (!made) {
    raise_message(PyExc_ValueError, "from_data_size failed: " + made.error().debug_string());
    return raised();
  }
  return std::move(*made);
}

PyResult<PyRef> tensor_to_python(const torch_stable::Tensor& tensor) {
  // Moved to the CPU and made contiguous so that copy_elements can write numel elements in order
  // to one address.
  const torch_stable::Tensor cpu = compat::to_device(tensor, compat::Device::cpu());
  const torch_stable::Tensor dense = compat::contiguous(cpu);
  const Kind kind = compat::kind(dense);
  const char* dtype_name = torch_dtype_name(kind);
  if (dtype_name == nullptr) {
    raise_message(PyExc_TypeError, fmt::format("{}; got {}", kIntegerOnly, compat::kind_name(kind)));
    return raised();
  }
  const std::vector<int64_t> sizes = compat::size(dense);
  PyRef torch = import("torch");
  if (!torch) return raised();
  PyRef dtype = PyRef::steal(PyObject_GetAttrString(torch.get(), dtype_name));
  PyRef empty = PyRef::steal(PyObject_GetAttrString(torch.get(), "empty"));
  if (!dtype || !empty) return raised();
  // Together with the keywords below, this is the call torch.empty(sizes, dtype=torch.<name>),
  // made through attribute lookups on the torch module.
  PyRef size_list = list_of(
      sizes.size(), [&](std::size_t i) { return PyRef::steal(PyLong_FromLongLong(sizes[i])); });
  if (!size_list) return raised();
  PyRef positional = PyRef::steal(PyTuple_Pack(1, size_list.get()));
  PyRef keywords = PyRef::steal(PyDict_New());
  if (!positional || !keywords || PyDict_SetItemString(keywords.get(), "dtype", dtype.get()) < 0) {
    return raised();
  }
  PyRef out = PyRef::steal(PyObject_Call(empty.get(), positional.get(), keywords.get()));
  if (!out) return raised();
  const int64_t numel = compat::numel(dense);
  // An empty result has nothing to copy, so its address is never read.
  if (numel == 0) return out;
  // The elements are written through the address the new tensor reports, so it must be a
  // tensor of exactly that many elements of that size (torch.empty may have been replaced).
  PyResult<int64_t> out_numel = int_method(out.get(), "numel");
  if (!out_numel) return raised();
  PyResult<int64_t> out_element_size = int_method(out.get(), "element_size");
  if (!out_element_size) return raised();
  const auto element_size = static_cast<int64_t>(compat::kind_element_size(kind));
  if (!is_instance_of(out.get(), "torch", "Tensor") || *out_numel != numel ||
      *out_element_size != element_size) {
    raise_message(PyExc_ValueError,
                  fmt::format("torch.empty gave {} elements of {} bytes for shape {} of {}",
                              *out_numel, *out_element_size, torch_stable::shape_text(sizes),
                              compat::kind_name(kind)));
    return raised();
  }
  PyResult<void*> address = address_of(out.get());
  if (!address) return raised();
  copy_elements(dense, kind, *address, static_cast<std::size_t>(numel));
  return out;
}

PyResult<SharedTensor> concurrent_tensor_from_python(PyObject* object) {
  PyResult<torch_stable::Tensor> tensor = tensor_from_python(object);
  if (!tensor) return raised();
  // Only LibtorchTensor values are made here, which concurrent_tensor_to_python relies on when it
  // downcasts.
  return SharedTensor(LibtorchTensor::make(std::move(*tensor)));
}

PyResult<PyRef> concurrent_tensor_to_python(const ConcurrentTensor& tensor) {
  const auto* libtorch = dynamic_cast<const LibtorchTensor*>(&tensor);
  // A tensor of another implementation is not a Python error; it ends the process through panic.
  if (libtorch == nullptr) panic("the dmel tensor is not a libtorch tensor");
  const torch_stable::Tensor handle = libtorch->clone_handle();  // under the lock, then unlocked
  return tensor_to_python(handle);
}

// A function-local static, built once on first call, so the definition outlives every function
// object made from it.
const PyMethodDef& dmel_to_tensor_container_bytes_def() {
  static const PyMethodDef def = {
      "_dmel_to_tensor_container_bytes",
      as_method(&static_fastcall<kDmelSpec, &dmel_to_tensor_container_bytes>),
      METH_FASTCALL | METH_KEYWORDS,
      "_dmel_to_tensor_container_bytes(dmel)\n--\n\n",
  };
  return def;
}

}  // namespace ossel::python
