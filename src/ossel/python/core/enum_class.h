// The enumeration family: a Python class over a closed C++ enumeration, generated from the
// class's member table (AuthorKind, MessageChannel, ImageFormat, AudioFormat).
//
// An enumeration class has no constructor and no state methods. Each member is one shared,
// immutable object per process, created on first use and kept in the member's cell; the class
// attributes, `from_id`, `from_str` and every read of an enumeration field hand out that object,
// so `is` holds between them. Members compare equal to their integer ids, convert with `int`
// (there is no `__index__`), hash by SipHash-1-3 of the id and pickle through `from_id`.
//
// The traits of an enumeration class are EnumTraits<Enum, "qualified.Name", kMemberNames,
// VariantsAs::kTuple or kList> (what variants() returns), plus
//   template <> struct EnumClassOf<Enum> { using type = ...; };
// which makes the enumeration a field type of the data classes (Converter<Enum> below). The .cc
// of the class defines `def` with enum_class_def and registers EnumClass<C>::kMethodBlock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ossel/base/panic.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/data_class.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/core/object.h"
#include "ossel/python/core/stub_records.h"
#include "ossel/python/core/type_object.h"

namespace ossel::python {

// The value of an enumeration object: its member id.
using EnumId = std::int32_t;

enum class VariantsAs { kTuple, kList };

template <class E>
struct EnumClassOf;

// An enumeration value annotates as its class.
template <class E>
  requires requires { typename EnumClassOf<E>::type; }
struct StubType<E, void> {
  static StubAnnotation get(StubForm) {
    return stub_class_annotation(EnumClassOf<E>::type::def.qualified_name);
  }
};

// The traits of the enumeration class of E (ids 0 .. N-1): its qualified name, its member names
// in id order (a namespace-scope array) and the form of variants().
template <class E, FixedString Qualified, const auto& Members, VariantsAs As>
struct EnumTraits {
  using Enum = E;
  using Value = EnumId;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = Qualified.data;
  static constexpr std::string_view kName = bare_name(Qualified.view());
  static constexpr std::span<const std::string_view> kMembers = Members;
  static constexpr VariantsAs kVariantsAs = As;
  static constexpr const char* kStubSourceFile = "chat_public";
  static ClassDef def;
};

template <class E>
concept HasEnumClass = requires { typename EnumClassOf<E>::type; };

namespace detail {

// The member ids' hash: SipHash-1-3 under the zero key over the id's four little-endian bytes,
// -1 reported as -2 (the interpreter's error marker).
Py_hash_t enum_id_hash(EnumId id) noexcept;

// `other` as a signed 32-bit id, or nothing (and no pending exception) when it has no integer
// index (its refusal being an Exception) or is out of range: the comparison of a member with a
// non-member. An interruption or exit raised by __index__ is raised.
PyResult<std::optional<EnumId>> comparable_id(PyObject* other) noexcept;

// Converts argument 0 of a call to a signed 32-bit integer (int, bool or __index__; a float is
// refused); out of range is OverflowError "out of range integral type conversion attempted".
PyResult<EnumId> enum_id_argument(const Args& args);

// ValueError "No enum matching {id}".
PyRef raise_no_enum_matching(EnumId id);
// ValueError "INVALID_ARGUMENT: No value in enum with name matching {name}".
PyRef raise_no_enum_name(std::string_view name);

// The Unicode lower-case form of `name`, compared with the lower-cased member names.
std::string lowercase_name(std::string_view name);

}  // namespace detail

template <class C>
struct EnumClass {
  using Enum = typename C::Enum;
  static constexpr std::size_t kCount = C::kMembers.size();

  // ------------------------------------------------------------------------ member objects

  // The shared member object of `id` (a valid id), created on first need. A creation failure
  // is raised and leaves the cell empty, so the next need tries again.
  static PyRef member(std::size_t id) {
    PyObject* cell = cells_[id];
    if (cell != nullptr) return PyRef::borrow(cell);
    PyRef created = new_member(id);
    if (!created) return {};
    // Allocation may have run Python code that filled the cell meanwhile: the first one stays.
    if (cells_[id] == nullptr) cells_[id] = PyRef(created).release();
    return PyRef::borrow(cells_[id]);
  }

  // A new member object, distinct from the shared one (variants()).
  static PyRef new_member(std::size_t id) {
    return create_object<C>(type_object(C::def), static_cast<EnumId>(id));
  }

  static EnumId id_of(PyObject* self) noexcept { return object_of<C>(self)->value; }

  // --------------------------------------------------------------------------------- slots

  static PyObject* repr(PyObject* self) noexcept {
    return guarded([&]() -> PyObject* {
      std::string text(C::kName);
      text += '.';
      text += C::kMembers[static_cast<std::size_t>(id_of(self))];
      return to_py(text).release();
    });
  }

  static Py_hash_t hash(PyObject* self) noexcept { return detail::enum_id_hash(id_of(self)); }

  static PyObject* to_int(PyObject* self) noexcept { return PyLong_FromLong(id_of(self)); }

  // Same class: by id. Otherwise an integer (or anything with __index__) in the 32-bit range
  // compares with the id; everything else, and every ordering, is NotImplemented.
  static PyObject* richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    std::optional<EnumId> other_id;
    if (Py_TYPE(other) == Py_TYPE(self)) {
      other_id = id_of(other);
    } else {
      PyResult<std::optional<EnumId>> comparable = detail::comparable_id(other);
      if (!comparable) return nullptr;
      other_id = *comparable;
      if (!other_id) Py_RETURN_NOTIMPLEMENTED;
    }
    bool equal = *other_id == id_of(self);
    return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
  }

  static PyObject* get_name(PyObject* self, void* /*closure*/) noexcept {
    return guarded([&]() -> PyObject* {
      return to_py(std::string(C::kMembers[static_cast<std::size_t>(id_of(self))])).release();
    });
  }
  static PyObject* get_value(PyObject* self, void* /*closure*/) noexcept {
    return PyLong_FromLong(id_of(self));
  }

  // ------------------------------------------------------------------------------ methods

  static constexpr std::string_view kIdParams[] = {"id"};
  static constexpr ArgSpec kFromIdSpec{
      .class_name = C::kName, .function = "from_id", .positional = kIdParams, .required = 1};
  static PyRef from_id(const Args& args) {
    PyResult<EnumId> id = detail::enum_id_argument(args);
    if (!id) return {};
    if (*id < 0 || static_cast<std::size_t>(*id) >= kCount) {
      return detail::raise_no_enum_matching(*id);
    }
    return member(static_cast<std::size_t>(*id));
  }

  static constexpr std::string_view kNameParams[] = {"name"};
  static constexpr ArgSpec kFromStrSpec{
      .class_name = C::kName, .function = "from_str", .positional = kNameParams, .required = 1};
  static PyRef from_str(const Args& args) {
    PyResult<std::string> name = arg<std::string>(args, 0);
    if (!name) return {};
    std::string lowered = detail::lowercase_name(*name);
    for (std::size_t id = 0; id < kCount; ++id) {
      if (lowered == kKeys[id].view()) return member(id);
    }
    return detail::raise_no_enum_name(*name);
  }

  static PyRef variants() {
    PyRef sequence = PyRef::steal(C::kVariantsAs == VariantsAs::kTuple
                                      ? PyTuple_New(static_cast<Py_ssize_t>(kCount))
                                      : PyList_New(static_cast<Py_ssize_t>(kCount)));
    if (!sequence) return {};
    for (std::size_t id = 0; id < kCount; ++id) {
      PyRef item = new_member(id);
      if (!item) return {};
      if constexpr (C::kVariantsAs == VariantsAs::kTuple) {
        PyTuple_SET_ITEM(sequence.get(), static_cast<Py_ssize_t>(id), item.release());
      } else {
        PyList_SET_ITEM(sequence.get(), static_cast<Py_ssize_t>(id), item.release());
      }
    }
    return sequence;
  }

  // (ossel_renderers.chat.Class.from_id, (id,)).
  static PyObject* reduce(PyObject* self, PyObject* /*unused*/) noexcept {
    return guarded([&]() -> PyObject* {
      PyRef function = public_class_attribute(C::def, "from_id");
      if (!function) return nullptr;
      return Py_BuildValue("(O(i))", function.get(), static_cast<int>(id_of(self)));
    });
  }

  // ----------------------------------------------------------------------------- tables

  template <std::size_t I>
  static PyRef member_attribute() {
    return member(I);
  }

  static inline const std::array<ClassAttribute, kCount> kAttributes =
      []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ClassAttribute, kCount>{
            ClassAttribute{C::kMembers[I].data(), &member_attribute<I>}...};
      }(std::make_index_sequence<kCount>{});

  static inline const PyGetSetDef kGetSet[] = {
      {"name", &get_name, nullptr, nullptr, nullptr},
      {"value", &get_value, nullptr, nullptr, nullptr},
  };
  static inline const PyType_Slot kSlots[] = {
      {Py_tp_repr, as_slot(&repr)},         {Py_tp_str, as_slot(&repr)},
      {Py_tp_hash, as_slot(&hash)},         {Py_nb_int, as_slot(&to_int)},
      {Py_tp_richcompare, as_slot(&richcompare)},
  };
  // The generated items: member attributes, name, value, repr, str, int, hash, equality.
  static inline const MethodBlock kGenerated{
      .getset = kGetSet, .slots = kSlots, .attributes = kAttributes};

  static inline const PyMethodDef kMethods[] = {
      {"from_id", as_method(&static_fastcall<kFromIdSpec, &from_id>),
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_id(id)\n--\n\n"
                                                    "The member whose id is `id`."},
      {"from_str", as_method(&static_fastcall<kFromStrSpec, &from_str>),
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_str(name)\n--\n\n"
                                                    "The member named `name`, in any letter case."},
      {"variants", as_method(&static_noargs<&variants>), METH_NOARGS | METH_STATIC,
       "variants()\n--\n\nEvery member, in id order."},
      {"__reduce__", as_method(&reduce), METH_NOARGS, "__reduce__($self)\n--\n\n"},
  };
  // ------------------------------------------------------------------ type-stub records

  static StubIdentity stub_identity_of() { return stub_identity_from(C::def); }
  static StubAnnotation stub_self() { return stub_class_annotation(C::def.qualified_name); }
  static StubAnnotation stub_reduce() {
    return stub_text("tuple[typing.Any, tuple]", {"typing"});
  }
  static StubEnum stub_enum() {
    StubEnum record{.identity = &stub_identity_of,
                    .name = std::string(C::def.name()),
                    .doc = "",
                    .module = std::string(C::def.module_name())};
    for (std::string_view member : C::kMembers) record.variants.emplace_back(member, "");
    return record;
  }
  static StubMethodBlock stub_block() {
    using K = StubParameterKind;
    return {.identity = &stub_identity_of,
            .getters = {{"name", &stub_str}, {"value", &stub_int}},
            .methods = {{.name = "__reduce__", .returns = &stub_reduce},
                        {.name = "from_id",
                         .parameters = {{"id", K::kPositionalOrKeyword, &stub_int}},
                         .returns = &stub_self,
                         .kind = StubMethodKind::kStatic},
                        {.name = "from_str",
                         .parameters = {{"name", K::kPositionalOrKeyword, &stub_str}},
                         .returns = &stub_self,
                         .kind = StubMethodKind::kStatic},
                        {.name = "variants",
                         .returns = &stub_any,
                         .kind = StubMethodKind::kStatic}},
            .source_file = C::kStubSourceFile,
            .source_line = 0,
            .unrecorded_methods = {{.name = "__int__", .returns = &stub_int}}};
  }
  static inline const StubEnumLink kStubEnum{&stub_enum};
  static inline const StubBlockLink kStubBlock{&stub_block};

  // Register this block next to the class definition (which links its type-stub records).
  static inline const MethodBlock kMethodBlock =
      with_stub_links(MethodBlock{.methods = kMethods}, kStubEnum, kStubBlock);

 private:
  // The from_str keys: the member names lower-cased (ASCII names).
  struct Key {
    char text[32]{};
    std::size_t size = 0;
    constexpr std::string_view view() const { return {text, size}; }
  };
  static constexpr std::array<Key, kCount> kKeys = [] {
    std::array<Key, kCount> keys{};
    for (std::size_t id = 0; id < kCount; ++id) {
      std::string_view name = C::kMembers[id];
      keys[id].size = name.size();
      for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        keys[id].text[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
    return keys;
  }();

  // The shared member objects, filled under the interpreter lock and kept for the process.
  static inline std::array<PyObject*, kCount> cells_{};
};

// The definition of an enumeration class: final, no documentation, no constructor.
template <class C>
constexpr ClassDef enum_class_def() {
  return class_def<C>(C::kBackingName, "", /*subclassable=*/false, &EnumClass<C>::kGenerated);
}

// An enumeration field: only an instance of the enumeration class is accepted (its id is
// taken); a read gives the shared member object.
template <class E>
  requires HasEnumClass<E>
struct Converter<E> {
  using C = typename EnumClassOf<E>::type;
  static constexpr std::string_view kPythonName = C::kName;

  static PyResult<E> from(PyObject* object) {
    if (!PyObject_TypeCheck(object, type_object(C::def))) {
      raise_not_instance(object, kPythonName);
      return raised();
    }
    return static_cast<E>(EnumClass<C>::id_of(object));
  }
  static PyRef to(E value) {
    auto id = static_cast<std::size_t>(value);
    // Values come from the readers, which accept member names and ids only.
    if (id >= EnumClass<C>::kCount) {
      panic(std::string(C::kName) + " value out of range: " + std::to_string(id));
    }
    return EnumClass<C>::member(id);
  }
};

}  // namespace ossel::python
