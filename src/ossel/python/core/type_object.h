// Class definitions and their lazily created heap types.
//
// Every class of the module is a ClassDef: constant data (qualified name, documentation, base,
// flags, generated items) plus a registry of method blocks and the process-wide cell of its type
// object. Method blocks register themselves while the shared library loads (a static
// BlockRegistration next to the block), so the registries are complete before Python runs any
// code of ours. The type object is built from the definition on the first request with
// PyType_FromSpecWithBases and kept for the life of the process.
#pragma once

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "ossel/python/core/py_ref.h"

namespace ossel::python {

// A class attribute computed when the type object is created (enumeration members).
struct ClassAttribute {
  const char* name;
  PyRef (*make)();  // nullptr result: a Python exception is set
};

// A group of methods, attribute accessors, type slots and class attributes of one class. The
// arrays carry no terminators; the type-creation step adds them.
struct MethodBlock {
  std::span<const PyMethodDef> methods = {};
  std::span<const PyGetSetDef> getset = {};
  std::span<const PyType_Slot> slots = {};
  std::span<const ClassAttribute> attributes = {};
};

class BlockRegistration;

// The Python name in a qualified name: the part after the last point (all of it without one).
constexpr std::string_view bare_name(std::string_view qualified) {
  return qualified.substr(qualified.rfind('.') + 1);
}

struct ClassDef {
  // "ossel_renderers.chat.ToolMetadata": the __module__, a point, the Python name.
  const char* qualified_name;
  // "ToolMetadata(name, value)\n--\n\n" followed by the docstring proper for a class with a
  // constructor; the docstring alone otherwise; "" for none (__doc__ is then None).
  const char* doc;
  ClassDef* base;  // nullptr: object
  bool subclassable;
  bool thread_bound;
  bool has_gc;  // the objects hold Python references; a block supplies traverse and clear
  Py_ssize_t basicsize;
  destructor dealloc;
  const MethodBlock* generated;  // field accessors and value slots, may be nullptr

  // Method blocks registered at load time (an intrusive list, pushed to atomically).
  std::atomic<const BlockRegistration*> registry{nullptr};

  // The type object cell, read and written with the interpreter lock held.
  PyTypeObject* type = nullptr;
  bool dict_complete = false;
  unsigned long dict_filling_thread = 0;  // the thread computing class attributes, 0 for none

  // Interned strs of module_name() and name(), made on first use by public_class_attribute and
  // kept for the process (read and written with the interpreter lock held).
  mutable PyObject* module_name_str = nullptr;
  mutable PyObject* name_str = nullptr;

  // The Python name, the part after the last point.
  std::string_view name() const { return bare_name(qualified_name); }
  // The public module, the part before the last point ("ossel_renderers.chat").
  std::string_view module_name() const {
    const char* dot = std::strrchr(qualified_name, '.');
    return dot == nullptr ? std::string_view() : std::string_view(qualified_name, dot);
  }
};

// Adds a method block to a class's registry when the library loads; define one static instance
// per block next to it. Registration allocates nothing and may run concurrently with others.
class BlockRegistration {
 public:
  BlockRegistration(ClassDef& cls, const MethodBlock& block) noexcept;
  BlockRegistration(const BlockRegistration&) = delete;
  BlockRegistration& operator=(const BlockRegistration&) = delete;

  const MethodBlock& block() const noexcept { return *block_; }
  const BlockRegistration* next() const noexcept { return next_; }

 private:
  const MethodBlock* block_;
  const BlockRegistration* next_ = nullptr;
};

// The fallible request, used by registration: the type object (borrowed, alive for the rest of
// the process), creating it on first call; or RuntimeError "An error occurred while initializing
// class {name}" whose cause is the underlying error. A failure caches nothing.
PyResult<PyTypeObject*> lazy_type_object(ClassDef& cls);

// Adds the type object of each class to `module` under the class's bare name, outside
// `__all__` (the classes of the tests); the first failure ends it.
PyResult<void> add_unlisted_classes(PyObject* module, std::initializer_list<ClassDef*> classes);

namespace detail {
[[noreturn]] void type_object_failed(const ClassDef& cls);
PyTypeObject* type_object_slow(ClassDef& cls);
}  // namespace detail

// The infallible request, used everywhere else: on failure the error is written through the
// unraisable hook and the call stops with the panic "failed to create type object for `{name}`".
inline PyTypeObject* type_object(ClassDef& cls) {
  if (cls.type != nullptr && cls.dict_complete) return cls.type;
  return detail::type_object_slow(cls);
}

// `module.Class.attribute`, the class as its public module exposes it (for pickling, which
// names functions by that path). Looked up on every call (only the name strs are kept); an
// import or attribute error is raised unchanged.
PyRef public_class_attribute(const ClassDef& cls, const char* attribute);

// Sets RuntimeError(message) with the pending exception as its cause (and context).
void raise_chained_runtime_error(std::string_view message);

}  // namespace ossel::python
