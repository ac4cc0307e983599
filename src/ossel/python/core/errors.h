// Raising the project's error values as Python exceptions, the panic exception, and the C++
// exception boundary that every entry point runs its body behind.
#pragma once

#include <string>
#include <string_view>

#include "ossel/base/status.h"
#include "ossel/python/core/py_ref.h"

namespace ossel::python {

// The Python exception class of a directly raised Status, chosen by its canonical code.
PyObject* status_exception_class(StatusCanonical canonical);

// Sets the pending Python exception from a Status: its class follows the code, its single
// argument is the text form. Returns nullptr so that entry points can `return raise_status(..)`.
PyObject* raise_status(const Status& status);

// Sets `type` with a UTF-8 message (invalid UTF-8 in it is replaced, never an error).
PyObject* raise_message(PyObject* type, std::string_view message);

// ossel_renderers.PanicException: a BaseException subclass (so that `except Exception` does not
// swallow it) raised when a call stops on a broken internal invariant or on any C++ exception
// that escaped a body. Created once per process; returns a borrowed reference that stays valid
// for the life of the process, or nullptr with the creation error set.
PyObject* panic_exception_type();

// Sets PanicException(message) as the pending exception.
void raise_panic(std::string_view message);

// Translates the C++ exception being handled into the pending Python exception: ossel::Panic
// and any other std::exception become PanicException with the exception's message,
// std::bad_alloc becomes MemoryError. Call only inside a catch block.
void raise_from_current_cpp_exception() noexcept;

// Runs `body` (returning a new reference or nullptr with an exception set) and converts an
// escaping C++ exception into the Python one. The non-throwing path costs nothing.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_from_current_cpp_exception();
    return nullptr;
  }
}

// Adds the note "while processing '{name}'" to the pending exception through its add_note
// method where the interpreter has one (3.11 and later); any failure of that is ignored and
// the exception stays pending unchanged.
void add_argument_note(std::string_view parameter_name) noexcept;

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a UTF-8 character
// boundary; used to bound echoed input in messages.
std::string_view bounded_utf8(std::string_view text, size_t max_bytes) noexcept;

// The __qualname__ of a type, for messages ("int", "ToolMetadata"), at most 100 bytes.
std::string type_qualname(PyTypeObject* type);

// The `__name__` attribute of the type of `object` as read from Python (a metaclass may
// override it, so the result need not be a str); null with the exception set when the read
// fails.
PyRef type_name_attribute(PyObject* object);

}  // namespace ossel::python

namespace ossel::python {

// ossel_renderers.v0.ParseError: a ValueError subclass without docstring, created once per
// process on first request. A creation failure stops the call with the panic "Failed to
// initialize new exception type.". Borrowed, alive for the rest of the process.
PyObject* v0_parse_error_type();

}  // namespace ossel::python
