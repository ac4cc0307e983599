// Object layout of the module's classes: the borrow flag, the per-level thread record and the
// backing value; object creation and the free routine.
//
// A class is described to the templates by a traits type C:
//   using Value = ...;                        the backing value of this level
//   using Base = void | <traits of the base>; the base level, whose object is a prefix of ours
//   static constexpr bool kThreadBound;       objects are bound to their creating thread
//   static constexpr const char* kBackingName;  names the level in the thread messages
//   static ClassDef def;                      the class definition (type_object.h)
// Object<C> is then { PyObject_HEAD, borrow flag, [base levels], thread record, value }.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ossel/python/core/py_ref.h"
#include "ossel/python/core/type_object.h"

namespace ossel::python {

// Any number of shared borrows or one exclusive borrow. Every update happens in an entry
// point's prologue or epilogue with the interpreter lock held, which serialises them, so plain
// integer updates are atomic with respect to every other Python thread (a body that releases
// the lock does so between the two, never while changing the flag).
class BorrowFlag {
 public:
  bool try_shared() noexcept {
    if (state_ < 0) return false;
    ++state_;
    return true;
  }
  void release_shared() noexcept { --state_; }
  bool try_exclusive() noexcept {
    if (state_ != 0) return false;
    state_ = -1;
    return true;
  }
  void release_exclusive() noexcept { state_ = 0; }
  bool is_exclusive() const noexcept { return state_ < 0; }

 private:
  Py_ssize_t state_ = 0;  // 0 free, n > 0 shared borrows, -1 one exclusive borrow
};

struct ObjectHead {
  PyObject_HEAD BorrowFlag borrow;
};

// The creating thread of one level of a thread-bound class; empty otherwise.
template <bool kBound>
struct ThreadRecord {
  unsigned long thread = 0;  // PyThread_get_thread_ident() of the creating thread
};
template <>
struct ThreadRecord<false> {};

template <class C>
struct Object;

namespace detail {
template <class C>
struct BaseLevel {
  using type = Object<typename C::Base>;
};
template <class C>
  requires std::is_void_v<typename C::Base>
struct BaseLevel<C> {
  using type = ObjectHead;
};
}  // namespace detail

template <class C>
struct Object : detail::BaseLevel<C>::type {
  [[no_unique_address]] ThreadRecord<C::kThreadBound> owner;
  typename C::Value value;
};

// The object behind `self`; the caller knows its class (a slot or method of class C, whose
// receiver the interpreter has checked).
template <class C>
Object<C>* object_of(PyObject* self) noexcept {
  return reinterpret_cast<Object<C>*>(self);
}

// Messages of the thread binding ("{} is unsendable, but sent to another thread" with both
// thread identities), raised as the panic exception.
void raise_unsendable(std::string_view backing_name, unsigned long current, unsigned long owner);
// Reports through the unraisable hook that a thread-bound object is freed on another thread.
void report_dropped_on_other_thread(std::string_view backing_name) noexcept;

// True when the calling thread may use the level C of `object`; otherwise sets the panic.
template <class C>
bool check_thread(const Object<C>& object) noexcept {
  if constexpr (C::kThreadBound) {
    unsigned long current = PyThread_get_thread_ident();
    if (object.owner.thread != current) {
      raise_unsendable(C::kBackingName, current, object.owner.thread);
      return false;
    }
  }
  return true;
}

namespace detail {

// True when some level of C down to its root is thread-bound.
template <class C>
constexpr bool any_level_thread_bound() {
  if constexpr (C::kThreadBound) {
    return true;
  } else if constexpr (!std::is_void_v<typename C::Base>) {
    return any_level_thread_bound<typename C::Base>();
  } else {
    return false;
  }
}

// The calling thread for the thread records of C's levels; 0, without asking the system, when
// no level records one.
template <class C>
unsigned long creating_thread() noexcept {
  if constexpr (any_level_thread_bound<C>()) {
    return PyThread_get_thread_ident();
  } else {
    return 0;
  }
}

// The memory of a few freed objects of exactly class C, for the next ones. A read of a nested
// field (Message.author, Message.content) makes an object that is usually freed before the next
// read makes another; with no other object of its size alive, the allocator gave its pool back
// on every free and set it up again on the next allocation (a Message.content read: 27.4 ->
// 21.4 ns, Message.author 20.9 -> 16.0 ns; bench/chat_classes_vs_python.py). Only touched with the
// interpreter lock held; what is kept at exit stays allocated.
template <class C>
struct FreeList {
  static constexpr int kCapacity = 8;
  static inline void* items[kCapacity] = {};
  static inline int count = 0;

  static void* take() noexcept { return count > 0 ? items[--count] : nullptr; }
  // False when full: the caller frees the memory.
  static bool keep(void* memory) noexcept {
    if (count == kCapacity) return false;
    items[count++] = memory;
    return true;
  }
};

template <class C, class V, class... BaseValues>
void construct_levels(Object<C>* object, unsigned long thread, V&& value,
                      BaseValues&&... base_values) {
  if constexpr (!std::is_void_v<typename C::Base>) {
    construct_levels<typename C::Base>(object, thread, std::forward<BaseValues>(base_values)...);
  } else {
    static_assert(sizeof...(BaseValues) == 0, "one value per level, derived level first");
  }
  if constexpr (C::kThreadBound) object->owner.thread = thread;
  new (&object->value) typename C::Value(std::forward<V>(value));
}

template <class C>
void destroy_levels(Object<C>* object, unsigned long current) noexcept {
  if constexpr (C::kThreadBound) {
    if (object->owner.thread != current) {
      // The value may only be touched on its own thread: report it and leave it allocated.
      report_dropped_on_other_thread(C::kBackingName);
    } else {
      std::destroy_at(&object->value);
    }
  } else {
    std::destroy_at(&object->value);
  }
  if constexpr (!std::is_void_v<typename C::Base>) {
    destroy_levels<typename C::Base>(object, current);
  }
}

}  // namespace detail

// Allocates an object of `type` (class C or, for a subclassable C, a subclass) and moves the
// values in: this level's value first, then one per base level. The borrow flag starts free and
// thread-bound levels record the calling thread. Returns nullptr with MemoryError set when the
// allocation fails (the values are dropped).
//
// An object of exactly class C without collector support is allocated directly: every byte of
// it is written by the constructors below, so the zeroing and flag tests of the generic
// allocation are skipped (with the thread lookup below left out, a Message.author read went
// from 34 to 29 ns; bench/chat_classes_vs_python.py), and the memory of a freed one is reused
// (see FreeList). Subclasses, which may add a __dict__ or collector fields, keep their type's
// allocation.
template <class C, class V, class... BaseValues>
PyRef create_object(PyTypeObject* type, V&& value, BaseValues&&... base_values) {
  PyObject* raw = nullptr;
  if (!C::def.has_gc && type == C::def.type) {
    raw = static_cast<PyObject*>(detail::FreeList<C>::take());
    if (raw == nullptr) {
      raw = static_cast<PyObject*>(PyObject_Malloc(static_cast<std::size_t>(type->tp_basicsize)));
      if (raw == nullptr) return PyRef::steal(PyErr_NoMemory());
    }
    PyObject_Init(raw, type);  // takes the reference to the heap type its instances own
  } else {
    raw = type->tp_alloc(type, 0);
    if (raw == nullptr) return {};
  }
  auto* object = object_of<C>(raw);
  new (&object->borrow) BorrowFlag();
  detail::construct_levels<C>(object, detail::creating_thread<C>(), std::forward<V>(value),
                              std::forward<BaseValues>(base_values)...);
  return PyRef::steal(raw);
}

// The free routine of class C (Py_tp_dealloc): drops each level's value (for a thread-bound
// level only on its creating thread), then frees the memory as object does.
template <class C>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  if (C::def.has_gc) PyObject_GC_UnTrack(self);
  detail::destroy_levels<C>(object_of<C>(self), detail::creating_thread<C>());
  if (C::def.has_gc || type != C::def.type || !detail::FreeList<C>::keep(self)) {
    type->tp_free(self);
  }
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// The definition fields that follow from the traits.
template <class C>
constexpr ClassDef class_def(const char* qualified_name, const char* doc, bool subclassable,
                             const MethodBlock* generated = nullptr, bool has_gc = false) {
  ClassDef* base = nullptr;
  if constexpr (!std::is_void_v<typename C::Base>) base = &C::Base::def;
  return ClassDef{.qualified_name = qualified_name,
                  .doc = doc,
                  .base = base,
                  .subclassable = subclassable,
                  .thread_bound = C::kThreadBound,
                  .has_gc = has_gc,
                  .basicsize = sizeof(Object<C>),
                  .dealloc = &dealloc<C>,
                  .generated = generated};
}

}  // namespace ossel::python
