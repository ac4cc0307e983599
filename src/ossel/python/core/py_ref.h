// Owned Python references and the "a Python exception is pending" result type of the binding
// layer. Everything in src/ossel/python builds on these two.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <utility>

namespace ossel::python {

// One owned (strong) reference, released when the holder goes away. Null is allowed and means
// "no object"; for values returned from the C API, null also means a Python exception is set.
class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  // Takes over a reference that the caller owns (a new reference from the C API).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller (for returning from an entry point).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// The error of a binding-layer operation: the Python exception it raised is pending in the
// interpreter's error indicator. Carrying no data keeps results a pointer plus a flag.
struct Raised {};

template <class T>
using PyResult = std::expected<T, Raised>;

inline std::unexpected<Raised> raised() noexcept { return std::unexpected(Raised{}); }

}  // namespace ossel::python
