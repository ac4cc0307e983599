// Lossy UTF-8 conversion and quoted debug text for the tokenizer interface.
#include "ossel/tokenizers/detail/lossy_utf8.h"

#include <fmt/format.h>

#include <cstdint>

namespace ossel::detail {
namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `*bad` set to the length of the
// maximal subpart to replace (at least 1).
std::size_t valid_seq_len(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  // Past the end it gives -1, which fails every range check, so a truncated sequence is treated
  // like a bad continuation byte.
  auto at = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<std::uint8_t>(s[i + k]) : -1;
  };
  std::size_t need;
  // These bounds follow the well-formed UTF-8 table. Lead bytes 80..C1 and F5..FF are never valid.
  // E0 and F0 raise the second byte's floor to rule out overlong forms, ED caps it at 9F to
  // exclude surrogates, and F4 caps it at 8F to stay at or below U+10FFFF.
  int lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    const int c = at(k);
    const int l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The lead byte and the k-1 good bytes form the maximal subpart, which becomes one U+FFFD, and
    // the failing byte is examined afresh. For E2 82 41, the check fails at k=2, so E2 82 becomes
    // U+FFFD and 41 stays "A".
    if (c < l || c > h) {
      *bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = valid_seq_len(bytes, i, &bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop always advances.
      i += bad;
    }
  }
  return out;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace ossel::detail
