// Conversions of the scalar Python types.
#include "ossel/python/core/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ossel/python/core/token_id_list.h"
#include "ossel/serial/float_narrow.h"

namespace ossel::python {

void raise_not_instance(PyObject* value, std::string_view expected) {
  if (value == Py_None) {
    raise_message(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", expected));
    return;
  }
  raise_message(PyExc_TypeError, fmt::format("'{}' object is not an instance of '{}'",
                                             type_qualname(Py_TYPE(value)), expected));
}

void raise_str_for_list() { raise_message(PyExc_TypeError, "Can't extract `str` to `list`"); }

PyResult<std::string> Converter<std::string>::from(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    raise_not_instance(object, kPythonName);
    return raised();
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);  // lone surrogates: the
  if (data == nullptr) return raised();                       // interpreter's encode error
  return std::string(data, static_cast<std::size_t>(size));
}

namespace {

bool is_ascii(std::string_view text) {
  std::uint64_t high_bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    high_bits |= word;
  }
  for (; i < text.size(); ++i) high_bits |= static_cast<unsigned char>(text[i]);
  return (high_bits & 0x8080808080808080ULL) == 0;
}

}  // namespace

// Attribute reads make a new str on every call, so this sits on the hottest path of the data
// classes: skipping the decoder for ASCII text took a ToolMetadata.name read from 37 to 31 ns
// (a getset read that returns an existing object costs about 19 ns, a slots-dataclass read 9).
// The empty text and a single ASCII character are the interpreter's shared strs, as its
// decoder gives them, without the three calls into the decoder (a Message.channel read of "":
// 16.2 -> 14.4 ns).
PyRef str_from_utf8(std::string_view text) {
  const auto size = static_cast<Py_ssize_t>(text.size());
  if (size == 0) return PyRef::steal(PyUnicode_New(0, 0));
  if (is_ascii(text)) {
    if (size == 1) return PyRef::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(text[0])));
    PyObject* str = PyUnicode_New(size, 127);
    if (str == nullptr) return {};
    std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
    return PyRef::steal(str);
  }
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), size));
}

namespace {

// The interpreter's integer conversion: ints and objects with __index__, never floats.
PyResult<PyRef> as_index(PyObject* object) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return raised();
  return index;
}

}  // namespace

PyResult<std::int64_t> Converter<std::int64_t>::from(PyObject* object) {
  PyResult<PyRef> index = as_index(object);
  if (!index) return raised();
  long long value = PyLong_AsLongLong(index->get());
  if (value == -1 && PyErr_Occurred() != nullptr) return raised();
  return static_cast<std::int64_t>(value);
}

PyResult<std::uint32_t> Converter<std::uint32_t>::from(PyObject* object) {
  PyResult<std::int64_t> wide = Converter<std::int64_t>::from(object);
  if (!wide) return raised();
  if (*wide < 0 || *wide > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return raised();
  }
  return static_cast<std::uint32_t>(*wide);
}

PyResult<std::uint64_t> Converter<std::uint64_t>::from(PyObject* object) {
  PyResult<PyRef> index = as_index(object);
  if (!index) return raised();
  unsigned long long value = PyLong_AsUnsignedLongLong(index->get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return raised();
  }
  return static_cast<std::uint64_t>(value);
}

PyResult<double> Converter<double>::from(PyObject* object) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) return raised();
  return value;
}

float Converter<float>::from_exact_float(PyObject* object) {
  return serial::narrow_to_f32(PyFloat_AS_DOUBLE(object));
}

PyResult<float> Converter<float>::from(PyObject* object) {
  PyResult<double> value = Converter<double>::from(object);
  if (!value) return raised();
  return serial::narrow_to_f32(*value);  // a plain cast of 1e39 would be undefined
}

PyResult<bool> Converter<bool>::from(PyObject* object) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  // NumPy booleans are not bool subclasses; they are recognised by their type name so that
  // NumPy need not be imported.
  const char* name = Py_TYPE(object)->tp_name;
  if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return raised();
    return truth != 0;
  }
  raise_not_instance(object, kPythonName);
  return raised();
}

PyResult<std::size_t> sequence_size_hint(PyObject* sequence) {
  // An honest sequence longer than this grows its vector a few times; a lying one costs at most
  // this much memory before its elements run out.
  constexpr Py_ssize_t kMaxUntrustedHint = Py_ssize_t{1} << 16;
  if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
    return static_cast<std::size_t>(Py_SIZE(sequence));
  }
  Py_ssize_t length = PySequence_Size(sequence);
  if (length < 0) {
    // A failing __len__ only loses the hint, except for what must reach the caller: the
    // interpreter's own exits (KeyboardInterrupt, SystemExit, ...) and MemoryError.
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
      return raised();
    }
    PyErr_Clear();
    return 0;
  }
  return static_cast<std::size_t>(std::min(length, kMaxUntrustedHint));
}

PyResult<std::vector<std::uint32_t>> Converter<std::vector<std::uint32_t>>::from(
    PyObject* object) {
  const bool is_list = PyList_CheckExact(object);
  if (!is_list && !PyTuple_CheckExact(object)) {
    std::vector<std::uint32_t> out;
    if (PyUnicode_Check(object)) {
      raise_str_for_list();
      return raised();
    }
    if (!PySequence_Check(object)) {
      raise_not_instance(object, kPythonName);
      return raised();
    }
    PyResult<std::size_t> hint = sequence_size_hint(object);
    if (!hint) return raised();
    out.reserve(*hint);
    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return raised();
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
      PyResult<std::uint32_t> element = Converter<std::uint32_t>::from(item.get());
      if (!element) return raised();
      out.push_back(*element);
    }
    if (PyErr_Occurred() != nullptr) return raised();
    return out;
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(static_cast<std::size_t>(Py_SIZE(object)));
  // The size is read again on every step: converting an element with __index__ runs Python
  // code, which may shrink the list.
  for (Py_ssize_t i = 0; i < Py_SIZE(object); ++i) {
    PyObject* item = is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
    if (PyLong_CheckExact(item)) {
      int overflow = 0;
      long value = PyLong_AsLongAndOverflow(item, &overflow);
      if (overflow == 0 && value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()) {
        ids.push_back(static_cast<std::uint32_t>(value));
        continue;
      }
    }
    PyRef held = PyRef::borrow(item);  // the list may drop it while it is converted
    PyResult<std::uint32_t> id = Converter<std::uint32_t>::from(held.get());
    if (!id) return raised();
    ids.push_back(*id);
  }
  return ids;
}

PyRef Converter<std::vector<std::uint32_t>>::to(const std::uint32_t* values, std::size_t count) {
  return token_id_list(std::span<const std::uint32_t>(values, count));
}

}  // namespace ossel::python
