// Members shared by the span variant classes that have a token count: `token_count()` and
// `len()` (so a span of zero tokens is false in a truth test).
#pragma once

#include <cstdint>
#include <limits>

#include "ossel/python/core/entry.h"
#include "ossel/python/core/stub_records.h"

namespace ossel::python {

template <class C, std::uint64_t (*Count)(const typename C::Value&)>
struct TokenCountMembers {
  static PyRef token_count(Object<C>& self) {
    return PyRef::steal(PyLong_FromUnsignedLongLong(Count(self.value)));
  }

  // The length slot, with the shared borrow of every reader.
  static Py_ssize_t length(PyObject* self) noexcept {
    PyObject* count = method_noargs<C, Borrow::kShared, &token_count>(self, nullptr);
    if (count == nullptr) return -1;
    Py_ssize_t length = PyLong_AsSsize_t(count);
    Py_DECREF(count);
    return length;
  }

  // The type-stub record of these members, linked when a class uses them.
  static StubMethodBlock stub_block() {
    return {.identity = &stub_identity_of<C>,
            .methods = {{.name = "__len__", .returns = &stub_int},
                        stub_method(method(), {}, &stub_int)},
            .source_file = "token_span_impl",
            .source_line = 0};
  }
  static inline const StubBlockLink kStubs{&stub_block};

  static PyMethodDef method() {
    static_cast<void>(&kStubs);
    return {"token_count", as_method(&method_noargs<C, Borrow::kShared, &token_count>),
            METH_NOARGS, "token_count($self)\n--\n\nThe number of tokens the span stands for."};
  }
  // A mapping length rather than a sequence one: the classes must not pass the interpreter's
  // sequence test.
  static PyType_Slot length_slot() { return {Py_mp_length, as_slot(&length)}; }
};

}  // namespace ossel::python
