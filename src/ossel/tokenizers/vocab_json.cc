// Typed reading of the embedded JSON side tables.
#include "ossel/tokenizers/vocab_json.h"

#include <fmt/format.h>

#include "ossel/base/debug_text.h"
#include "ossel/tokenizers/rank_text.h"

namespace ossel::detail {
namespace {

// Longest text of a value quoted in a message.
constexpr std::size_t kMaxQuoted = 64;

// Text over 64 bytes is cut back past UTF-8 continuation bytes so no character is split: if byte
// 64 continues a character starting at 63, the result is 63 bytes plus "...". A 64-byte text is
// kept whole.
std::string bounded(std::string_view text) {
  if (text.size() <= kMaxQuoted) return std::string(text);
  std::size_t cut = kMaxQuoted;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// How a value is named in "invalid type" messages.
std::string describe(const json::Value& value) {
  // Unsigned, then signed, then floating reads are tried in turn, so -3 shows as integer `-3` and
  // 2.5 as floating point `2.5`; any other number is a big integer shown by its bounded digits.
  switch (value.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return fmt::format("boolean `{}`", *value.as_bool() ? "true" : "false");
    case json::Type::kNumber:
      if (value.is_u64()) return fmt::format("integer `{}`", *value.as_u64());
      if (value.is_i64()) return fmt::format("integer `{}`", *value.as_i64());
      if (value.is_f64()) return fmt::format("floating point `{}`", *value.as_f64());
      return fmt::format("integer `{}`", bounded(*value.big_integer_digits()));
    case json::Type::kString:
      // Bounding happens before quoting, so the "..." of a long string sits inside the quotes.
      return fmt::format("string {}", debug_text::quoted(bounded(value.string())));
    case json::Type::kArray:
      return "sequence";
    case json::Type::kObject:
      return "map";
  }
  return "value";
}

std::string invalid_type(const json::Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

}  // namespace

JsonFieldResult<JsonDocument> read_json_document(std::string_view text) {
  JsonDocument document;
  json::ReadOptions options;
  // The parser records repeated keys straight into the document through this pointer; the pointer
  // is used only during parse, before the document is moved out.
  options.repeated_keys = &document.repeated_keys;
  auto root = json::parse(text, options);
  if (!root) return std::unexpected(root.error().text());
  document.root = std::move(*root);
  return document;
}

// Checks run in this order: the type, then the duplicates, then the missing fields. A duplicate
// counts only when its recorded object pointer equals `pointer` exactly, so `pointer` must be
// written in the same form the reader records.
JsonFieldResult<const json::Object*> read_record(const JsonDocument& document,
                                                 const json::Value& value, std::string_view pointer,
                                                 std::string_view record_name,
                                                 std::initializer_list<std::string_view> fields) {
  const json::Object* object = value.as_object();
  if (object == nullptr) {
    return std::unexpected(invalid_type(value, fmt::format("struct {}", record_name)));
  }
  for (const json::RepeatedKey& repeated : document.repeated_keys) {
    if (repeated.object_pointer != pointer) continue;
    for (std::string_view field : fields) {
      if (repeated.key == field) return std::unexpected(fmt::format("duplicate field `{}`", field));
    }
  }
  for (std::string_view field : fields) {
    if (!object->contains(field)) return std::unexpected(fmt::format("missing field `{}`", field));
  }
  return object;
}

JsonFieldResult<const std::string*> read_string(const json::Value& value) {
  if (const std::string* text = value.as_string()) return text;
  return std::unexpected(invalid_type(value, "a string"));
}

// 4294967296 gives "invalid value: integer `4294967296`, expected u32", -1 gives "invalid value:
// integer `-1`, expected u32", and a float or a string gives "invalid type".
JsonFieldResult<std::uint32_t> read_u32(const json::Value& value) {
  if (value.is_u64()) {
    const std::uint64_t n = *value.as_u64();
    if (n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
  }
  if (value.is_i64() || value.is_big_integer()) {
    return std::unexpected(fmt::format("invalid value: {}, expected u32", describe(value)));
  }
  return std::unexpected(invalid_type(value, "u32"));
}

// Reuses the rank-text parser but refuses a leading '+'; leading zeros still pass ("007" is 7). An
// empty, signed, non-digit or overflowing key gives the same invalid-type message quoting the key.
JsonFieldResult<std::uint32_t> read_u32_key(std::string_view key) {
  auto n = parse_u32(key);
  if (n && !key.starts_with('+')) return *n;
  return std::unexpected(
      fmt::format("invalid type: string {}, expected u32", debug_text::quoted(bounded(key))));
}

JsonFieldResult<const json::Array*> read_array(const json::Value& value) {
  if (const json::Array* array = value.as_array()) return array;
  return std::unexpected(invalid_type(value, "a sequence"));
}

JsonFieldResult<const json::Object*> read_map(const json::Value& value) {
  if (const json::Object* object = value.as_object()) return object;
  return std::unexpected(invalid_type(value, "a map"));
}

}  // namespace ossel::detail
