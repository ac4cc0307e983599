// Entry wrappers: the C-callable functions that method tables and slots point at.
//
// Each wrapper runs the common prologue (argument matching, thread check of thread-bound
// classes, borrow of the receiver) and epilogue (borrow released on every path, a C++
// exception turned into PanicException or MemoryError) around a body. Bodies return a PyRef:
// a new reference, or null with the Python exception set. The receiver's class is not tested
// again here: the interpreter's method and attribute descriptors already refuse a receiver of
// another class with TypeError before the wrapper runs.
//
// In a method table a wrapper is cast to PyCFunction with `as_method(...)`.
#pragma once

#include <array>
#include <cstddef>

#include "ossel/python/core/args.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/core/object.h"
#include "ossel/python/core/py_ref.h"

namespace ossel::python {

enum class Borrow { kNone, kShared, kExclusive };

// Holds the receiver's borrow for the duration of a call.
template <class C, Borrow B>
class ReceiverGuard {
 public:
  explicit ReceiverGuard(Object<C>* object) noexcept : object_(object) {}
  ReceiverGuard(const ReceiverGuard&) = delete;
  ReceiverGuard& operator=(const ReceiverGuard&) = delete;
  ~ReceiverGuard() {
    if (!held_) return;
    if constexpr (B == Borrow::kShared) object_->borrow.release_shared();
    if constexpr (B == Borrow::kExclusive) object_->borrow.release_exclusive();
  }

  // Thread check, then the borrow; false with the exception set.
  bool acquire() noexcept {
    if (!check_thread<C>(*object_)) return false;
    if constexpr (B == Borrow::kShared) {
      if (!object_->borrow.try_shared()) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
      }
    }
    if constexpr (B == Borrow::kExclusive) {
      if (!object_->borrow.try_exclusive()) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
      }
    }
    held_ = true;
    return true;
  }

 private:
  Object<C>* object_;
  bool held_ = false;
};

// A shared borrow of an object that is not the receiver (an argument whose value is copied, the
// other operand of a comparison). Released when the guard goes away.
template <class C>
class SharedBorrow {
 public:
  explicit SharedBorrow(Object<C>* object) noexcept
      : object_(object), held_(object->borrow.try_shared()) {}
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (held_) object_->borrow.release_shared();
  }
  explicit operator bool() const noexcept { return held_; }

 private:
  Object<C>* object_;
  bool held_;
};

// Storage for the matched arguments of one call (at least one slot, so that it is never empty).
constexpr std::size_t slot_count(const ArgSpec& spec) { return spec.size() > 0 ? spec.size() : 1; }

template <class F>
PyCFunction as_method(F* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

template <class F>
void* as_slot(F* function) noexcept {
  return reinterpret_cast<void*>(function);
}

// ---------------------------------------------------------------------------- instance methods

// METH_NOARGS.
template <class C, Borrow B, PyRef (*Body)(Object<C>&)>
PyObject* method_noargs(PyObject* self, PyObject* /*unused*/) noexcept {
  return guarded([&]() -> PyObject* {
    Object<C>* object = object_of<C>(self);
    ReceiverGuard<C, B> guard(object);
    if (!guard.acquire()) return nullptr;
    return Body(*object).release();
  });
}

// METH_FASTCALL | METH_KEYWORDS. Arguments are matched before the thread check and borrow.
template <class C, Borrow B, const ArgSpec& Spec, PyRef (*Body)(Object<C>&, const Args&)>
PyObject* method_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, slot_count(Spec)> bound;
    if (!bind_fastcall(Spec, args, nargs, kwnames, bound.data())) return nullptr;
    Object<C>* object = object_of<C>(self);
    ReceiverGuard<C, B> guard(object);
    if (!guard.acquire()) return nullptr;
    return Body(*object, Args(Spec, bound.data())).release();
  });
}

// -------------------------------------------------------- static methods, class methods, functions

// METH_STATIC | METH_NOARGS.
template <PyRef (*Body)()>
PyObject* static_noargs(PyObject* /*null*/, PyObject* /*unused*/) noexcept {
  return guarded([&]() -> PyObject* { return Body().release(); });
}

// METH_STATIC | METH_FASTCALL | METH_KEYWORDS, and module functions (the first argument is the
// module, which the body does not need).
template <const ArgSpec& Spec, PyRef (*Body)(const Args&)>
PyObject* static_fastcall(PyObject* /*module_or_null*/, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, slot_count(Spec)> bound;
    if (!bind_fastcall(Spec, args, nargs, kwnames, bound.data())) return nullptr;
    return Body(Args(Spec, bound.data())).release();
  });
}

// METH_CLASS | METH_NOARGS: the body receives the class object the method was called on.
template <PyRef (*Body)(PyTypeObject*)>
PyObject* classmethod_noargs(PyObject* cls, PyObject* /*unused*/) noexcept {
  return guarded(
      [&]() -> PyObject* { return Body(reinterpret_cast<PyTypeObject*>(cls)).release(); });
}

// METH_CLASS | METH_FASTCALL | METH_KEYWORDS.
template <const ArgSpec& Spec, PyRef (*Body)(PyTypeObject*, const Args&)>
PyObject* classmethod_fastcall(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, slot_count(Spec)> bound;
    if (!bind_fastcall(Spec, args, nargs, kwnames, bound.data())) return nullptr;
    return Body(reinterpret_cast<PyTypeObject*>(cls), Args(Spec, bound.data())).release();
  });
}

// ---------------------------------------------------------------------------------- type slots

// Py_tp_new: the body creates the object for the class being instantiated.
template <const ArgSpec& Spec, PyRef (*Body)(PyTypeObject*, const Args&)>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, slot_count(Spec)> bound;
    if (!bind_tuple(Spec, args, kwargs, bound.data())) return nullptr;
    return Body(type, Args(Spec, bound.data())).release();
  });
}

// Py_tp_repr, with a shared borrow.
template <class C, PyRef (*Body)(Object<C>&)>
PyObject* repr(PyObject* self) noexcept {
  return method_noargs<C, Borrow::kShared, Body>(self, nullptr);
}

// Unary slots (Py_tp_iter, Py_tp_iternext), with the receiver's borrow B.
template <class C, Borrow B, PyRef (*Body)(Object<C>&)>
PyObject* slot_unary(PyObject* self) noexcept {
  return method_noargs<C, B, Body>(self, nullptr);
}

// Py_mp_subscript, with a shared borrow.
template <class C, PyRef (*Body)(Object<C>&, PyObject*)>
PyObject* slot_subscript(PyObject* self, PyObject* key) noexcept {
  return guarded([&]() -> PyObject* {
    Object<C>* object = object_of<C>(self);
    ReceiverGuard<C, Borrow::kShared> guard(object);
    if (!guard.acquire()) return nullptr;
    return Body(*object, key).release();
  });
}

// Py_mp_length (and Py_sq_length), with a shared borrow; -1 with the exception set on failure.
template <class C, Py_ssize_t (*Body)(Object<C>&)>
Py_ssize_t slot_length(PyObject* self) noexcept {
  Py_ssize_t length = -1;
  guarded([&]() -> PyObject* {
    Object<C>* object = object_of<C>(self);
    ReceiverGuard<C, Borrow::kShared> guard(object);
    if (!guard.acquire()) return nullptr;
    length = Body(*object);
    return Py_None;  // borrowed; only tested against null
  });
  return length;
}

// Py_sq_contains, with a shared borrow: the body gives 1, 0, or -1 with the exception set.
template <class C, int (*Body)(Object<C>&, PyObject*)>
int slot_contains(PyObject* self, PyObject* item) noexcept {
  int result = -1;
  guarded([&]() -> PyObject* {
    Object<C>* object = object_of<C>(self);
    ReceiverGuard<C, Borrow::kShared> guard(object);
    if (!guard.acquire()) return nullptr;
    result = Body(*object, item);
    return Py_None;  // borrowed; only tested against null
  });
  return result;
}

// Py_tp_richcompare, with a shared borrow of the receiver.
template <class C, PyRef (*Body)(Object<C>&, PyObject*, int)>
PyObject* richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guarded([&]() -> PyObject* {
    Object<C>* object = object_of<C>(self);
    ReceiverGuard<C, Borrow::kShared> guard(object);
    if (!guard.acquire()) return nullptr;
    return Body(*object, other, op).release();
  });
}

// ----------------------------------------------------------------------------- attributes

// Getter of a PyGetSetDef, with a shared borrow.
template <class C, PyRef (*Body)(Object<C>&)>
PyObject* getter(PyObject* self, void* /*closure*/) noexcept {
  return method_noargs<C, Borrow::kShared, Body>(self, nullptr);
}

// Setter of a PyGetSetDef: refuses deletion, checks the thread, converts the value to T with
// Conv::from (a failure leaves the object untouched), then takes the exclusive borrow and
// assigns.
template <class C, class T, void (*Assign)(Object<C>&, T&&), class Conv = Converter<T>>
int setter(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
  PyObject* status = guarded([&]() -> PyObject* {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return nullptr;
    }
    Object<C>* object = object_of<C>(self);
    if (!check_thread<C>(*object)) return nullptr;
    PyResult<T> converted = Conv::from(value);
    if (!converted) return nullptr;
    ReceiverGuard<C, Borrow::kExclusive> guard(object);
    if (!guard.acquire()) return nullptr;
    Assign(*object, std::move(*converted));
    return Py_None;  // borrowed; only tested against null
  });
  return status == nullptr ? -1 : 0;
}

}  // namespace ossel::python
