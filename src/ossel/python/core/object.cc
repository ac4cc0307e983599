// Thread-binding messages of the module's objects.
#include "ossel/python/core/object.h"

#include <fmt/format.h>

#include "ossel/python/core/errors.h"

namespace ossel::python {

void raise_unsendable(std::string_view backing_name, unsigned long current, unsigned long owner) {
  // The text of a failed equality assertion between the calling and the creating thread.
  raise_panic(
      fmt::format("assertion `left == right` failed: {} is unsendable, but sent to another thread\n"
                  "  left: ThreadId({})\n right: ThreadId({})",
                  backing_name, current, owner));
}

void report_dropped_on_other_thread(std::string_view backing_name) noexcept {
  // Deallocation may run while an exception is pending (for example during unwinding of a
  // failed call); keep it across the report.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  std::string message =
      fmt::format("{} is unsendable, but is being dropped on another thread", backing_name);
  raise_message(PyExc_RuntimeError, message);
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

}  // namespace ossel::python
