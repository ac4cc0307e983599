// BytesLike: an immutable byte string of ossel_renderers.chat taken from any C-contiguous byte
// buffer, sharing an exact `bytes` object instead of copying it. Its class is created on first
// use and not added to the module.
#pragma once

#include <string_view>

#include "ossel/python/core/byte_buffer.h"
#include "ossel/python/core/object.h"

namespace ossel::python {

struct BytesLikeClass {
  using Value = SharedBytes;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.BytesLike";
  static constexpr std::string_view kName = "BytesLike";
  static ClassDef def;
};

// Adds the class as `_BytesLike` to the module, for the tests (it is never registered).
PyResult<void> add_bytes_like_probe(PyObject* module);

}  // namespace ossel::python
