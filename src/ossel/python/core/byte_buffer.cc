// Taking bytes over from Python buffers, and the ByteBuffer class that exports them.
#include "ossel/python/core/byte_buffer.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "ossel/python/core/entry.h"
#include "ossel/python/core/errors.h"

namespace ossel::python {
namespace {

// Releases a buffer view on every path.
class ViewGuard {
 public:
  explicit ViewGuard(Py_buffer& view) noexcept : view_(view) {}
  ViewGuard(const ViewGuard&) = delete;
  ViewGuard& operator=(const ViewGuard&) = delete;
  ~ViewGuard() { PyBuffer_Release(&view_); }

 private:
  Py_buffer& view_;
};

// A null format means unsigned bytes; "B" is the same; "c" (a char) is one byte as well.
bool is_unsigned_byte_format(const char* format) {
  if (format == nullptr) return true;
  if (format[0] == '@' || format[0] == '=' || format[0] == '<' || format[0] == '>' ||
      format[0] == '!') {
    ++format;
  }
  return std::strcmp(format, "B") == 0 || std::strcmp(format, "c") == 0;
}

}  // namespace

PyResult<SharedBytes> SharedBytes::from_object(PyObject* object) {
  Py_buffer view;
  // A strided request accepts non-contiguous exporters, so that contiguity is checked here
  // and refused with this layer's own ValueError rather than the exporter's BufferError.
  if (PyObject_GetBuffer(object, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) return raised();
  ViewGuard guard(view);
  if (view.itemsize != 1 || !is_unsigned_byte_format(view.format)) {
    std::string_view format = view.format == nullptr ? "B" : view.format;
    raise_message(PyExc_BufferError,
                  fmt::format("buffer items must be unsigned bytes (format 'B'), got format "
                              "'{}' with items of {} bytes",
                              bounded_utf8(format, 32), view.itemsize));
    return raised();
  }
  if (!PyBuffer_IsContiguous(&view, 'C')) {
    PyErr_SetString(PyExc_ValueError, "Buffer is not C contiguous");
    return raised();
  }
  const auto* data = static_cast<const std::uint8_t*>(view.buf);
  auto size = static_cast<std::size_t>(view.len);
  if (Py_IS_TYPE(object, &PyBytes_Type)) {
    // A bytes object never changes and its storage moves nowhere while it lives: keep a
    // reference instead of the view.
    Py_INCREF(object);
    std::shared_ptr<const void> owner(object, [](const void* bytes) {
      Py_DECREF(static_cast<PyObject*>(const_cast<void*>(bytes)));
    });
    return SharedBytes(data, size, std::move(owner));
  }
  auto copy = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
  const std::uint8_t* copied = copy->data();
  return SharedBytes(copied, size, std::move(copy));
}

namespace {

int get_buffer(PyObject* self, Py_buffer* view, int flags) noexcept {
  const SharedBytes& bytes = object_of<ByteBufferClass>(self)->value;
  // Read-only: a request for a writable view fails inside PyBuffer_FillInfo with BufferError.
  return PyBuffer_FillInfo(view, self,
                           const_cast<std::uint8_t*>(bytes.data()),  // exported read-only
                           static_cast<Py_ssize_t>(bytes.size()), /*readonly=*/1, flags);
}

const PyType_Slot kByteBufferSlots[] = {{Py_bf_getbuffer, as_slot(&get_buffer)}};
const MethodBlock kByteBufferItems{.slots = kByteBufferSlots};

}  // namespace

constinit ClassDef ByteBufferClass::def = class_def<ByteBufferClass>(
    "ossel_renderers._ossel_renderers.ByteBuffer", "Read-only bytes shared without copying.",
    /*subclassable=*/false, &kByteBufferItems);

PyRef byte_buffer(const SharedBytes& bytes) {
  return create_object<ByteBufferClass>(type_object(ByteBufferClass::def), bytes);
}

}  // namespace ossel::python
