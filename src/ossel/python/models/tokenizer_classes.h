// The classes of ossel_renderers.tokenizers: `Tokenizer`, which wraps one shared ChatTokenizer
// and offers its encoding, decoding and special-token operations, and its sixteen argument-less
// subclasses, one per vocabulary. Also the fetch-and-wrap operations that the model classes use
// to give a renderer its tokenizer object.
//
// Tokenizer objects are immutable and not bound to a thread: any thread holding the GIL may use
// or free them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ossel/base/status.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/core/gil.h"
#include "ossel/python/core/py_ref.h"
#include "ossel/python/core/type_object.h"
#include "ossel/tokenizers/cells.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::python {

// Traits of `Tokenizer` (see object.h). The subclasses add no value of their own: their objects
// have this layout.
struct TokenizerClass {
  using Value = SharedTokenizer;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.tokenizers.Tokenizer";
  static constexpr std::string_view kName = "Tokenizer";
  static ClassDef def;
};

// The sixteen subclasses, in registration order.
enum class TokenizerClassId : std::uint8_t {
  kO200kBaseChat,
  kQwen3,
  kQwen35,
  kNemotron3,
  kHarmony,
  kGlm,
  kDeepSeekV3,
  kDeepSeekR1,
  kDeepSeekV31,
  kDeepSeekV4,
  kDeepSeekV41,
  kKimiK2Thinking,
  kKimiK2Base,
  kKimiK2Instruct,
  kKimiK25,
  kKimiK26,
};
inline constexpr std::size_t kTokenizerSubclassCount = 16;

// The class definition of a subclass; alive for the process.
ClassDef& tokenizer_class_def(TokenizerClassId id);

// The process-wide tokenizer of a subclass, built on first use (the package data file for
// Harmony and o200k chat, the embedded vocabulary otherwise). Failures: the Python exception of
// the data-file read, or ValueError with the Status text of a failed build; nothing is kept, so
// the next call tries again. Needs the GIL.
PyResult<SharedTokenizer> fetch_tokenizer(TokenizerClassId id);

// A new object of the subclass `id` holding `tokenizer` (the caller keeps its own reference if
// it needs one). A failure to create the object is returned as its Python error.
PyResult<PyRef> wrap_tokenizer_object(TokenizerClassId id, SharedTokenizer tokenizer);

// The shared tokenizer held by `object`, which must be a `Tokenizer` (or subclass) instance;
// any other object raises TypeError "'{}' object is not an instance of 'Tokenizer'".
PyResult<SharedTokenizer> tokenizer_from_py(PyObject* object);

// A failed build of a process-wide tokenizer as ValueError with the Status text.
template <class T>
PyResult<std::shared_ptr<const T>> tokenizer_result_to_py(
    StatusOr<std::shared_ptr<const T>> result) {
  if (result) return std::move(*result);
  raise_message(PyExc_ValueError, result.error().to_string());
  return raised();
}

// Calls one of the getters of ossel/tokenizers/cells.h from a thread holding the GIL. The first
// successful call runs with the GIL released, so that a build (hundreds of milliseconds, no
// Python code) or a wait behind another thread's build does not stall the interpreter; once the
// cell is known to be complete, the getter cannot block and is called with the GIL held.
template <class T, StatusOr<std::shared_ptr<const T>> (*Getter)(const CellWaitHooks&)>
PyResult<std::shared_ptr<const T>> fetch_embedded_tokenizer() {
  static std::atomic<bool> is_built{false};  // a complete cell never empties again
  if (is_built.load(std::memory_order_acquire)) return tokenizer_result_to_py(Getter({}));
  StatusOr<std::shared_ptr<const T>> result = [] {
    GilRelease release;
    return Getter({});
  }();
  if (result) is_built.store(true, std::memory_order_release);
  return tokenizer_result_to_py(std::move(result));
}

}  // namespace ossel::python
