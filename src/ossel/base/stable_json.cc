// Canonical JSON writer and the Python-style re-spacer.
#include "ossel/base/stable_json.h"

#include <cstdint>
#include <optional>

#include "ossel/base/panic.h"
#include "ossel/base/utf8.h"

namespace ossel::stable_json {
namespace {

// The writer escapes every string and copies UTF-8 as is, so its output is valid UTF-8 whenever
// the value's strings are; a value built with broken strings is a caller bug.
std::string checked(std::string out) {
  if (!utf8::is_valid(out)) panic("the JSON writer always produces valid UTF-8");
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at text[at, at + 4), or nullopt.
std::optional<std::uint32_t> hex4_at(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t code = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    code = code * 16 + static_cast<std::uint32_t>(v);
  }
  return code;
}

// At text[at] == '\\' and text[at + 1] == 'u': the character a \uXXXX escape (or a pair of them
// forming one supplementary character) writes out, and the escape's length; nullopt when the
// escape must stay as written.
struct DecodedEscape {
  char32_t code_point;
  std::size_t byte_len;
};
std::optional<DecodedEscape> decode_unicode_escape(std::string_view text, std::size_t at) {
  const auto code = hex4_at(text, at + 2);
  if (!code) return std::nullopt;
  DecodedEscape out{*code, 6};
  if (*code >= 0xD800 && *code <= 0xDBFF && at + 7 < text.size() && text[at + 6] == '\\' &&
      text[at + 7] == 'u') {
    const auto low = hex4_at(text, at + 8);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      out = {0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00), 12};
    }
  }
  const char32_t cp = out.code_point;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp < 0x20 || cp == '"' || cp == '\\') return std::nullopt;
  return out;
}

}  // namespace

std::string to_string(const json::Value& value) {
  std::string out;
  json::detail::append_value(out, value, json::detail::ExponentSign::kMinusOnly);
  return checked(std::move(out));
}

std::string to_string(const std::map<std::string, json::Value>& members) {
  std::string out;
  out.push_back('{');
  bool is_first = true;
  for (const auto& [key, value] : members) {
    if (!is_first) out.push_back(',');
    is_first = false;
    json::append_quoted(out, key);
    out.push_back(':');
    json::detail::append_value(out, value, json::detail::ExponentSign::kMinusOnly);
  }
  out.push_back('}');
  return checked(std::move(out));
}

std::string pythonize_json_separators(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  bool is_in_string = false;
  const std::size_t size = json_text.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = json_text[i];
    if (!is_in_string) {
      switch (c) {
        case '"':
          is_in_string = true;
          out.push_back(c);
          break;
        case ',':
          out.append(", ");
          break;
        case ':':
          out.append(": ");
          break;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '\f':
          break;
        default:
          out.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      is_in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == size) {  // a backslash that ends the input
      out.push_back(c);
      continue;
    }
    const char next = json_text[i + 1];
    if (next == '/') {
      out.push_back('/');
      ++i;
    } else if (next == 'u') {
      if (const auto decoded = decode_unicode_escape(json_text, i)) {
        utf8::append_code_point(out, decoded->code_point);
        i += decoded->byte_len - 1;
      } else {
        // Kept as written: the backslash and the u now, the digits as plain string bytes.
        out.append("\\u");
        ++i;
      }
    } else {
      out.push_back(c);
      out.push_back(next);
      ++i;
    }
  }
  return out;
}

}  // namespace ossel::stable_json
