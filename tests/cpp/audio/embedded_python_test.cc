// The embedded interpreter and the fixture files of the audio tests (see embedded_python.h),
// and a check that the interpreter runs with the development environment's packages.
#include "embedded_python.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "ossel/torch/stable_api.h"

namespace ossel::testing {

bool ensure_python() {
  static const bool is_running = [] {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The executable decides the prefix and thereby the environment's site-packages.
    PyStatus status =
        PyConfig_SetBytesString(&config, &config.program_name, OSSEL_PYTHON_EXECUTABLE);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) return false;
    PyEval_SaveThread();
    return true;
  }();
  return is_running;
}

std::string run_python(const std::string& code) {
  if (!ensure_python()) return "the Python interpreter did not start";
  PythonLock lock;
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  PyObject* globals = PyModule_GetDict(main);       // borrowed
  PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals, globals);
  if (result != nullptr) {
    Py_DECREF(result);
    return {};
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "Python error";
  if (PyObject* repr = value ? PyObject_Repr(value) : nullptr) {
    if (const char* utf8 = PyUnicode_AsUTF8(repr)) text = utf8;
    Py_DECREF(repr);
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

std::string python_bytes(const std::string& code) {
  const std::string failure = run_python(code);
  if (!failure.empty()) {
    ADD_FAILURE() << failure;
    return {};
  }
  PythonLock lock;
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  PyObject* result = PyDict_GetItemString(globals, "result");           // borrowed
  if (result == nullptr || !PyBytes_Check(result)) {
    ADD_FAILURE() << "the code left no bytes in `result`";
    return {};
  }
  return std::string(PyBytes_AS_STRING(result), PyBytes_GET_SIZE(result));
}

void set_python_bytes(const std::string& name, const std::string& bytes) {
  ASSERT_TRUE(ensure_python());
  PythonLock lock;
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
  PyObject* value = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  ASSERT_NE(value, nullptr);
  PyDict_SetItemString(globals, name.c_str(), value);
  Py_DECREF(value);
}

std::string bind_torch() {
  static const std::string failure = []() -> std::string {
    std::string imported = run_python("import torch");
    if (!imported.empty()) return imported;
    auto bound = torch_stable::init(torch_stable::kLibtorchCpuName);
    return bound ? std::string() : bound.error().to_string();
  }();
  return failure;
}

const std::string& fixture_dir(std::string* reason) {
  static std::string dir;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string pattern = (base / "ossel-audio-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      failure = "could not make a temporary folder";
      return;
    }
    const std::filesystem::path script =
        std::filesystem::path(OSSEL_TESTDATA_DIR) / "audio" / "make_fixtures.py";
    failure = run_python("import runpy, sys\nsys.argv = ['make_fixtures', r'''" + pattern +
                         "''']\nrunpy.run_path(r'''" + script.string() +
                         "''', run_name='__main__')\n");
    if (failure.empty()) dir = pattern;
  });
  if (reason != nullptr) *reason = failure;
  return dir;
}

namespace {

TEST(EmbeddedPython, ImportsTheEnvironmentPackages) {
  ASSERT_TRUE(ensure_python());
  EXPECT_EQ(run_python("import numpy, librosa"), "");
}

}  // namespace
}  // namespace ossel::testing

namespace ossel::testing {
namespace {

// Removes the fixture folder when the program ends.
class FixtureCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    const std::string& dir = fixture_dir();
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new FixtureCleanup);

}  // namespace
}  // namespace ossel::testing

// The interpreter (with numpy, torch and librosa loaded) stays up until the program exits, so
// under LeakSanitizer everything it holds would count as leaked; only its own memory is left
// out here, so a leak of this project's code still reports.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3\n"
         "leak:_PyObject_Malloc\n"
         "leak:site-packages\n"
         "leak:libcrypto\n";
}
