// UTF-8 validation, lossy decoding and code-point helpers.
//
// One scanner serves validation, lossy decoding and decode_at: ASCII is skipped 16 bytes at a
// time; a multi-byte character is checked by its lead byte's width and the allowed range of its
// second byte (which excludes overlongs, surrogates and values above U+10FFFF), then its
// continuation bytes. The first byte that breaks this decides the error, which makes the error
// length the "maximal subpart" of the Unicode standard.
#include "ossel/base/utf8.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "ossel/base/panic.h"

namespace ossel::utf8 {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Result of checking one character at a position.
struct Step {
  // Bytes consumed by a valid character, or the error length (1 to 3) of an invalid one.
  uint8_t len = 0;
  bool is_valid = false;
  bool is_incomplete = false;  // input ends inside a sequence that could still be valid
  char32_t code_point = 0;
};

// Checks the non-ASCII character that starts at p[0] (with `avail` >= 1 bytes available).
inline Step check_multibyte(const uint8_t* p, size_t avail) {
  const uint8_t lead = p[0];
  Step s;
  // Width from the lead byte and the allowed range of the second byte.
  uint8_t width;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (lead == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong below U+10000
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Continuation byte, C0/C1 (always overlong) or F5..FF.
    s.len = 1;
    return s;
  }
  if (avail < 2) {
    s.len = 1;
    s.is_incomplete = true;
    return s;
  }
  if (p[1] < lo || p[1] > hi) {
    s.len = 1;
    return s;
  }
  for (uint8_t k = 2; k < width; ++k) {
    if (avail <= k) {
      s.len = k;
      s.is_incomplete = true;
      return s;
    }
    if (!is_continuation(p[k])) {
      s.len = k;
      return s;
    }
  }
  s.is_valid = true;
  s.len = width;
  switch (width) {
    case 2:
      s.code_point = (char32_t(lead & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      s.code_point = (char32_t(lead & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      break;
    default:
      s.code_point = (char32_t(lead & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                     (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      break;
  }
  return s;
}

inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Offset of the first byte >= 0x80 in [start, n), or n.
inline size_t skip_ascii(const uint8_t* p, size_t n, size_t i) {
  while (i + 16 <= n) {
    const uint64_t a = load_u64(p + i);
    const uint64_t b = load_u64(p + i + 8);
    if (((a | b) & kHighBits) != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        const uint64_t ma = a & kHighBits;
        if (ma != 0) return i + std::countr_zero(ma) / 8;
        return i + 8 + std::countr_zero(b & kHighBits) / 8;
      }
      break;
    }
    i += 16;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Scans from `start` to the first error; returns std::nullopt when the rest is valid.
// One loop over both the ASCII and the multi-byte paths: splitting it costs a call per
// character on mixed text.
std::optional<Utf8Error> first_error(const uint8_t* p, size_t n, size_t start) {
  size_t i = start;
  while (true) {
    i = skip_ascii(p, n, i);
    if (i >= n) return std::nullopt;
    // Multi-byte characters usually come in runs (CJK, Cyrillic): stay here while they last.
    do {
      // Common well-formed two- and three-byte characters without the general check (which also
      // builds the code point): on 4 MB of CJK text 2.4 GB/s instead of 0.5 GB/s.
      const uint8_t lead = p[i];
      if (lead >= 0xC2 && lead <= 0xDF) {
        if (i + 1 < n && is_continuation(p[i + 1])) {
          i += 2;
          continue;
        }
      } else if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED) {
        if (i + 2 < n && is_continuation(p[i + 1]) && is_continuation(p[i + 2])) {
          i += 3;
          continue;
        }
      }
      const Step s = check_multibyte(p + i, n - i);
      if (!s.is_valid) {
        Utf8Error e;
        e.valid_up_to = i;
        if (!s.is_incomplete) e.error_len = s.len;
        return e;
      }
      i += s.len;
    } while (i < n && p[i] >= 0x80);
  }
}

inline const uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len,
                       valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::expected<void, Utf8Error> validate(std::string_view bytes) noexcept {
  if (auto e = first_error(bytes_of(bytes), bytes.size(), 0)) return std::unexpected(*e);
  return {};
}

void append_lossy(std::string& out, std::string_view bytes) {
  const uint8_t* p = bytes_of(bytes);
  const size_t n = bytes.size();
  size_t done = 0;
  while (true) {
    const std::optional<Utf8Error> e = first_error(p, n, done);
    if (!e) {
      out.append(bytes.substr(done));
      return;
    }
    out.append(bytes.substr(done, e->valid_up_to - done));
    out.append("\xEF\xBF\xBD");
    if (!e->error_len) return;  // incomplete sequence at the end: one U+FFFD for all of it
    done = e->valid_up_to + *e->error_len;
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy(out, bytes);
  return out;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > kMaxCodePoint) cp = kReplacementChar;
  char buf[4];
  size_t len;
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 4;
  }
  out.append(buf, len);
}

Decoded decode_at(std::string_view text, size_t index) {
  if (index >= text.size()) {
    panic(fmt::format("utf8::decode_at: index {} out of range for length {}", index, text.size()));
  }
  const uint8_t* p = bytes_of(text) + index;
  if (p[0] < 0x80) return {p[0], 1};
  const Step s = check_multibyte(p, text.size() - index);
  if (!s.is_valid) return {kReplacementChar, s.len};
  return {s.code_point, s.len};
}

Decoded decode_before(std::string_view text, size_t end) {
  if (end == 0 || end > text.size()) {
    panic(fmt::format("utf8::decode_before: end {} out of range for length {}", end, text.size()));
  }
  const uint8_t* p = bytes_of(text);
  size_t start = end - 1;
  const size_t floor = end >= 4 ? end - 4 : 0;
  while (start > floor && is_continuation(p[start])) --start;
  const uint8_t* q = p + start;
  if (q[0] < 0x80) {
    if (start + 1 == end) return {q[0], 1};
  } else {
    const Step s = check_multibyte(q, text.size() - start);
    if (s.is_valid && start + s.len == end) return {s.code_point, s.len};
  }
  return {kReplacementChar, 1};
}

size_t next_char_boundary(std::string_view text, size_t index) noexcept {
  if (index >= text.size()) return text.size();
  while (!is_char_boundary(text, index)) ++index;
  return index;
}

size_t prev_char_boundary(std::string_view text, size_t index) noexcept {
  if (index >= text.size()) return text.size();
  while (!is_char_boundary(text, index)) --index;
  return index;
}

size_t count_chars(std::string_view text) noexcept {
  size_t count = 0;
  for (const char c : text) count += !is_continuation(static_cast<uint8_t>(c));
  return count;
}

}  // namespace ossel::utf8
