// Releasing the interpreter lock (GIL) around pure C++ work, and the wait hooks that let a
// process-wide tokenizer cell park a Python thread without holding the lock.
#pragma once

#include "ossel/python/core/py_ref.h"
#include "ossel/tokenizers/cells.h"

namespace ossel::python {

// Releases the GIL for the lifetime of the guard and takes it back when the guard goes away,
// also when a C++ exception (a panic) leaves the scope. No Python object may be touched while
// the guard is alive; views into immutable objects that the caller keeps alive (the UTF-8 buffer
// of a `str` argument) stay valid.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Hooks for TokenizerCell::get called with the GIL held: the GIL is released only while the
// caller actually parks behind another thread's build, so that the builder (which may need the
// GIL) can finish. `saved` must outlive the get() call.
struct GilWaitHooks {
  PyThreadState* saved = nullptr;

  CellWaitHooks hooks() noexcept {
    return CellWaitHooks{
        .before_wait =
            [](void* context) { static_cast<GilWaitHooks*>(context)->saved = PyEval_SaveThread(); },
        .after_wait =
            [](void* context) { PyEval_RestoreThread(static_cast<GilWaitHooks*>(context)->saved); },
        .context = this,
    };
  }
};

}  // namespace ossel::python
