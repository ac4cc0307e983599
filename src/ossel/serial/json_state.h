// JSON state: the compact text writers and the generic readers of fields from an already
// parsed JSON value, with the texts of their StateErrors.
//
// Readers take the parsed value over (strings and arrays are moved into the result) and
// report "invalid type: <unexpected>, expected <expecting>" or "invalid value: ..." with the
// value described as null, "boolean `true`", "integer `5`", "floating point `1e+16`",
// "string \"abc\"", "sequence" or "map".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/serial/errors.h"

namespace ossel::serial {

// ---- writers (compact: no blanks; the buffer stays valid UTF-8 when the texts are)

// A JSON string: \" \\ \b \t \n \f \r and \u00xx for other bytes below 0x20, the rest raw.
void write_json_string(std::string& out, std::string_view text);
void write_json_u64(std::string& out, std::uint64_t value);
// Shortest digits; positional for exponents -5..15, else d.ddde+N / d.ddde-N; NaN and
// infinities as null.
void write_json_f64(std::string& out, double value);
// The same with a 32-bit float's own digits and the range -6..12.
void write_json_f32(std::string& out, float value);
// Parsed JSON values in the same compact form: members in stored order, integers as integers.
void write_json_value_array(std::string& out, std::span<const json::Value> values);
// One member "key":value of an object being built; `has_members` is the object's flag: a
// comma goes before every member but the first.
void write_json_value_entry(std::string& out, bool& has_members, std::string_view key,
                            const json::Value& value);

// ---- generic field readers
StateResult<std::string> deserialize_string_from_value(json::Value value);
StateResult<std::optional<std::string>> deserialize_option_string_from_value(json::Value value);
StateResult<std::uint32_t> deserialize_u32_from_value(json::Value value);
StateResult<std::optional<std::uint32_t>> deserialize_option_u32_from_value(json::Value value);
StateResult<std::uint64_t> deserialize_u64_from_value(json::Value value);
StateResult<std::optional<std::uint64_t>> deserialize_option_u64_from_value(json::Value value);
StateResult<double> deserialize_f64_from_value(json::Value value);
StateResult<std::optional<double>> deserialize_option_f64_from_value(json::Value value);
StateResult<float> deserialize_f32_from_value(json::Value value);
StateResult<bool> deserialize_bool_from_value(json::Value value);
StateResult<std::vector<std::uint32_t>> deserialize_u32_list_from_value(json::Value value);
StateResult<std::vector<float>> deserialize_f32_vec_from_value(json::Value value);

// ---- helpers for the structure, list and variant readers

// How an error text shows a parsed value.
std::string describe_json(const json::Value& value);
// "invalid type: <value>, expected <expecting>".
StateError json_invalid_type(const json::Value& value, std::string_view expecting);
// "invalid length <n>, expected fewer elements in array".
StateError json_too_long(std::size_t array_len);
// "invalid value: map, expected map with a single key".
StateError json_not_single_key();
// An integer 0..max; "invalid value" for integers out of range, "invalid type" otherwise.
StateResult<std::uint64_t> json_unsigned(const json::Value& value, std::uint64_t max,
                                         std::string_view expecting);

}  // namespace ossel::serial
