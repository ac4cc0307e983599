// Status to Python exception, the panic exception and the C++ exception boundary.
#include "ossel/python/core/errors.h"

#include <fmt/format.h>

#include <cstring>
#include <new>

#include "ossel/base/panic.h"

namespace ossel::python {

// Each listed canonical code maps to a built-in exception class, and any code not listed becomes
// RuntimeError; for example, kOutOfRange raises ValueError and kUnauthenticated raises
// PermissionError.
PyObject* status_exception_class(StatusCanonical canonical) {
  switch (canonical) {
    case StatusCanonical::kInvalidArgument:
    case StatusCanonical::kOutOfRange:
      return PyExc_ValueError;
    case StatusCanonical::kDeadlineExceeded:
      return PyExc_TimeoutError;
    case StatusCanonical::kNotFound:
      return PyExc_FileNotFoundError;
    case StatusCanonical::kAlreadyExists:
      return PyExc_FileExistsError;
    case StatusCanonical::kPermissionDenied:
    case StatusCanonical::kUnauthenticated:
      return PyExc_PermissionError;
    case StatusCanonical::kUnimplemented:
      return PyExc_NotImplementedError;
    case StatusCanonical::kUnavailable:
      return PyExc_ConnectionError;
    default:
      return PyExc_RuntimeError;
  }
}

PyObject* raise_status(const Status& status) {
  return raise_message(status_exception_class(status.canonical()), status.to_string());
}

// Decoding with "replace" turns invalid bytes into U+FFFD instead of failing. If decoding still
// fails, for example on memory, that error stays pending instead of `type`. PyErr_SetObject holds
// its own reference, so ours is dropped.
PyObject* raise_message(PyObject* type, std::string_view message) {
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return nullptr;
}

namespace {

constexpr const char* kPanicExceptionDoc =
    "Raised when a call stops on a broken internal invariant of ossel_renderers.\n\n"
    "It derives from BaseException, so that `except Exception` does not hide the fault.";

// Filled once under the interpreter lock and kept for the life of the process.
PyObject* g_panic_exception = nullptr;

}  // namespace

PyObject* panic_exception_type() {
  if (g_panic_exception == nullptr) {
    PyObject* type = PyErr_NewExceptionWithDoc("ossel_renderers.PanicException", kPanicExceptionDoc,
                                               PyExc_BaseException, nullptr);
    // On failure nothing is stored and the creation error stays pending, so a later call tries
    // again.
    if (type == nullptr) return nullptr;
    // Creating the class can run Python code (allocation may collect garbage); another thread
    // may have stored one meanwhile, and the first stored stays.
    if (g_panic_exception == nullptr) {
      g_panic_exception = type;
    } else {
      // The second class is discarded so that every caller gets the same class object, and `except
      // PanicException` matches every raise.
      Py_DECREF(type);
    }
  }
  return g_panic_exception;
}

void raise_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // the creation error is pending instead
  raise_message(type, message);
}

void raise_from_current_cpp_exception() noexcept {
  // Rethrowing the exception being handled lets the clauses below sort it in order. std::bad_alloc
  // derives from std::exception, so its clause must come first to give MemoryError rather than a
  // panic.
  try {
    throw;
  } catch (const Panic& panic) {
    raise_panic(panic.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_panic(error.what());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
}

void add_argument_note(std::string_view parameter_name) noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Taking the exception out leaves none pending while add_note runs. A null type means nothing
  // was pending, so there is nothing to annotate.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  // Normalizing turns a lazily stored value into an exception instance, which is the object that
  // has add_note.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    PyObject* add_note = PyObject_GetAttrString(value, "add_note");
    if (add_note != nullptr) {
      std::string note = fmt::format("while processing '{}'", parameter_name);
      PyObject* text =
          PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
      if (text != nullptr) {
        // The result is not needed, and a failure of the call is cleared below together with a
        // missing attribute.
        PyObject* result = PyObject_CallOneArg(add_note, text);
        Py_XDECREF(result);
        Py_DECREF(text);
      }
      Py_DECREF(add_note);
    }
    PyErr_Clear();  // a missing add_note (3.10) or a failing one is ignored
    // Normalizing does not attach the fetched traceback to the instance, so it is set here to keep
    // the instance's __traceback__ in step with the restored one.
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  }
  // Restore takes back all three references and leaves the original exception pending again.
  PyErr_Restore(type, value, traceback);
}

// The byte at index `end` is the first one cut off; if it is a continuation byte, the cut splits a
// character. For "aé" (bytes 61 C3 A9) with max_bytes 2, index 2 holds A9, so end steps back to 1
// and the result is "a".
std::string_view bounded_utf8(std::string_view text, size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes so that no character is cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

PyRef type_name_attribute(PyObject* object) {
  return PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)),
                                             "__name__"));
}

std::string type_qualname(PyTypeObject* type) {
  constexpr size_t kMaxBytes = 100;
  // Only heap types carry ht_qualname. Static types fall back to tp_name, keeping the part after
  // its last dot, so "ossel_renderers.Foo" gives "Foo".
  if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) {
    PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
    Py_ssize_t size = 0;
    const char* data = qualname == nullptr ? nullptr : PyUnicode_AsUTF8AndSize(qualname, &size);
    if (data != nullptr) {
      return std::string(
          bounded_utf8(std::string_view(data, static_cast<size_t>(size)), kMaxBytes));
    }
    // A failed UTF-8 conversion is cleared so that the tp_name fallback returns with no exception
    // pending.
    PyErr_Clear();
  }
  const char* name = type->tp_name;
  const char* dot = std::strrchr(name, '.');
  return std::string(bounded_utf8(dot == nullptr ? name : dot + 1, kMaxBytes));
}

}  // namespace ossel::python

namespace ossel::python {
namespace {
PyObject* g_v0_parse_error = nullptr;  // filled once under the interpreter lock
}  // namespace

// Unlike panic_exception_type, a creation failure cannot be returned to the caller. It is reported
// through the unraisable hook and the call stops with a panic.
PyObject* v0_parse_error_type() {
  if (g_v0_parse_error == nullptr) {
    PyObject* type = PyErr_NewException("ossel_renderers.v0.ParseError", PyExc_ValueError, nullptr);
    if (type == nullptr) {
      PyErr_WriteUnraisable(nullptr);
      panic("Failed to initialize new exception type.");
    }
    // This is the same recheck as for the panic class: class creation can run other Python code,
    // so the first class stored is kept.
    if (g_v0_parse_error == nullptr) {
      g_v0_parse_error = type;
    } else {
      Py_DECREF(type);
    }
  }
  return g_v0_parse_error;
}

}  // namespace ossel::python
