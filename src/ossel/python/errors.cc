// Status to Python exception.
#include "ossel/python/errors.h"

namespace ossel::python {

// The mapping is many to one: invalid argument and out of range both give ValueError, permission
// denied and unauthenticated both give PermissionError, and any code without a case here falls to
// RuntimeError.
PyObject* status_exception_class(StatusCanonical canonical) {
  switch (canonical) {
    case StatusCanonical::kInvalidArgument:
    case StatusCanonical::kOutOfRange: return PyExc_ValueError;
    case StatusCanonical::kDeadlineExceeded: return PyExc_TimeoutError;
    case StatusCanonical::kNotFound: return PyExc_FileNotFoundError;
    case StatusCanonical::kAlreadyExists: return PyExc_FileExistsError;
    case StatusCanonical::kPermissionDenied:
    case StatusCanonical::kUnauthenticated: return PyExc_PermissionError;
    case StatusCanonical::kUnimplemented: return PyExc_NotImplementedError;
    case StatusCanonical::kUnavailable: return PyExc_ConnectionError;
    default: return PyExc_RuntimeError;
  }
}

PyObject* raise_status(const Status& status) {
  std::string text = status.to_string();
  // The exception's single argument is the full to_string() text, passed with its explicit length.
  PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  // If the str cannot be built, PyUnicode_FromStringAndSize leaves its own exception pending
  // instead, and nullptr is still returned.
  if (message != nullptr) {
    PyErr_SetObject(status_exception_class(status.canonical()), message);
    // PyErr_SetObject keeps its own reference to the message, so ours is released here.
    Py_DECREF(message);
  }
  return nullptr;
}

}  // namespace ossel::python
