// Quoted debug form of a text: runs of printable ASCII are copied in one append; other
// characters are looked up (general category, Grapheme_Extend) one by one.
#include "ossel/base/debug_text.h"

#include <fmt/format.h>

#include "ossel/base/unicode.h"
#include "ossel/base/utf8.h"

namespace ossel::debug_text {
namespace {

// Printable ASCII written as itself: U+0020..U+007E except '"' and '\\'.
inline bool is_plain_ascii(uint8_t b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

bool needs_unicode_escape(char32_t cp) {
  using GC = unicode::GeneralCategory;
  switch (unicode::general_category(cp)) {
    case GC::Cc:
    case GC::Cf:
    case GC::Cs:
    case GC::Co:
    case GC::Cn:
    case GC::Zl:
    case GC::Zp:
      return true;
    case GC::Zs:
      return cp != U' ';
    default:
      // Grapheme_Extend characters would combine with the preceding quote or escape.
      return unicode::is_grapheme_extend(cp);
  }
}

void append_char(std::string& out, char32_t cp) {
  switch (cp) {
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'"':
      out += "\\\"";
      return;
    default:
      break;
  }
  if (needs_unicode_escape(cp)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp));
  } else {
    utf8::append_code_point(out, cp);
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const size_t run_start = i;
    while (i < text.size() && is_plain_ascii(static_cast<uint8_t>(text[i]))) ++i;
    out.append(text.substr(run_start, i - run_start));
    if (i >= text.size()) break;
    const utf8::Decoded d = utf8::decode_at(text, i);
    const bool is_invalid =
        d.code_point == utf8::kReplacementChar &&
        !(d.byte_len == 3 && text.compare(i, 3, "\xEF\xBF\xBD") == 0);
    if (is_invalid) {
      for (size_t k = 0; k < d.byte_len; ++k) {
        fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", static_cast<uint8_t>(text[i + k]));
      }
    } else {
      append_char(out, d.code_point);
    }
    i += d.byte_len;
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace ossel::debug_text
