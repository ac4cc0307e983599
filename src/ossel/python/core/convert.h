// Typed conversion between Python objects and C++ values: from_py<T> and to_py(value).
//
// from_py never keeps a reference to its argument: texts and lists are copied in. Refusals are
// TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not an instance of
// '{expected}'" for None); a `str` given for a list is refused outright rather than read as a
// sequence of characters; integers outside the target range raise OverflowError. Classes of
// this module plug in by specialising Converter (see class_converter.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ossel/python/core/args.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/core/py_ref.h"

namespace ossel::python {

// Sets the conversion refusal for `value` where `expected` (a Python type name) was wanted.
void raise_not_instance(PyObject* value, std::string_view expected);

// Sets the refusal of a `str` given where a list is expected.
void raise_str_for_list();

template <class T>
struct Converter;  // static PyResult<T> from(PyObject*); static PyRef to(const T&)

// A new str from valid UTF-8 text (see Converter<std::string>::to).
PyRef str_from_utf8(std::string_view text);

// A new list of `count` items, item i being `make(i)` (a PyRef); null with the exception pending
// when the list or an item cannot be made.
template <class Make>
PyRef list_of(std::size_t count, Make&& make) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return list;
  for (std::size_t i = 0; i < count; ++i) {
    PyRef item = make(i);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// The number of elements to reserve for a sequence about to be iterated: its length, which is
// only a hint (a length query failing with an Exception counts as 0; KeyboardInterrupt and other
// BaseExceptions are raised), capped for objects other than exact lists and tuples so that a
// lying __len__ never sizes a big allocation.
PyResult<std::size_t> sequence_size_hint(PyObject* sequence);

template <class T>
PyResult<T> from_py(PyObject* object) {
  return Converter<T>::from(object);
}

template <class T>
PyRef to_py(const T& value) {
  return Converter<T>::to(value);
}

// Converts argument `index` of a call; a refusal gains the note "while processing '{name}'".
template <class T>
PyResult<T> arg(const Args& args, std::size_t index) {
  PyResult<T> result = Converter<T>::from(args[index]);
  if (!result) add_argument_note(args.name(index));
  return result;
}

// The same for an optional parameter, `fallback` when it was not given.
template <class T>
PyResult<T> arg_or(const Args& args, std::size_t index, T fallback) {
  if (!args.has(index)) return fallback;
  return arg<T>(args, index);
}

template <>
struct Converter<std::string> {
  static constexpr std::string_view kPythonName = "str";
  static PyResult<std::string> from(PyObject* object);
  // A new str. ASCII text is copied straight into a new compact str (no decoder pass); other
  // text goes through the interpreter's UTF-8 decoder, and texts of at most one byte through
  // its cached one-character strs.
  static PyRef to(const std::string& value) { return str_from_utf8(value); }
};

template <>
struct Converter<std::uint32_t> {
  static constexpr std::string_view kPythonName = "int";
  static PyResult<std::uint32_t> from(PyObject* object);
  static PyRef to(std::uint32_t value) { return PyRef::steal(PyLong_FromUnsignedLong(value)); }
};

template <>
struct Converter<std::uint64_t> {
  static constexpr std::string_view kPythonName = "int";
  static PyResult<std::uint64_t> from(PyObject* object);
  static PyRef to(std::uint64_t value) { return PyRef::steal(PyLong_FromUnsignedLongLong(value)); }
};

template <>
struct Converter<std::int64_t> {
  static constexpr std::string_view kPythonName = "int";
  static PyResult<std::int64_t> from(PyObject* object);
  static PyRef to(std::int64_t value) { return PyRef::steal(PyLong_FromLongLong(value)); }
};

template <>
struct Converter<double> {
  static constexpr std::string_view kPythonName = "float";
  static PyResult<double> from(PyObject* object);
  static double from_exact_float(PyObject* object) { return PyFloat_AS_DOUBLE(object); }
  static PyRef to(double value) { return PyRef::steal(PyFloat_FromDouble(value)); }
};

template <>
struct Converter<float> {
  static constexpr std::string_view kPythonName = "float";
  static PyResult<float> from(PyObject* object);
  static float from_exact_float(PyObject* object);
  static PyRef to(float value) { return PyRef::steal(PyFloat_FromDouble(value)); }
};

template <>
struct Converter<bool> {
  static constexpr std::string_view kPythonName = "bool";
  static PyResult<bool> from(PyObject* object);  // bool, or a NumPy boolean
  static PyRef to(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }
};

template <class T>
struct Converter<std::optional<T>> {
  static constexpr std::string_view kPythonName = Converter<T>::kPythonName;
  static PyResult<std::optional<T>> from(PyObject* object) {
    // Built in place: moving a disengaged optional into the result copies its unset payload,
    // which GCC 12 reports as maybe-uninitialized.
    if (object == Py_None) return PyResult<std::optional<T>>(std::in_place);
    PyResult<T> inner = Converter<T>::from(object);
    if (!inner) return raised();
    return std::optional<T>(std::move(*inner));
  }
  static PyRef to(const std::optional<T>& value) {
    if (!value) return PyRef::borrow(Py_None);
    return Converter<T>::to(*value);
  }
};

template <class T>
struct Converter<std::vector<T>> {
  static constexpr std::string_view kPythonName = "Sequence";
  static PyResult<std::vector<T>> from(PyObject* object) {
    if (PyUnicode_Check(object)) {
      raise_str_for_list();
      return raised();
    }
    if (!PySequence_Check(object)) {
      raise_not_instance(object, "Sequence");
      return raised();
    }
    std::vector<T> out;
    PyResult<std::size_t> hint = sequence_size_hint(object);
    if (!hint) return raised();
    out.reserve(*hint);
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
      // By index, as their iterators do, without an iterator object; exact floats are read in
      // place (32k weights: 177 -> 122 us by index, -> 55 us in place; bench/spans_vs_python.py
      // "example"). The size is read again on every step: a conversion may run Python code that
      // shrinks the list, and the item is held while it is converted.
      const bool is_list = PyList_CheckExact(object);
      for (Py_ssize_t i = 0; i < Py_SIZE(object); ++i) {
        PyObject* borrowed = is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
        if constexpr (std::is_floating_point_v<T>) {
          if (PyFloat_CheckExact(borrowed)) {
            out.push_back(Converter<T>::from_exact_float(borrowed));
            continue;
          }
        }
        PyRef item = PyRef::borrow(borrowed);
        PyResult<T> element = Converter<T>::from(item.get());
        if (!element) return raised();
        out.push_back(std::move(*element));
      }
      return out;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return raised();
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
      PyResult<T> element = Converter<T>::from(item.get());
      if (!element) return raised();
      out.push_back(std::move(*element));
    }
    if (PyErr_Occurred() != nullptr) return raised();
    return out;
  }
  static PyRef to(const std::vector<T>& values) {
    return list_of(values.size(), [&](std::size_t i) { return Converter<T>::to(values[i]); });
  }
};

// Lists of unsigned 32-bit integers (token ids): the list rule with the unsigned 32-bit rule per
// element. Exact lists and tuples of exact ints in range are read without a call per element;
// everything else takes the general path and its texts.
template <>
struct Converter<std::vector<std::uint32_t>> {
  static constexpr std::string_view kPythonName = "Sequence";
  static PyResult<std::vector<std::uint32_t>> from(PyObject* object);
  static PyRef to(const std::vector<std::uint32_t>& values) { return to(values.data(), values.size()); }
  static PyRef to(const std::uint32_t* values, std::size_t count);
};

}  // namespace ossel::python
