// The persistence members of the data-class family: `__reduce__` and `ossel_unpickle_from_bytes`
// (MessagePack pickle bytes), `__getstate__` and `__setstate__` (compact JSON state), built on
// the value's forms in ossel/serial.
//
// A class may restrict the keys `__setstate__` accepts by giving its traits
// `using StateFields = FieldList<...>;` (the fields that are not unions); all fields otherwise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/base/debug_text.h"
#include "ossel/base/json.h"
#include "ossel/python/core/data_class.h"
#include "ossel/python/core/data_class_stubs.h"
#include "ossel/serial/serial.h"

namespace ossel::python {

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Reads one field of a JSON state with the field type's reader.
template <class T>
serial::StateResult<T> read_state_field(json::Value value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return serial::deserialize_string_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return serial::deserialize_option_string_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return serial::deserialize_u32_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
    return serial::deserialize_option_u32_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return serial::deserialize_u64_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    return serial::deserialize_option_u64_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, double>) {
    return serial::deserialize_f64_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    return serial::deserialize_option_f64_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return serial::deserialize_bool_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::vector<ToolArg>>) {
    return serial::deserialize_tool_arg_vec_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::vector<ToolMetadata>>) {
    return serial::deserialize_tool_metadata_vec_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::vector<ToolSpecJson>>) {
    return serial::deserialize_tool_spec_vec_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, SharedTokenList>) {
    return serial::deserialize_token_list_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, SharedTensor>) {
    return serial::deserialize_dmel_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::vector<TokenSpan>>) {
    return serial::deserialize_token_span_vec_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::vector<Message>>) {
    return serial::deserialize_message_vec_from_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::vector<float>>) {
    return serial::deserialize_f32_vec_from_value(std::move(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    // An optional record: null is absent, anything else is read as the record.
    if (value.is_null()) return T();
    auto inner = serial::deserialize_from_value<typename T::value_type>(std::move(value));
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else {
    return serial::deserialize_from_value<T>(std::move(value));
  }
}

namespace detail {
template <class C>
struct StateFieldsOf {
  using type = typename C::Fields;
};
template <class C>
  requires requires { typename C::StateFields; }
struct StateFieldsOf<C> {
  using type = typename C::StateFields;
};

// ["a", "b"]: the names in double quotes with the debug escapes.
std::string debug_name_list(const std::vector<std::string_view>& names);

}  // namespace detail

template <class C>
struct DataClassPersist {
  using Value = typename C::Value;
  using StateFields = typename detail::StateFieldsOf<C>::type;

  // ---------------------------------------------------------------------------- pickling

  // (ossel_renderers.chat.Class.ossel_unpickle_from_bytes, (pickle bytes,)).
  static PyRef reduce(Object<C>& self) {
    auto bytes = serial::to_pickle_bytes(self.value);
    if (!bytes) return PyRef::steal(raise_message(PyExc_ValueError, bytes.error().text()));
    PyRef data = PyRef::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(bytes->data()), static_cast<Py_ssize_t>(bytes->size())));
    if (!data) return {};
    PyRef function = public_class_attribute(C::def, "ossel_unpickle_from_bytes");
    if (!function) return {};
    return PyRef::steal(Py_BuildValue("(O(O))", function.get(), data.get()));
  }

  static constexpr std::string_view kUnpickleParams[] = {"x"};
  static constexpr ArgSpec kUnpickleSpec{.class_name = C::kName,
                                         .function = "ossel_unpickle_from_bytes",
                                         .positional = kUnpickleParams,
                                         .required = 1};

  // A new object from pickle bytes; `x` must be bytes (or a subclass of bytes).
  static PyRef unpickle(const Args& args) {
    PyObject* x = args[0];
    if (!PyBytes_Check(x)) {
      raise_not_instance(x, "bytes");
      add_argument_note(args.name(0));
      return {};
    }
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(x)),
                                        static_cast<std::size_t>(PyBytes_GET_SIZE(x)));
    auto value = serial::from_pickle_bytes<Value>(bytes);
    if (!value) return PyRef::steal(raise_message(PyExc_ValueError, value.error().text()));
    return create_object<C>(type_object(C::def), std::move(*value));
  }

  // ------------------------------------------------------------------------------ state

  // The compact JSON state text. A failing writer prints "Serialization error: {}" to stderr
  // and raises ValueError with the error text.
  static PyRef getstate(Object<C>& self) {
    auto text = serial::to_json_state(self.value);
    if (!text) {
      std::string line = "Serialization error: " + text.error().text() + "\n";
      PySys_FormatStderr("%s", line.c_str());
      return PyRef::steal(raise_message(PyExc_ValueError, text.error().text()));
    }
    return to_py(*text);
  }

  static constexpr std::string_view kSetStateParams[] = {"state"};
  static constexpr ArgSpec kSetStateSpec{.class_name = C::kName,
                                         .function = "__setstate__",
                                         .positional = kSetStateParams,
                                         .required = 1};

  // Restores the fields from a JSON state, under the exclusive borrow. The keys must be
  // exactly the restorable fields (in any order); fields are then read and assigned one by one
  // in field order, and a failing field leaves those before it assigned (no rollback).
  static PyRef setstate(Object<C>& self, const Args& args) {
    PyResult<std::string> state = arg<std::string>(args, 0);
    if (!state) return {};
    auto parsed = json::parse(*state);
    if (!parsed) return PyRef::steal(raise_message(PyExc_ValueError, parsed.error().text()));
    json::Object* object = parsed->as_object();
    if (object == nullptr) {
      return PyRef::steal(raise_message(PyExc_ValueError, "Expected a JSON object"));
    }
    if (!has_exactly_the_state_keys(*object)) return {};
    bool restored = [&]<class... F>(FieldList<F...>) {
      return ([&] {
        auto field = read_state_field<typename F::Type>(std::move(*object->find(F::name)));
        if (!field) {
          raise_message(PyExc_ValueError, field.error().text());
          return false;
        }
        F::of(self.value) = std::move(*field);
        return true;
      }() && ...);
    }(StateFields{});
    if (!restored) return {};
    return PyRef::borrow(Py_None);
  }

  // ----------------------------------------------------------------------- method entries

  static PyMethodDef reduce_method() {
    return {"__reduce__", as_method(&method_noargs<C, Borrow::kShared, &reduce>), METH_NOARGS,
            "__reduce__($self)\n--\n\n"};
  }
  static PyMethodDef unpickle_method() {
    return {"ossel_unpickle_from_bytes", as_method(&static_fastcall<kUnpickleSpec, &unpickle>),
            METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "ossel_unpickle_from_bytes(x)\n--\n\n"
            "The object whose pickle bytes are `x` (the bytes `__reduce__` gives)."};
  }
  static PyMethodDef getstate_method() {
    return {"__getstate__", as_method(&method_noargs<C, Borrow::kShared, &getstate>), METH_NOARGS,
            "__getstate__($self)\n--\n\n"};
  }
  static PyMethodDef setstate_method() {
    return {"__setstate__",
            as_method(&method_fastcall<C, Borrow::kExclusive, kSetStateSpec, &setstate>),
            METH_FASTCALL | METH_KEYWORDS, "__setstate__($self, state)\n--\n\n"};
  }

 private:
  // Compares the sorted keys with the sorted restorable field names; on a difference raises
  // ValueError "Expected keys [..], got [..]".
  static bool has_exactly_the_state_keys(const json::Object& object) {
    std::vector<std::string_view> expected(StateFields::kNames.begin(), StateFields::kNames.end());
    std::vector<std::string_view> given;
    given.reserve(object.size());
    for (const json::Member& member : object) given.push_back(member.key);
    std::sort(expected.begin(), expected.end());
    std::sort(given.begin(), given.end());
    if (given == expected) return true;
    raise_message(PyExc_ValueError, "Expected keys " + detail::debug_name_list(expected) +
                                        ", got " + detail::debug_name_list(given));
    return false;
  }
};

// The whole family as one method block: constructor and repr slots, `copy`, `default`,
// `__getnewargs__` and the persistence members. A class whose members are all generated
// registers it with `const BlockRegistration r(C::def, DataClassBlock<C>::kBlock);`; a class
// with a constructor of its own registers kBlockWithoutConstructor and its own new slot.
template <class C>
struct DataClassBlock {
  using Family = DataClass<C>;
  using Persist = DataClassPersist<C>;
  static inline const PyMethodDef kMethods[] = {
      Family::copy_method(),      Persist::reduce_method(),   Persist::unpickle_method(),
      Family::default_method(),   Persist::getstate_method(), Persist::setstate_method(),
      Family::getnewargs_method(),
  };
  static inline const PyType_Slot kSlots[] = {Family::new_slot(), Family::repr_slot()};
  // The type-stub records of the class and of these members, linked when a class uses the
  // block (naming them here instantiates them).
  using Stubs = DataClassStubs<C>;
  static inline const StubClassLink kStubClass{&Stubs::class_record};
  static inline const StubBlockLink kStubBlock{&Stubs::block_with_constructor};
  static inline const StubBlockLink kStubBlockWithoutConstructor{
      &Stubs::block_without_constructor};
  static inline const MethodBlock kBlock =
      with_stub_links(MethodBlock{.methods = kMethods, .slots = kSlots}, kStubClass, kStubBlock);
  static inline const PyType_Slot kReprSlot[] = {Family::repr_slot()};
  static inline const MethodBlock kBlockWithoutConstructor =
      with_stub_links(MethodBlock{.methods = kMethods, .slots = kReprSlot}, kStubClass,
                      kStubBlockWithoutConstructor);
};

}  // namespace ossel::python
