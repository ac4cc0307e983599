// Classes that exercise the binding layer from the Python tests: a subclassable, thread-bound
// base without constructor and a final, thread-bound subclass with one (the shape of the
// renderer and parser classes). They are added to the module, outside `__all__`, only when the
// environment variable OSSEL_RENDERERS_TEST_PROBES is set and not empty at import.
#pragma once

#include "ossel/python/core/py_ref.h"

namespace ossel::python {

// Adds `_ProbeBase` and `_ThreadBoundProbe` to the module.
PyResult<void> add_testing_probes(PyObject* module);

}  // namespace ossel::python
