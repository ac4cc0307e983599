// Reading the package's o200k data file and the two cells built from it.
#include "ossel/python/models/o200k_tokenizers.h"

#include <string_view>

#include "ossel/python/core/convert.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/core/gil.h"
#include "ossel/tokenizers/cells.h"

namespace ossel::python {
namespace {

constinit ForeverCell<HarmonyTokenizer> g_harmony;
constinit ForeverCell<O200kBaseChatTokenizer> g_o200k_chat;

// Sets `flag` for the lifetime of the guard.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) noexcept : flag_(flag) { flag_ = true; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;
  ~FlagScope() { flag_ = false; }

 private:
  bool& flag_;
};

// Fetches `cell`'s tokenizer, building it from a fresh read of the data file when no build has
// succeeded yet. The read runs with the GIL held (it is Python code); the build releases it.
template <class T, StatusOr<T> (*Build)(std::string_view)>
PyResult<std::shared_ptr<const T>> shared_from_package(TokenizerCell<T>& cell) {
  if (std::shared_ptr<const T> ready = cell.peek()) return ready;

  // The read runs Python code, which could ask for this tokenizer again on the same thread (a
  // finaliser during a collection, an import hook). Parking behind our own build would never
  // end, so such a request is refused instead.
  static thread_local bool building_here = false;
  if (building_here) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the o200k vocabulary was requested again while it is being read");
    return raised();
  }

  bool python_error = false;  // the failed build's error is the pending Python exception
  auto loader = [&]() -> StatusOr<T> {
    FlagScope scope(building_here);
    PyResult<PyRef> text = read_o200k_vocabulary();
    if (!text) {
      python_error = true;
      return std::unexpected(Status(StatusCanonical::kUnknown, "o200k vocabulary read failed"));
    }
    Py_ssize_t size = 0;
    // The file is base64 and decimal digits: an ASCII `str`, whose UTF-8 form is its own
    // storage, so no copy of the 3.6 MB text is made.
    const char* data = PyUnicode_AsUTF8AndSize(text->get(), &size);
    if (data == nullptr) {
      python_error = true;
      return std::unexpected(Status(StatusCanonical::kUnknown, "o200k vocabulary read failed"));
    }
    GilRelease release;  // `text` stays referenced until after the build
    return Build(std::string_view(data, static_cast<std::size_t>(size)));
  };

  GilWaitHooks wait;
  StatusOr<std::shared_ptr<const T>> result = cell.get(loader, wait.hooks());
  if (result) return std::move(*result);
  if (python_error) return raised();
  raise_message(PyExc_ValueError, result.error().to_string());
  return raised();
}

}  // namespace

PyResult<PyRef> read_o200k_vocabulary() {
  PyRef resources = PyRef::steal(PyImport_ImportModule("importlib.resources"));
  if (!resources) return raised();
  PyRef files = PyRef::steal(PyObject_GetAttrString(resources.get(), "files"));
  if (!files) return raised();
  PyRef package_name = PyRef::steal(PyUnicode_FromString("ossel_renderers"));
  if (!package_name) return raised();
  PyRef root = PyRef::steal(PyObject_CallOneArg(files.get(), package_name.get()));
  if (!root) return raised();
  PyRef path =
      PyRef::steal(PyObject_CallMethod(root.get(), "joinpath", "s", "data/o200k_base.tiktoken"));
  if (!path) return raised();
  PyRef text = PyRef::steal(PyObject_CallMethod(path.get(), "read_text", "s", "utf-8"));
  if (!text) return raised();
  if (!PyUnicode_Check(text.get())) {
    raise_not_instance(text.get(), "str");
    return raised();
  }
  return text;
}

PyResult<std::shared_ptr<const HarmonyTokenizer>> shared_harmony_tokenizer() {
  return shared_from_package<HarmonyTokenizer, &build_harmony_tokenizer>(g_harmony.cell);
}

PyResult<std::shared_ptr<const O200kBaseChatTokenizer>> shared_o200k_base_chat_tokenizer() {
  return shared_from_package<O200kBaseChatTokenizer, &build_o200k_base_chat_tokenizer>(
      g_o200k_chat.cell);
}

}  // namespace ossel::python
