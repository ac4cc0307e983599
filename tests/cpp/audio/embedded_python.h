// The Python interpreter of the audio tests: started once for the test program from the
// development environment's executable (so numpy, librosa and soundfile are importable), then
// released, so that tests run on a thread that does not hold the interpreter lock, as the
// resampler may be called.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace ossel::testing {

// Starts the interpreter on first use; false when it could not start.
bool ensure_python();

// Runs `code` in __main__ with the interpreter lock taken; returns the text of the exception it
// raised, or an empty text.
std::string run_python(const std::string& code);

// Runs `code` (as run_python) and returns the bytes it left in the global `result`; empty when
// it failed (the failure is added to the current test).
std::string python_bytes(const std::string& code);

// Stores `bytes` as the bytes object named `name` in __main__.
void set_python_bytes(const std::string& name, const std::string& bytes);

// Imports torch in the interpreter (its libtorch becomes resident) and binds the stable
// interface to it; an empty text on success, else why not.
std::string bind_torch();

// Holds the interpreter lock for one scope.
class PythonLock {
 public:
  PythonLock() : state_(PyGILState_Ensure()) {}
  ~PythonLock() { PyGILState_Release(state_); }
  PythonLock(const PythonLock&) = delete;
  PythonLock& operator=(const PythonLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// The folder of the fixtures that tests/data/audio/make_fixtures.py wrote for this run (made on
// first use), or an empty text with `reason` set when they could not be made.
const std::string& fixture_dir(std::string* reason = nullptr);

}  // namespace ossel::testing
