// Conversions of the scalar Python types.
#include "ossel/python/core/convert.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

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

PyResult<float> Converter<float>::from(PyObject* object) {
  PyResult<double> value = Converter<double>::from(object);
  if (!value) return raised();
  return static_cast<float>(*value);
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

}  // namespace ossel::python
