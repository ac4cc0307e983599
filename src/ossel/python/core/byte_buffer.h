// Immutable byte strings shared between Python objects without copying: SharedBytes points
// into a Python `bytes` object (kept referenced) or into a private copy, and ByteBuffer is the
// class that hands such bytes to Python through the buffer protocol, read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ossel/python/core/object.h"
#include "ossel/python/core/py_ref.h"

namespace ossel::python {

// A read-only byte span and the owner that keeps it alive; copies share the owner through an
// atomic reference count. The last copy releases the owner (a viewed `bytes` object is then
// let go), which must happen with the interpreter lock held: every holder is a Python object
// or a value inside a call.
class SharedBytes {
 public:
  // Takes the bytes of any object offering a buffer. The view is requested with strides and
  // format and checked here: items must be single unsigned bytes (BufferError otherwise) laid
  // out as one C-contiguous block (ValueError "Buffer is not C contiguous"). An exact `bytes`
  // object is shared with no copy; anything else is copied once and its view released at
  // once, so later changes to a mutable source are not seen. An object without a buffer
  // raises the interpreter's TypeError.
  static PyResult<SharedBytes> from_object(PyObject* object);

  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return std::string_view(reinterpret_cast<const char*>(a.data_), a.size_) ==
           std::string_view(reinterpret_cast<const char*>(b.data_), b.size_);
  }

 private:
  SharedBytes(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}

  const std::uint8_t* data_;
  std::size_t size_;
  std::shared_ptr<const void> owner_;
};

// `ossel_renderers._ossel_renderers.ByteBuffer`: no constructor, no methods; it exports its
// bytes read-only through the buffer protocol (so `bytes(b)` copies them and `memoryview(b)`
// views them in place). Not a `bytes` instance.
struct ByteBufferClass {
  using Value = SharedBytes;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers._ossel_renderers.ByteBuffer";
  static constexpr std::string_view kName = "ByteBuffer";
  static ClassDef def;
};

// A new ByteBuffer sharing `bytes`.
PyRef byte_buffer(const SharedBytes& bytes);

}  // namespace ossel::python
