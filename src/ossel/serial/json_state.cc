// JSON state writers and generic field readers.
#include "ossel/serial/json_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "ossel/base/float_text.h"
#include "ossel/serial/float_narrow.h"

namespace ossel::serial {

// ------------------------------------------------------------------------------ writers

void write_json_string(std::string& out, std::string_view text) { json::append_quoted(out, text); }

// The largest u64, 18446744073709551615, has 20 digits, so the buffer always fits and the
// conversion result code needs no check.
void write_json_u64(std::string& out, std::uint64_t value) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void write_json_f64(std::string& out, double value) {
  append_json_float_signed_exponent(out, value);
}

// Passing a float rather than a widened double lets the formatter choose the 32-bit value's own
// shortest digits.
void write_json_f32(std::string& out, float value) {
  append_json_float_signed_exponent(out, value);
}

// A comma goes before every element but the first; an empty span writes "[]".
void write_json_value_array(std::string& out, std::span<const json::Value> values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_compact(out, values[i]);
  }
  out.push_back(']');
}

// The caller writes the braces and starts `has_members` false for each object; this flag is what
// carries the comma rule across calls.
void write_json_value_entry(std::string& out, bool& has_members, std::string_view key,
                            const json::Value& value) {
  if (has_members) out.push_back(',');
  has_members = true;
  json::append_quoted(out, key);
  out.push_back(':');
  json::append_compact(out, value);
}

// ------------------------------------------------------------------------------ readers

std::string describe_json(const json::Value& value) {
  switch (value.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return unexpected_bool(*value.as_bool());
    case json::Type::kNumber:
      // Non-negative integers are tried as u64 first, so only negative integers reach the i64
      // branch. For example, 5 shows "integer `5`" and -3 shows "integer `-3`".
      if (auto u = value.as_u64()) return unexpected_integer(*u);
      if (value.is_i64()) return unexpected_integer(*value.as_i64());
      // Floats and integers beyond 64 bits, which the readers treat as floats.
      return unexpected_float_json(*value.as_f64());
    case json::Type::kString:
      return unexpected_string(value.string());
    case json::Type::kArray:
      return "sequence";
    case json::Type::kObject:
      return "map";
  }
  // Reached only for a type value outside the listed cases.
  return "null";
}

StateError json_invalid_type(const json::Value& value, std::string_view expecting) {
  return {invalid_type_text(describe_json(value), expecting)};
}

StateError json_too_long(std::size_t array_len) {
  return {fmt::format("invalid length {}, expected fewer elements in array", array_len)};
}

StateError json_not_single_key() { return {"invalid value: map, expected map with a single key"}; }

StateResult<std::uint64_t> json_unsigned(const json::Value& value, std::uint64_t max,
                                         std::string_view expecting) {
  // An in-range integer is returned widened to u64. For example, with the u32 max, 5000000000
  // gives "invalid value: integer `5000000000`, expected u32" and -1 gives "invalid value: integer
  // `-1`, expected u32". A string or bool gives "invalid type".
  if (auto u = value.as_u64()) {
    if (*u <= max) return *u;
    return std::unexpected(StateError{invalid_value_text(unexpected_integer(*u), expecting)});
  }
  if (value.is_i64()) {
    return std::unexpected(
        StateError{invalid_value_text(unexpected_integer(*value.as_i64()), expecting)});
  }
  return std::unexpected(json_invalid_type(value, expecting));
}

StateResult<std::string> deserialize_string_from_value(json::Value value) {
  if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
  // The value is taken by value, so its string can be moved out instead of copied.
  return std::move(value.string());
}

StateResult<std::optional<std::string>> deserialize_option_string_from_value(json::Value value) {
  // Only null means absent; any other non-string goes on to the string reader and reports
  // "expected a string".
  if (value.is_null()) return std::nullopt;
  return deserialize_string_from_value(std::move(value));
}

StateResult<std::uint32_t> deserialize_u32_from_value(json::Value value) {
  auto v = json_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::unexpected(std::move(v.error()));
  // json_unsigned has already capped the value at the u32 maximum, so the narrowing keeps every
  // bit.
  return static_cast<std::uint32_t>(*v);
}

StateResult<std::optional<std::uint32_t>> deserialize_option_u32_from_value(json::Value value) {
  if (value.is_null()) return std::nullopt;
  return deserialize_u32_from_value(std::move(value));
}

StateResult<std::uint64_t> deserialize_u64_from_value(json::Value value) {
  return json_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

StateResult<std::optional<std::uint64_t>> deserialize_option_u64_from_value(json::Value value) {
  if (value.is_null()) return std::nullopt;
  return deserialize_u64_from_value(std::move(value));
}

StateResult<double> deserialize_f64_from_value(json::Value value) {
  if (auto f = value.as_f64()) return *f;
  return std::unexpected(json_invalid_type(value, "f64"));
}

StateResult<std::optional<double>> deserialize_option_f64_from_value(json::Value value) {
  if (value.is_null()) return std::nullopt;
  return deserialize_f64_from_value(std::move(value));
}

StateResult<float> deserialize_f32_from_value(json::Value value) {
  // Integers convert straight to the nearest float, so 16777217 becomes 16777216. Only non-integer
  // numbers go through narrow_to_f32, where magnitudes beyond the float range become infinity.
  if (auto u = value.as_u64()) return static_cast<float>(*u);
  if (value.is_i64()) return static_cast<float>(*value.as_i64());
  if (auto f = value.as_f64()) return narrow_to_f32(*f);
  return std::unexpected(json_invalid_type(value, "f32"));
}

StateResult<bool> deserialize_bool_from_value(json::Value value) {
  if (auto b = value.as_bool()) return *b;
  return std::unexpected(json_invalid_type(value, "a boolean"));
}

namespace {

// Reads an array element by element; reserves at most 1 MiB worth of elements up front.
template <class T, class ReadElement>
StateResult<std::vector<T>> read_json_list(json::Value value, ReadElement read_element) {
  // A non-array value fails before any allocation, with "invalid type: ..., expected a sequence".
  json::Array* array = value.as_array();
  if (array == nullptr) return std::unexpected(json_invalid_type(value, "a sequence"));
  std::vector<T> out;
  // The reservation is capped at 1 MiB of elements, for example 262144 u32 values; longer arrays
  // keep growing through push_back.
  out.reserve(std::min(array->size(), std::size_t{1 << 20} / sizeof(T)));
  for (json::Value& element : *array) {
    auto v = read_element(std::move(element));
    // The first failing element's error is returned and the elements already read are dropped.
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

StateResult<std::vector<std::uint32_t>> deserialize_u32_list_from_value(json::Value value) {
  return read_json_list<std::uint32_t>(std::move(value), deserialize_u32_from_value);
}

StateResult<std::vector<float>> deserialize_f32_vec_from_value(json::Value value) {
  return read_json_list<float>(std::move(value), deserialize_f32_from_value);
}

}  // namespace ossel::serial
