// Raising the project's error values as Python exceptions.
#pragma once

#include <Python.h>

#include "ossel/base/status.h"

namespace ossel::python {

// The Python exception class of a directly raised Status, chosen by its canonical code.
PyObject* status_exception_class(StatusCanonical canonical);

// Sets the pending Python exception from a Status: its class follows the code, its single
// argument is the text form. Returns nullptr so that entry points can `return raise_status(..)`.
PyObject* raise_status(const Status& status);

}  // namespace ossel::python
