// The data-class family: the Python members shared by every chat data class, generated from a
// table of the class's fields.
//
// Method-table entries are returned by functions rather than kept in static members, so that a
// class's tables, initialised when the library loads, never read an entry that is not yet
// initialised (the initialisation order across files is unspecified).
//
// A data class's traits C (see object.h) add:
//   static constexpr std::string_view kName;        the Python name, used in argument errors
//   using Fields = FieldList<Field<"name", &Value::name>, ...>;  in declaration order
//   [static constexpr std::size_t kRequired;]       constructor parameters that must be given
//                                                   (all by default); an omitted later one
//                                                   keeps the value's default
// DataClass<C> then supplies the generated items (one read-write attribute per field, value
// equality) and the members the class's method blocks list: the constructor from the fields,
// `copy` with Ellipsis keeping a field, `default`, `__getnewargs__` and `__repr__` (the value's
// debug text from ossel/serial). Values are copied in and out; no object ever shares a mutable
// value with Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/core/object.h"
#include "ossel/serial/serial.h"

namespace ossel::python {

// A string usable as a template argument (field names, generated docstrings).
template <std::size_t N>
struct FixedString {
  char data[N]{};
  constexpr FixedString(const char (&text)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) data[i] = text[i];
  }
  constexpr std::string_view view() const { return {data, N - 1}; }
};

namespace detail {
template <class M>
struct MemberTraits;
template <class O, class T>
struct MemberTraits<T O::*> {
  using Owner = O;
  using Type = T;
};
}  // namespace detail

enum class Access { kReadWrite, kReadOnly };

// One field of a data class: its Python name and the member of the value that holds it.
template <FixedString Name, auto Member, Access A = Access::kReadWrite>
struct Field {
  using Owner = typename detail::MemberTraits<decltype(Member)>::Owner;
  using Type = typename detail::MemberTraits<decltype(Member)>::Type;
  static constexpr std::string_view name = Name.view();
  static constexpr const char* c_name = Name.data;
  static constexpr bool kWritable = A == Access::kReadWrite;

  static const Type& of(const Owner& value) { return value.*Member; }
  static Type& of(Owner& value) { return value.*Member; }
};

template <class... F>
struct FieldList {
  static constexpr std::size_t kCount = sizeof...(F);
  static constexpr std::array<std::string_view, sizeof...(F)> kNames = {F::name...};
};

// ------------------------------------------------------------------------------ the family

namespace detail {

template <class C>
constexpr std::size_t required_count() {
  if constexpr (requires { C::kRequired; }) {
    return C::kRequired;
  } else {
    return C::Fields::kCount;
  }
}

// "copy($self, a=..., b=...)\n--\n\n" for the field names of a FieldList.
template <class Fields>
struct CopyDoc {
  static constexpr std::string_view kHead = "copy($self";
  static constexpr std::string_view kTail = ")\n--\n\n";
  static constexpr std::size_t kLength = [] {
    std::size_t length = kHead.size() + kTail.size();
    for (std::string_view name : Fields::kNames) length += name.size() + 6;  // ", " "=..."
    return length;
  }();
  static constexpr std::array<char, kLength + 1> kText = [] {
    std::array<char, kLength + 1> text{};
    std::size_t n = 0;
    auto put = [&](std::string_view part) {
      for (char c : part) text[n++] = c;
    };
    put(kHead);
    for (std::string_view name : Fields::kNames) {
      put(", ");
      put(name);
      put("=...");
    }
    put(kTail);
    return text;
  }();
};

}  // namespace detail

template <class C>
struct DataClass {
  using Value = typename C::Value;
  using Fields = typename C::Fields;
  static constexpr std::size_t kFieldCount = Fields::kCount;

  // --------------------------------------------------------------- attributes and equality

  template <class F>
  static PyRef get_field(Object<C>& self) {
    return to_py(F::of(self.value));
  }
  template <class F>
  static void set_field(Object<C>& self, typename F::Type&& value) {
    F::of(self.value) = std::move(value);
  }
  template <class F>
  static constexpr PyGetSetDef getset_entry() {
    if constexpr (F::kWritable) {
      return {F::c_name, &getter<C, &get_field<F>>, &setter<C, typename F::Type, &set_field<F>>,
              nullptr, nullptr};
    } else {
      return {F::c_name, &getter<C, &get_field<F>>, nullptr, nullptr, nullptr};
    }
  }

  // Equality by value; another class, or an operand under an exclusive borrow, is
  // NotImplemented, and so is every ordering.
  static PyRef compare(Object<C>& self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, type_object(C::def))) {
      return PyRef::borrow(Py_NotImplemented);
    }
    Object<C>* that = object_of<C>(other);
    SharedBorrow<C> borrow(that);
    if (!borrow) return PyRef::borrow(Py_NotImplemented);
    bool equal = self.value == that->value;
    return PyRef::borrow(equal == (op == Py_EQ) ? Py_True : Py_False);
  }

  static constexpr auto kGetSet = []<class... F>(FieldList<F...>) {
    return std::array<PyGetSetDef, sizeof...(F)>{getset_entry<F>()...};
  }(Fields{});
  static inline const PyType_Slot kEqualitySlots[] = {
      {Py_tp_richcompare, as_slot(&richcompare<C, &compare>)},
  };
  // The generated items of the class definition.
  static inline const MethodBlock kGenerated{
      .getset = kGetSet,
      .slots = kEqualitySlots,
  };

  // --------------------------------------------------------------------- construction

  // `Class(field, ...)`, converted in field order; the first kRequired fields are required.
  static constexpr ArgSpec kNewSpec{.class_name = C::kName,
                                    .function = "__new__",
                                    .positional = Fields::kNames,
                                    .required = detail::required_count<C>()};

  static PyRef construct(PyTypeObject* type, const Args& args) {
    Value value{};
    bool converted = [&]<class... F>(FieldList<F...>) {
      [[maybe_unused]] std::size_t index = 0;
      return ([&] {
        std::size_t at = index++;
        if (!args.has(at)) return true;
        PyResult<typename F::Type> field = arg<typename F::Type>(args, at);
        if (!field) return false;
        F::of(value) = std::move(*field);
        return true;
      }() && ...);
    }(Fields{});
    if (!converted) return {};
    return create_object<C>(type, std::move(value));
  }

  static PyType_Slot new_slot() { return {Py_tp_new, as_slot(&constructor<kNewSpec, &construct>)}; }

  // ---------------------------------------------------------------------------- copy

  static constexpr ArgSpec kCopySpec{
      .class_name = C::kName, .function = "copy", .positional = Fields::kNames, .required = 0};

  // Omitted or Ellipsis keeps the field; anything else is converted, and the first refusal
  // ends the call before any object is made. The receiver is never modified.
  static PyRef copy(Object<C>& self, const Args& args) {
    Value value = self.value;
    bool converted = [&]<class... F>(FieldList<F...>) {
      [[maybe_unused]] std::size_t index = 0;
      return ([&] {
        std::size_t at = index++;
        if (!args.has(at) || args[at] == Py_Ellipsis) return true;
        PyResult<typename F::Type> field = arg<typename F::Type>(args, at);
        if (!field) return false;
        F::of(value) = std::move(*field);
        return true;
      }() && ...);
    }(Fields{});
    if (!converted) return {};
    return create_object<C>(type_object(C::def), std::move(value));
  }

  static constexpr const char* kCopyDoc = detail::CopyDoc<Fields>::kText.data();
  static PyMethodDef copy_method() {
    return {"copy", as_method(&method_fastcall<C, Borrow::kShared, kCopySpec, &copy>),
            METH_FASTCALL | METH_KEYWORDS, kCopyDoc};
  }

  // ------------------------------------------------------------ default, newargs, repr

  static PyRef make_default() { return create_object<C>(type_object(C::def), Value{}); }
  static PyMethodDef default_method() {
    return {"default", as_method(&static_noargs<&make_default>), METH_NOARGS | METH_STATIC,
            "default()\n--\n\n"};
  }

  // The constructor's arguments from the current field values.
  static PyRef getnewargs(Object<C>& self) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(kFieldCount)));
    if (!tuple) return {};
    bool filled = [&]<class... F>(FieldList<F...>) {
      [[maybe_unused]] Py_ssize_t index = 0;
      return ([&] {
        PyRef item = to_py(F::of(self.value));
        if (!item) return false;
        PyTuple_SET_ITEM(tuple.get(), index++, item.release());
        return true;
      }() && ...);
    }(Fields{});
    if (!filled) return {};
    return tuple;
  }
  static PyMethodDef getnewargs_method() {
    return {"__getnewargs__", as_method(&method_noargs<C, Borrow::kShared, &getnewargs>),
            METH_NOARGS, "__getnewargs__($self)\n--\n\n"};
  }

  static PyRef debug_repr(Object<C>& self) {
    std::string text;
    serial::append_debug_text(text, self.value);
    return to_py(text);
  }
  static PyType_Slot repr_slot() { return {Py_tp_repr, as_slot(&repr<C, &debug_repr>)}; }
};

}  // namespace ossel::python
