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
// DataClass<C> then supplies the generated items (one attribute per field, read through a
// shortcut while the class is unchanged, and value equality) and
// the members the class's method blocks list: the constructor from the fields, `copy` with
// Ellipsis keeping a field, `default`, `__getnewargs__` and `__repr__` (the value's debug text
// from ossel/serial). Values are copied in and out; no object ever shares a mutable value with
// Python.
//
// Where a class differs from the family, its traits say so with these optional members (each
// defaults to the family's rule):
//   Field<..., Access::kReadOnly>           an attribute without a setter
//   Field<..., Access, Conv>                a field converted by Conv::from / Conv::to instead of
//                                           Converter<Type> (a union field, a dict parameter)
//   using NewFields = FieldList<...>;       the constructor's parameters, in parameter order
//   static constexpr std::size_t kRequired;  how many of them are required (all by default);
//                                           an omitted one takes the field of `Value{}`
//   using CopyFields = FieldList<...>;      the parameters of `copy`, in parameter order
//   static constexpr CopyKeep kCopyKeep;    the argument that keeps a field (Ellipsis or None)
//   using NewArgsFields = FieldList<...>;   the fields `__getnewargs__` returns (NewFields)
//   static bool check(const Value&);        run on the converted value by the constructor and
//                                           `copy`; false with a Python exception set refuses it
// Constructor and `copy` convert their given arguments in declaration order, whatever the
// parameter order, and make no object when a conversion or the check fails. A class with a
// constructor of its own lists it in place of new_slot(); further members go into the class's
// own method blocks.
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

// The argument that keeps a field in `copy`.
enum class CopyKeep { kEllipsis, kNone };

// One field of a data class: its Python name, the member of the value that holds it, whether
// Python may assign it, and its conversion (Converter<Type> unless given).
template <FixedString Name, auto Member, Access A = Access::kReadWrite, class Conversion = void>
struct Field {
  using Owner = typename detail::MemberTraits<decltype(Member)>::Owner;
  using Type = typename detail::MemberTraits<decltype(Member)>::Type;
  using Conv =
      std::conditional_t<std::is_void_v<Conversion>, Converter<Type>, Conversion>;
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

  // The position of field G in the list, kCount when it is not there.
  template <class G>
  static constexpr std::size_t index_of() {
    std::size_t index = 0;
    static_cast<void>(((std::is_same_v<G, F> ? false : (++index, true)) && ...));
    return index;
  }
};

// ------------------------------------------------------------------------------ the family

namespace detail {

// "copy($self, a=..., b=...)\n--\n\n" and the docstring for the field names of a FieldList
// ("=None" when None keeps a field).
template <class Fields, CopyKeep Keep>
struct CopyDoc {
  static constexpr std::string_view kHead = "copy($self";
  static constexpr std::string_view kTail =
      Keep == CopyKeep::kNone
          ? ")\n--\n\nA copy with the given fields replaced; a field whose argument is omitted or\n"
            "None keeps its value."
          : ")\n--\n\nA copy with the given fields replaced; a field whose argument is omitted or\n"
            "`...` keeps its value.";
  static constexpr std::string_view kDefault = Keep == CopyKeep::kNone ? "=None" : "=...";
  static constexpr std::size_t kLength = [] {
    std::size_t length = kHead.size() + kTail.size();
    for (std::string_view name : Fields::kNames) length += name.size() + 2 + kDefault.size();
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
      put(kDefault);
    }
    put(kTail);
    return text;
  }();
};

template <class C>
struct NewFieldsOf {
  using type = typename C::Fields;
};
template <class C>
  requires requires { typename C::NewFields; }
struct NewFieldsOf<C> {
  using type = typename C::NewFields;
};

template <class C>
struct CopyFieldsOf {
  using type = typename C::Fields;
};
template <class C>
  requires requires { typename C::CopyFields; }
struct CopyFieldsOf<C> {
  using type = typename C::CopyFields;
};

template <class C>
struct NewArgsFieldsOf {
  using type = typename NewFieldsOf<C>::type;
};
template <class C>
  requires requires { typename C::NewArgsFields; }
struct NewArgsFieldsOf<C> {
  using type = typename C::NewArgsFields;
};

template <class C>
constexpr std::size_t new_required() {
  if constexpr (requires { C::kRequired; }) {
    return C::kRequired;
  } else {
    return NewFieldsOf<C>::type::kCount;
  }
}

template <class C>
constexpr CopyKeep copy_keep() {
  if constexpr (requires { C::kCopyKeep; }) {
    return C::kCopyKeep;
  } else {
    return CopyKeep::kEllipsis;
  }
}

// The class's check of a converted value; true when it has none.
template <class C>
bool passes_check(const typename C::Value& value) {
  if constexpr (requires { C::check(value); }) {
    return C::check(value);
  } else {
    return true;
  }
}

}  // namespace detail

template <class C>
struct DataClass {
  using Value = typename C::Value;
  using Fields = typename C::Fields;
  using NewFields = typename detail::NewFieldsOf<C>::type;
  using CopyFields = typename detail::CopyFieldsOf<C>::type;
  using NewArgsFields = typename detail::NewArgsFieldsOf<C>::type;
  static constexpr CopyKeep kCopyKeep = detail::copy_keep<C>();

  // --------------------------------------------------------------- attributes and equality

  template <class F>
  static PyRef get_field(Object<C>& self) {
    return F::Conv::to(F::of(self.value));
  }
  template <class F>
  static void set_field(Object<C>& self, typename F::Type&& value) {
    F::of(self.value) = std::move(value);
  }
  template <class F>
  static constexpr PyGetSetDef getset_entry() {
    if constexpr (F::kWritable) {
      return {F::c_name, &getter<C, &get_field<F>>,
              &setter<C, typename F::Type, &set_field<F>, typename F::Conv>, nullptr, nullptr};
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

  // Field reads without the generic attribute lookup. The interpreter does not specialise
  // reads of getset descriptors, so every `m.author` went through the type-cache lookup, the
  // data-descriptor test and the descriptor's own call before reaching the getter: a Text.text
  // read took 31 ns with them, 25 without (bench/chat_classes_vs_python.py). Once the class's attributes have
  // been looked up and found to be its own field descriptors, a read whose name is one of the
  // interned field names calls the field's getter at once, for as long as the class's version
  // tag is unchanged: assigning or deleting any attribute of the class or of a base gives it a
  // new tag, and every other read, a subclass's included, takes the generic path. The getter is
  // the descriptor's, so results and errors are the same on both paths. The price: with an
  // attribute lookup of its own the class loses the interpreter's method-call shortcut, and a
  // bound method is made for every call (m.copy() 51 -> 74 ns, m.__getstate__() 265 -> 327 ns,
  // both still far below their dataclass equivalents).
  static constexpr std::array<::getter, Fields::kCount> kGetters =
      []<class... F>(FieldList<F...>) {
        return std::array<::getter, sizeof...(F)>{&getter<C, &get_field<F>>...};
      }(Fields{});
  struct KnownFields {
    unsigned int version = 0;  // tp_version_tag of the class whose fields are known; 0 none
    unsigned int checked = 0;  // tp_version_tag of the last look-up, successful or not
    std::array<PyObject*, Fields::kCount> names{};  // interned, owned for the process's life
  };
  static inline KnownFields known_fields{};

  // Looks the field names up on the class and records its version tag when each resolves to
  // the class's own field descriptor.
  static void learn_fields(PyTypeObject* type) noexcept {
    KnownFields& known = known_fields;
    known.version = 0;
    known.checked = type->tp_version_tag;
    for (std::size_t i = 0; i < Fields::kCount; ++i) {
      if (known.names[i] == nullptr) {
        known.names[i] = PyUnicode_InternFromString(Fields::kNames[i].data());
        if (known.names[i] == nullptr) {
          PyErr_Clear();  // only the fast path is lost
          return;
        }
      }
      PyObject* found = _PyType_Lookup(type, known.names[i]);  // borrowed
      if (found == nullptr || !Py_IS_TYPE(found, &PyGetSetDescr_Type)) return;
      auto* descriptor = reinterpret_cast<PyGetSetDescrObject*>(found);
      if (descriptor->d_common.d_type != type || descriptor->d_getset->get != kGetters[i]) return;
    }
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) known.version = type->tp_version_tag;
  }

  [[gnu::flatten]] static PyObject* getattro(PyObject* self, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    const KnownFields& known = known_fields;
    if (known.version != 0 && type->tp_version_tag == known.version &&
        PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
      // Direct calls, inlined with the conversions (flatten), rather than calls through
      // kGetters: Message.content 27 -> 23 ns, Message.author 18 -> 16 ns. Tried and dropped
      // for str fields: testing the borrow instead of taking it (Text.text 24.6 -> 25.5 ns) and
      // an inline str_from_utf8 (24.5 -> 24.7 ns); what remains of a Text.text read is mostly
      // the str's allocation and free.
      PyObject* result = nullptr;
      bool matched = [&]<class... F>(FieldList<F...>) {
        std::size_t i = 0;
        return ((name == known.names[i++] &&
                 (result = getter<C, &get_field<F>>(self, nullptr), true)) ||
                ...);
      }(Fields{});
      if (matched) return result;
    }
    PyObject* result = PyObject_GenericGetAttr(self, name);
    if (type == C::def.type && type->tp_version_tag != known.checked) {
      PyObject* type_pending = nullptr;
      PyObject* value_pending = nullptr;
      PyObject* traceback_pending = nullptr;
      PyErr_Fetch(&type_pending, &value_pending, &traceback_pending);
      learn_fields(type);
      PyErr_Restore(type_pending, value_pending, traceback_pending);
    }
    return result;
  }

  static inline const PyType_Slot kGeneratedSlots[] = {
      {Py_tp_richcompare, as_slot(&richcompare<C, &compare>)},
      {Py_tp_getattro, as_slot(&getattro)},
  };
  // The generated items of the class definition.
  static inline const MethodBlock kGenerated{
      .getset = kGetSet,
      .slots = kGeneratedSlots,
  };

  // --------------------------------------------------------------------- construction

  // Converts the arguments of the parameters `Params` (a FieldList) into `value`, in
  // declaration order. An omitted argument, or one that `keeps`, leaves the field as it is.
  template <class Params, class Keeps>
  static bool convert_arguments(Value& value, const Args& args, Keeps keeps) {
    return [&]<class... F>(FieldList<F...>) {
      return ([&] {
        constexpr std::size_t at = Params::template index_of<F>();
        if constexpr (at == Params::kCount) {
          return true;  // not a parameter
        } else {
          if (!args.has(at) || keeps(args[at])) return true;
          PyResult<typename F::Type> field = F::Conv::from(args[at]);
          if (!field) {
            add_argument_note(args.name(at));
            return false;
          }
          F::of(value) = std::move(*field);
          return true;
        }
      }() && ...);
    }(Fields{});
  }

  // `Class(field, ...)`: the NewFields parameters, the first kRequired of them required.
  static constexpr ArgSpec kNewSpec{.class_name = C::kName,
                                    .function = "__new__",
                                    .positional = NewFields::kNames,
                                    .required = detail::new_required<C>()};

  static PyRef construct(PyTypeObject* type, const Args& args) {
    Value value{};
    if (!convert_arguments<NewFields>(value, args, [](PyObject*) { return false; })) return {};
    if (!detail::passes_check<C>(value)) return {};
    return create_object<C>(type, std::move(value));
  }

  static PyType_Slot new_slot() { return {Py_tp_new, as_slot(&constructor<kNewSpec, &construct>)}; }

  // ---------------------------------------------------------------------------- copy

  static constexpr ArgSpec kCopySpec{
      .class_name = C::kName, .function = "copy", .positional = CopyFields::kNames, .required = 0};

  // Omitted or the keep argument keeps the field; anything else is converted, and the first
  // refusal ends the call before any object is made. The receiver is never modified; a kept
  // field is copied from it (a shared part, such as a message's content, stays shared).
  static PyRef copy(Object<C>& self, const Args& args) {
    PyObject* keep = kCopyKeep == CopyKeep::kNone ? Py_None : Py_Ellipsis;
    Value value = self.value;
    if (!convert_arguments<CopyFields>(value, args, [&](PyObject* given) { return given == keep; })) {
      return {};
    }
    if (!detail::passes_check<C>(value)) return {};
    return create_object<C>(type_object(C::def), std::move(value));
  }

  static constexpr const char* kCopyDoc = detail::CopyDoc<CopyFields, kCopyKeep>::kText.data();
  static PyMethodDef copy_method() {
    return {"copy", as_method(&method_fastcall<C, Borrow::kShared, kCopySpec, &copy>),
            METH_FASTCALL | METH_KEYWORDS, kCopyDoc};
  }

  // ------------------------------------------------------------ default, newargs, repr

  static PyRef make_default() { return create_object<C>(type_object(C::def), Value{}); }
  static PyMethodDef default_method() {
    return {"default", as_method(&static_noargs<&make_default>), METH_NOARGS | METH_STATIC,
            "default()\n--\n\nAn object with every field at its default value."};
  }

  // The constructor's arguments (the NewArgsFields) from the current field values.
  static PyRef getnewargs(Object<C>& self) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(NewArgsFields::kCount)));
    if (!tuple) return {};
    bool filled = [&]<class... F>(FieldList<F...>) {
      [[maybe_unused]] Py_ssize_t index = 0;
      return ([&] {
        PyRef item = F::Conv::to(F::of(self.value));
        if (!item) return false;
        PyTuple_SET_ITEM(tuple.get(), index++, item.release());
        return true;
      }() && ...);
    }(NewArgsFields{});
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
