// The codec kinds behind every persisted value, and the field-descriptor machinery that
// turns one table per structure into its MessagePack writer and reader, its JSON writer and
// reader and its debug text, so that field order agrees across all forms by construction.
//
// A codec is a class with static members over one C++ value type `Value`:
//   write_msgpack(const Value&, Encoder&) -> EncodeResult
//   read_msgpack(Decoder&)                -> DecodeResult<Value>
//   from_byte(uint8_t, const Decoder&)    -> DecodeResult<Value>  (a bin's byte standing for
//                                            an element of a field array or list)
//   write_json(const Value&, string&)     -> StateResult<void>
//   read_json(json::Value)                -> StateResult<Value>
//   append_debug(string&, const Value&)
// Equality is the values' own operator==.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ossel/base/debug_text.h"
#include "ossel/base/float_text.h"
#include "ossel/base/json.h"
#include "ossel/serial/errors.h"
#include "ossel/serial/json_state.h"
#include "ossel/serial/msgpack.h"

namespace ossel::serial::detail {

using msgpack::Decoder;
using msgpack::Encoder;
using msgpack::Frame;

// Room reserved up front for a list read: never more than 1 MiB worth of elements, and never
// more elements than input bytes remain (each needs at least one).
inline constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

template <class T>
std::size_t cautious_reserve(std::size_t declared) {
  return std::min(declared, kMaxReserveBytes / sizeof(T));
}

// ------------------------------------------------------------------------ scalar codecs

struct TextCodec {
  using Value = std::string;
  static constexpr std::string_view kExpecting = "a string";

  static EncodeResult write_msgpack(const Value& v, Encoder& e) {
    e.write_str(v);
    return {};
  }
  static DecodeResult<Value> read_msgpack(Decoder& d) { return d.read_text(); }
  static DecodeResult<Value> from_byte(std::uint8_t b, const Decoder& d) {
    return std::unexpected(d.byte_refused(b, kExpecting));
  }
  static StateResult<void> write_json(const Value& v, std::string& out) {
    write_json_string(out, v);
    return {};
  }
  static StateResult<Value> read_json(json::Value v) {
    return deserialize_string_from_value(std::move(v));
  }
  static void append_debug(std::string& out, const Value& v) { debug_text::append_quoted(out, v); }
};

struct BoolCodec {
  using Value = bool;
  static constexpr std::string_view kExpecting = "a boolean";

  static EncodeResult write_msgpack(Value v, Encoder& e) {
    e.write_bool(v);
    return {};
  }
  static DecodeResult<Value> read_msgpack(Decoder& d) { return d.read_bool(); }
  static DecodeResult<Value> from_byte(std::uint8_t b, const Decoder& d) {
    return std::unexpected(d.byte_refused(b, kExpecting));
  }
  static StateResult<void> write_json(Value v, std::string& out) {
    out += v ? "true" : "false";
    return {};
  }
  static StateResult<Value> read_json(json::Value v) {
    return deserialize_bool_from_value(std::move(v));
  }
  static void append_debug(std::string& out, Value v) { out += v ? "true" : "false"; }
};

template <class Int, DecodeResult<Int> (Decoder::*kRead)(),
          StateResult<Int> (*kReadJson)(json::Value)>
struct UnsignedCodec {
  using Value = Int;

  static EncodeResult write_msgpack(Value v, Encoder& e) {
    e.write_uint(v);
    return {};
  }
  static DecodeResult<Value> read_msgpack(Decoder& d) { return (d.*kRead)(); }
  static DecodeResult<Value> from_byte(std::uint8_t b, const Decoder&) { return Value{b}; }
  static StateResult<void> write_json(Value v, std::string& out) {
    write_json_u64(out, v);
    return {};
  }
  static StateResult<Value> read_json(json::Value v) { return kReadJson(std::move(v)); }
  static void append_debug(std::string& out, Value v) { write_json_u64(out, v); }
};

using U32Codec = UnsignedCodec<std::uint32_t, &Decoder::read_u32, &deserialize_u32_from_value>;
using U64Codec = UnsignedCodec<std::uint64_t, &Decoder::read_u64, &deserialize_u64_from_value>;

// 64-bit floats: always float 64 on the wire; the JSON form writes NaN and infinities as null.
struct F64Codec {
  using Value = double;

  static EncodeResult write_msgpack(Value v, Encoder& e) {
    e.write_f64(v);
    return {};
  }
  static DecodeResult<Value> read_msgpack(Decoder& d) { return d.read_f64(); }
  static DecodeResult<Value> from_byte(std::uint8_t b, const Decoder&) {
    return static_cast<Value>(b);
  }
  static StateResult<void> write_json(Value v, std::string& out) {
    write_json_f64(out, v);
    return {};
  }
  static StateResult<Value> read_json(json::Value v) {
    return deserialize_f64_from_value(std::move(v));
  }
  static void append_debug(std::string& out, Value v) { append_debug_float(out, v); }
};

// 32-bit floats: always float 32 on the wire; text forms use the float's own shortest digits.
struct F32Codec {
  using Value = float;

  static EncodeResult write_msgpack(Value v, Encoder& e) {
    e.write_f32(v);
    return {};
  }
  static DecodeResult<Value> read_msgpack(Decoder& d) { return d.read_f32(); }
  static DecodeResult<Value> from_byte(std::uint8_t b, const Decoder&) {
    return static_cast<Value>(b);
  }
  static StateResult<void> write_json(Value v, std::string& out) {
    write_json_f32(out, v);
    return {};
  }
  static StateResult<Value> read_json(json::Value v) {
    return deserialize_f32_from_value(std::move(v));
  }
  static void append_debug(std::string& out, Value v) { append_debug_float(out, v); }
};

// ------------------------------------------------------------------------ optional, list

// Absent as nil / null; present as the bare value. A bin's byte is refused with "option".
template <class C>
struct OptionCodec {
  using Value = std::optional<typename C::Value>;

  static EncodeResult write_msgpack(const Value& v, Encoder& e) {
    if (!v) {
      e.write_nil();
      return {};
    }
    return C::write_msgpack(*v, e);
  }
  static DecodeResult<Value> read_msgpack(Decoder& d) {
    auto is_nil = d.consume_nil();
    if (!is_nil) return std::unexpected(std::move(is_nil.error()));
    if (*is_nil) return Value{};
    auto inner = C::read_msgpack(d);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return Value{std::move(*inner)};
  }
  static DecodeResult<Value> from_byte(std::uint8_t b, const Decoder& d) {
    return std::unexpected(d.byte_refused(b, "option"));
  }
  static StateResult<void> write_json(const Value& v, std::string& out) {
    if (!v) {
      out += "null";
      return {};
    }
    return C::write_json(*v, out);
  }
  static StateResult<Value> read_json(json::Value v) {
    if (v.is_null()) return Value{};
    auto inner = C::read_json(std::move(v));
    if (!inner) return std::unexpected(std::move(inner.error()));
    return Value{std::move(*inner)};
  }
  static void append_debug(std::string& out, const Value& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    C::append_debug(out, *v);
    out.push_back(')');
  }
};

// The elements of a list in order. The readers share one element loop over the decoder's
// frame and the JSON array; the containers built differ (std::vector or a shared list).
template <class C>
struct ListCodec {
  using Element = typename C::Value;
  using Value = std::vector<Element>;
  static constexpr std::string_view kExpecting = "a sequence";

  static EncodeResult write_msgpack(const Element* data, std::size_t size, Encoder& e) {
    e.write_array_header(size);
    for (std::size_t i = 0; i < size; ++i) {
      if (auto r = C::write_msgpack(data[i], e); !r) return r;
    }
    return {};
  }
  static EncodeResult write_msgpack(const Value& v, Encoder& e) {
    return write_msgpack(v.data(), v.size(), e);
  }
  static DecodeResult<Value> read_msgpack(Decoder& d) {
    auto frame = d.begin_list();
    if (!frame) return std::unexpected(std::move(frame.error()));
    Value out;
    if (frame->form == Frame::Form::kBytes) {
      out.reserve(frame->bytes.size());
      for (std::uint8_t b : frame->bytes) {
        auto element = C::from_byte(b, d);
        if (!element) return std::unexpected(std::move(element.error()));
        out.push_back(std::move(*element));
      }
      return out;
    }
    out.reserve(std::min(cautious_reserve<Element>(frame->count), d.bytes_left()));
    for (std::uint32_t i = 0; i < frame->count; ++i) {
      auto element = C::read_msgpack(d);
      if (!element) return std::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    d.leave();
    return out;
  }
  static DecodeResult<Value> from_byte(std::uint8_t b, const Decoder& d) {
    return std::unexpected(d.byte_refused(b, kExpecting));
  }
  static StateResult<void> write_json(const Element* data, std::size_t size, std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < size; ++i) {
      if (i > 0) out.push_back(',');
      if (auto r = C::write_json(data[i], out); !r) return r;
    }
    out.push_back(']');
    return {};
  }
  static StateResult<void> write_json(const Value& v, std::string& out) {
    return write_json(v.data(), v.size(), out);
  }
  static StateResult<Value> read_json(json::Value v) {
    json::Array* array = v.as_array();
    if (array == nullptr) return std::unexpected(json_invalid_type(v, kExpecting));
    Value out;
    out.reserve(cautious_reserve<Element>(array->size()));
    for (json::Value& element : *array) {
      auto e = C::read_json(std::move(element));
      if (!e) return std::unexpected(std::move(e.error()));
      out.push_back(std::move(*e));
    }
    return out;
  }
  static void append_debug(std::string& out, const Element* data, std::size_t size) {
    out.push_back('[');
    for (std::size_t i = 0; i < size; ++i) {
      if (i > 0) out += ", ";
      C::append_debug(out, data[i]);
    }
    out.push_back(']');
  }
  static void append_debug(std::string& out, const Value& v) {
    append_debug(out, v.data(), v.size());
  }
};

// ------------------------------------------------------------------------ structures

// One row of a structure's table: the wire name and the member, read and written with codec
// C. Rows are listed in declaration order, which is the wire order.
template <class C, class Owner>
struct FieldRow {
  using Codec = C;
  std::string_view name;
  typename C::Value Owner::* member;
};

template <class C, class Owner, class Member>
constexpr FieldRow<C, Owner> field(std::string_view name, Member Owner::* member) {
  static_assert(std::is_same_v<Member, typename C::Value>,
                "the codec of a field must read and write the member's type");
  return {name, member};
}

// Specialised per structure: kName (the type name of its debug text and of its expecting text
// "struct <kName>") and kFields (a tuple of FieldRow). The value a reader starts from is T{},
// the type's default value; fields the input does not give keep it.
template <class T>
struct RecordTraits;

template <class T>
struct RecordCodec {
  using Value = T;
  static constexpr auto& kFields = RecordTraits<T>::kFields;
  static constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(kFields)>>;
  static constexpr auto kNames = std::apply(
      [](const auto&... row) { return std::array<std::string_view, sizeof...(row)>{row.name...}; },
      kFields);
  using Indexes = std::make_index_sequence<kFieldCount>;

  static std::string expecting() { return fmt::format("struct {}", RecordTraits<T>::kName); }

  // A map with every field, keyed by its name, in declaration order.
  static EncodeResult write_msgpack(const T& v, Encoder& e) {
    e.write_map_header(kFieldCount);
    return write_fields(v, e, Indexes{});
  }

  static DecodeResult<T> read_msgpack(Decoder& d) {
    auto frame = d.begin_struct(RecordTraits<T>::kName);
    if (!frame) return std::unexpected(std::move(frame.error()));
    T value{};
    switch (frame->form) {
      case Frame::Form::kMap: {
        std::array<bool, kFieldCount + 1> seen{};
        for (std::uint32_t i = 0; i < frame->count; ++i) {
          auto key = d.read_field_identifier(kNames);
          if (!key) return std::unexpected(std::move(key.error()));
          if (!*key) {
            if (auto skipped = d.skip_value(); !skipped) {
              return std::unexpected(std::move(skipped.error()));
            }
            continue;
          }
          const std::size_t k = **key;
          if (seen[k])
            return std::unexpected(d.error(fmt::format("duplicate field `{}`", kNames[k])));
          seen[k] = true;
          if (auto r = read_field(k, d, value, Indexes{}); !r)
            return std::unexpected(std::move(r.error()));
        }
        d.leave();
        return value;
      }
      case Frame::Form::kArray: {
        const std::size_t n = std::min<std::size_t>(frame->count, kFieldCount);
        for (std::size_t k = 0; k < n; ++k) {
          if (auto r = read_field(k, d, value, Indexes{}); !r)
            return std::unexpected(std::move(r.error()));
        }
        if (frame->count > kFieldCount) {
          return std::unexpected(d.length_mismatch(static_cast<std::uint32_t>(kFieldCount)));
        }
        d.leave();
        return value;
      }
      case Frame::Form::kBytes: {
        // Byte i stands for field i; bytes beyond the last field are ignored.
        const std::size_t n = std::min<std::size_t>(frame->bytes.size(), kFieldCount);
        for (std::size_t k = 0; k < n; ++k) {
          if (auto r = field_from_byte(k, frame->bytes[k], d, value, Indexes{}); !r) {
            return std::unexpected(std::move(r.error()));
          }
        }
        return value;
      }
    }
    return value;
  }

  static DecodeResult<T> from_byte(std::uint8_t b, const Decoder& d) {
    return std::unexpected(d.byte_refused(b, expecting()));
  }

  static StateResult<void> write_json(const T& v, std::string& out) {
    out.push_back('{');
    auto r = write_json_fields(v, out, Indexes{});
    if (r) out.push_back('}');
    return r;
  }

  // From an object (members in their order, unknown keys dropped unread) or a field array
  // (element i is field i; a longer array is refused after the fields are read).
  static StateResult<T> read_json(json::Value v) {
    T value{};
    if (json::Object* object = v.as_object()) {
      for (std::size_t i = 0; i < object->size(); ++i) {
        const std::string& key = (*object)[i].key;
        for (std::size_t k = 0; k < kFieldCount; ++k) {
          if (kNames[k] != key) continue;
          auto r = read_json_field(k, std::move(object->value_at(i)), value, Indexes{});
          if (!r) return std::unexpected(std::move(r.error()));
          break;
        }
      }
      return value;
    }
    if (json::Array* array = v.as_array()) {
      const std::size_t n = std::min(array->size(), kFieldCount);
      for (std::size_t k = 0; k < n; ++k) {
        auto r = read_json_field(k, std::move((*array)[k]), value, Indexes{});
        if (!r) return std::unexpected(std::move(r.error()));
      }
      if (array->size() > kFieldCount) return std::unexpected(json_too_long(array->size()));
      return value;
    }
    return std::unexpected(json_invalid_type(v, expecting()));
  }

  // "Name { a: x, b: y }", or the name alone for a structure without fields.
  static void append_debug(std::string& out, const T& v) {
    out += RecordTraits<T>::kName;
    if constexpr (kFieldCount > 0) {
      out += " { ";
      append_debug_fields(out, v, Indexes{});
      out += " }";
    }
  }

 private:
  template <std::size_t I>
  using RowCodec = typename std::tuple_element_t<I, std::decay_t<decltype(kFields)>>::Codec;

  template <std::size_t... I>
  static EncodeResult write_fields(const T& v, Encoder& e, std::index_sequence<I...>) {
    EncodeResult r;
    (void)((e.write_str(std::get<I>(kFields).name),
            r = RowCodec<I>::write_msgpack(v.*(std::get<I>(kFields).member), e), r.has_value()) &&
           ...);
    return r;
  }

  template <std::size_t I>
  static DecodeResult<void> read_one(Decoder& d, T& value) {
    auto v = RowCodec<I>::read_msgpack(d);
    if (!v) return std::unexpected(std::move(v.error()));
    value.*(std::get<I>(kFields).member) = std::move(*v);
    return {};
  }

  template <std::size_t... I>
  static DecodeResult<void> read_field(std::size_t k, Decoder& d, T& value,
                                       std::index_sequence<I...>) {
    DecodeResult<void> r;
    (void)((k == I && (r = read_one<I>(d, value), true)) || ...);
    return r;
  }

  template <std::size_t I>
  static DecodeResult<void> byte_one(std::uint8_t b, const Decoder& d, T& value) {
    auto v = RowCodec<I>::from_byte(b, d);
    if (!v) return std::unexpected(std::move(v.error()));
    value.*(std::get<I>(kFields).member) = std::move(*v);
    return {};
  }

  template <std::size_t... I>
  static DecodeResult<void> field_from_byte(std::size_t k, [[maybe_unused]] std::uint8_t b,
                                            const Decoder& d, T& value, std::index_sequence<I...>) {
    DecodeResult<void> r;
    (void)((k == I && (r = byte_one<I>(b, d, value), true)) || ...);
    return r;
  }

  template <std::size_t... I>
  static StateResult<void> write_json_fields(const T& v, std::string& out,
                                             std::index_sequence<I...>) {
    StateResult<void> r;
    (void)(((I > 0 ? out.push_back(',') : void()),
            write_json_string(out, std::get<I>(kFields).name), out.push_back(':'),
            r = RowCodec<I>::write_json(v.*(std::get<I>(kFields).member), out), r.has_value()) &&
           ...);
    return r;
  }

  template <std::size_t I>
  static StateResult<void> read_json_one(json::Value element, T& value) {
    auto v = RowCodec<I>::read_json(std::move(element));
    if (!v) return std::unexpected(std::move(v.error()));
    value.*(std::get<I>(kFields).member) = std::move(*v);
    return {};
  }

  template <std::size_t... I>
  static StateResult<void> read_json_field(std::size_t k, json::Value element, T& value,
                                           std::index_sequence<I...>) {
    StateResult<void> r;
    (void)((k == I && (r = read_json_one<I>(std::move(element), value), true)) || ...);
    return r;
  }

  template <std::size_t... I>
  static void append_debug_fields(std::string& out, const T& v, std::index_sequence<I...>) {
    (((I > 0 ? out.append(", ") : out), out.append(std::get<I>(kFields).name), out.append(": "),
      RowCodec<I>::append_debug(out, v.*(std::get<I>(kFields).member))),
     ...);
  }
};

// ------------------------------------------------------------------------ enumerations

// The index of the variant named `name` (exactly); else the unknown-variant text.
template <class Names>
StateResult<std::size_t> json_variant_index(const std::string& name, const Names& names) {
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(StateError{unknown_variant_text(name, names)});
}

// Specialised per unit enumeration: kName ("enum <kName>" for a bin's byte) and kVariants,
// the names in id order (the enumerator's value is its index).
template <class E>
struct EnumTraits;

template <class E>
struct EnumCodec {
  using Value = E;
  static constexpr auto& kVariants = EnumTraits<E>::kVariants;

  static std::string_view name_of(E v) { return kVariants[static_cast<std::size_t>(v)]; }

  // The variant name, never the index.
  static EncodeResult write_msgpack(E v, Encoder& e) {
    e.write_str(name_of(v));
    return {};
  }
  // The name or index itself, or a one-entry map from it to nil.
  static DecodeResult<E> read_msgpack(Decoder& d) {
    auto is_map = d.begin_variant();
    if (!is_map) return std::unexpected(std::move(is_map.error()));
    auto index = d.read_variant_identifier(kVariants);
    if (!index) return std::unexpected(std::move(index.error()));
    if (*is_map) {
      if (auto nil = d.expect_nil(); !nil) return std::unexpected(std::move(nil.error()));
    }
    return static_cast<E>(*index);
  }
  static DecodeResult<E> from_byte(std::uint8_t b, const Decoder& d) {
    return std::unexpected(d.byte_refused(b, fmt::format("enum {}", EnumTraits<E>::kName)));
  }
  static StateResult<void> write_json(E v, std::string& out) {
    write_json_string(out, name_of(v));
    return {};
  }
  // A name, or an object of one member from the name to null; numbers are never indexes.
  static StateResult<E> read_json(json::Value v) {
    const json::Value* unit = nullptr;
    const std::string* name = v.as_string();
    if (const json::Object* object = v.as_object()) {
      if (object->size() != 1) return std::unexpected(json_not_single_key());
      name = &(*object)[0].key;
      unit = &(*object)[0].value;
    } else if (name == nullptr) {
      return std::unexpected(json_invalid_type(v, "string or map"));
    }
    auto index = json_variant_index(*name, kVariants);
    if (!index) return std::unexpected(std::move(index.error()));
    if (unit != nullptr && !unit->is_null()) {
      return std::unexpected(json_invalid_type(*unit, "unit"));
    }
    return static_cast<E>(*index);
  }
  static void append_debug(std::string& out, E v) { out += name_of(v); }
};

// ------------------------------------------------------------------------ payload unions

// Specialised per payload union U (a class over the std::variant U::Variant whose
// alternatives are structures named by U::kVariantNames): kName, for "enum <kName>".
template <class U>
struct UnionTraits;

template <class U>
struct UnionCodec {
  using Value = U;
  using Variant = typename U::Variant;
  static constexpr auto& kVariants = U::kVariantNames;
  static constexpr std::size_t kCount = std::variant_size_v<Variant>;
  template <std::size_t I>
  using Payload = RecordCodec<std::variant_alternative_t<I, Variant>>;
  using Indexes = std::make_index_sequence<kCount>;

  // A one-entry map from the variant name to the payload.
  static EncodeResult write_msgpack(const U& v, Encoder& e) {
    e.write_map_header(1);
    e.write_str(kVariants[v.index()]);
    return std::visit(
        [&e](const auto& payload) {
          return RecordCodec<std::decay_t<decltype(payload)>>::write_msgpack(payload, e);
        },
        v.as_variant());
  }

  // A one-entry map from a variant name or index to the payload; a bare identifier names a
  // variant without its payload and is refused once it has been matched.
  static DecodeResult<U> read_msgpack(Decoder& d) {
    auto is_map = d.begin_variant();
    if (!is_map) return std::unexpected(std::move(is_map.error()));
    auto index = d.read_variant_identifier(kVariants);
    if (!index) return std::unexpected(std::move(index.error()));
    if (!*is_map) {
      return std::unexpected(d.error("invalid type: unit variant, expected newtype variant"));
    }
    return read_payload(*index, d, Indexes{});
  }

  static DecodeResult<U> from_byte(std::uint8_t b, const Decoder& d) {
    return std::unexpected(d.byte_refused(b, fmt::format("enum {}", UnionTraits<U>::kName)));
  }

  static StateResult<void> write_json(const U& v, std::string& out) {
    out.push_back('{');
    write_json_string(out, kVariants[v.index()]);
    out.push_back(':');
    auto r = std::visit(
        [&out](const auto& payload) {
          return RecordCodec<std::decay_t<decltype(payload)>>::write_json(payload, out);
        },
        v.as_variant());
    if (r) out.push_back('}');
    return r;
  }

  static StateResult<U> read_json(json::Value v) {
    if (json::Object* object = v.as_object()) {
      if (object->size() != 1) return std::unexpected(json_not_single_key());
      auto index = json_variant_index((*object)[0].key, kVariants);
      if (!index) return std::unexpected(std::move(index.error()));
      return read_json_payload(*index, std::move(object->value_at(0)), Indexes{});
    }
    if (const std::string* name = v.as_string()) {
      auto index = json_variant_index(*name, kVariants);
      if (!index) return std::unexpected(std::move(index.error()));
      return std::unexpected(StateError{"invalid type: unit variant, expected newtype variant"});
    }
    return std::unexpected(json_invalid_type(v, "string or map"));
  }

  // "Name(payload)".
  static void append_debug(std::string& out, const U& v) {
    out += kVariants[v.index()];
    out.push_back('(');
    std::visit(
        [&out](const auto& payload) {
          RecordCodec<std::decay_t<decltype(payload)>>::append_debug(out, payload);
        },
        v.as_variant());
    out.push_back(')');
  }

 private:
  template <std::size_t I>
  static DecodeResult<U> read_payload_at(Decoder& d) {
    auto payload = Payload<I>::read_msgpack(d);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return U(std::in_place_index<I>, std::move(*payload));
  }

  template <std::size_t... I>
  static DecodeResult<U> read_payload(std::size_t k, Decoder& d, std::index_sequence<I...>) {
    std::optional<DecodeResult<U>> r;
    (void)((k == I && (r.emplace(read_payload_at<I>(d)), true)) || ...);
    return std::move(*r);
  }

  template <std::size_t I>
  static StateResult<U> read_json_payload_at(json::Value v) {
    auto payload = Payload<I>::read_json(std::move(v));
    if (!payload) return std::unexpected(std::move(payload.error()));
    return U(std::in_place_index<I>, std::move(*payload));
  }

  template <std::size_t... I>
  static StateResult<U> read_json_payload(std::size_t k, json::Value v, std::index_sequence<I...>) {
    std::optional<StateResult<U>> r;
    (void)((k == I && (r.emplace(read_json_payload_at<I>(std::move(v))), true)) || ...);
    return std::move(*r);
  }
};

}  // namespace ossel::serial::detail
