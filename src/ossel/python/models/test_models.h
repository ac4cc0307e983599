// Model classes over the C++ test format, for the Python tests of the renderer and parser bases.
#pragma once

#include "ossel/python/core/py_ref.h"

namespace ossel::python {

// Adds `_FakeParser`, `_FakeModel` and `_FakeV0Model` to the module (outside `__all__`).
PyResult<void> add_model_testing_probes(PyObject* module);

}  // namespace ossel::python
