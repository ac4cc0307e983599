// The extension module ossel_renderers._ossel_renderers: its static definition and the
// single execution step of multi-phase initialisation.
//
// The step binds libtorch's stable C interface first (the audio features and tensor utilities
// run on the libtorch that `torch` has loaded), then adds the classes in their fixed order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "ossel/torch/stable_api.h"

namespace ossel::python {
namespace {

constexpr const char* kModuleDoc =
    "ossel_renderers._ossel_renderers - Native extension module for public chat types";

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%.100s' object cannot be converted to 'PyModule'",
                 Py_TYPE(module)->tp_name);
    return -1;
  }
  auto bound = torch_stable::init(torch_stable::kLibtorchCpuName);
  if (!bound) {
    std::string message = "ossel_renderers: could not bind libtorch's stable ABI (" +
                          bound.error().to_string() + "). Ensure `torch` is importable.";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    return -1;
  }
  PyObject* all = PyList_New(0);
  if (all == nullptr) return -1;
  if (PyModule_AddObject(module, "__all__", all) < 0) {
    Py_DECREF(all);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ossel_renderers",  // m_name
    kModuleDoc,          // m_doc
    0,                   // m_size: no per-module state
    nullptr,             // m_methods
    module_slots,        // m_slots
    nullptr,             // m_traverse
    nullptr,             // m_clear
    nullptr,             // m_free
};

}  // namespace
}  // namespace ossel::python

PyMODINIT_FUNC PyInit__ossel_renderers(void) {
  return PyModuleDef_Init(&ossel::python::module_def);
}
