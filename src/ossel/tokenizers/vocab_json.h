// Typed reading of the small JSON side tables embedded with the vocabularies (Kimi and DeepSeek
// special-token metadata, DeepSeek split patterns): records with required members, lists, maps
// keyed by decimal ids. Errors are texts in the wording a typed JSON reader uses ("missing field
// `v3`", "invalid type: integer `5`, expected a string"); callers turn them into a Status.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/json.h"

namespace ossel::detail {

template <class T>
using JsonFieldResult = std::expected<T, std::string>;

// A parsed document and the keys that were repeated in it.
struct JsonDocument {
  json::Value root;
  std::vector<json::RepeatedKey> repeated_keys;
};

// The reader's own error text (with line and column) on failure.
JsonFieldResult<JsonDocument> read_json_document(std::string_view text);

// Checks that `value` (found at RFC 6901 `pointer` in `document`) is an object holding each of
// `fields` exactly once. Unknown members are ignored. Errors: "invalid type: ..., expected
// struct {record_name}", "duplicate field `{f}`", "missing field `{f}`".
JsonFieldResult<const json::Object*> read_record(const JsonDocument& document,
                                                 const json::Value& value, std::string_view pointer,
                                                 std::string_view record_name,
                                                 std::initializer_list<std::string_view> fields);

// "invalid type: ..., expected a string" unless `value` is a string.
JsonFieldResult<const std::string*> read_string(const json::Value& value);
// An unsigned 32-bit integer: "invalid value: integer `N`, expected u32" when out of range,
// "invalid type: ..., expected u32" for anything but an integer.
JsonFieldResult<std::uint32_t> read_u32(const json::Value& value);
// A map key holding a decimal unsigned 32-bit number.
JsonFieldResult<std::uint32_t> read_u32_key(std::string_view key);
// "invalid type: ..., expected a sequence" unless `value` is an array.
JsonFieldResult<const json::Array*> read_array(const json::Value& value);
// "invalid type: ..., expected a map" unless `value` is an object.
JsonFieldResult<const json::Object*> read_map(const json::Value& value);

}  // namespace ossel::detail
