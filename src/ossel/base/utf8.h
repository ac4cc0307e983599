// UTF-8: validation with precise error positions, lossy decoding and small code-point helpers.
//
// Byte offsets are indexes into the text; ranges are half-open [begin, end). The rules are those
// of the Unicode standard: overlong forms, surrogates and code points above U+10FFFF are invalid,
// and an error covers the "maximal subpart" of an ill-formed sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace ossel::utf8 {

inline constexpr char32_t kReplacementChar = U'\uFFFD';
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Where and how a byte sequence stops being valid UTF-8.
//   valid_up_to: bytes [0, valid_up_to) are valid UTF-8.
//   error_len:   length (1 to 3) of the invalid sequence starting at valid_up_to: the maximal
//                prefix of a well-formed sequence, or 1 when no sequence starts there. Absent
//                when the input ends inside a sequence that more bytes could still complete.
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<uint8_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Checks that `bytes` is UTF-8. Linear; ASCII runs are checked 16 bytes at a time.
std::expected<void, Utf8Error> validate(std::string_view bytes) noexcept;
inline bool is_valid(std::string_view bytes) noexcept { return validate(bytes).has_value(); }

// Returns `bytes` with every maximal invalid subpart (and an incomplete sequence at the end)
// replaced by one U+FFFD. Valid input comes back byte for byte.
std::string decode_lossy(std::string_view bytes);
// The same, appended to `out`.
void append_lossy(std::string& out, std::string_view bytes);

// Number of bytes that encode `code_point`: 1 to 4 (a value above U+10FFFF or a surrogate counts
// as U+FFFD, 3 bytes, matching append_code_point).
constexpr size_t encoded_len(char32_t code_point) noexcept {
  if (code_point < 0x80) return 1;
  if (code_point < 0x800) return 2;
  if (code_point < 0x10000 || code_point > kMaxCodePoint) return 3;
  return 4;
}

// Appends the UTF-8 form of `code_point`. A surrogate or a value above U+10FFFF has no UTF-8
// form and is written as U+FFFD.
void append_code_point(std::string& out, char32_t code_point);

// One decoded character.
struct Decoded {
  char32_t code_point = 0;
  uint8_t byte_len = 0;  // 1 to 4
};

// Decodes the character starting at byte `index` (which must be < text.size(); otherwise
// panics). Safe on any bytes: where the text is not valid UTF-8 at `index` the result is
// U+FFFD with byte_len the length of the maximal invalid subpart (at least 1), so stepping by
// byte_len walks invalid input exactly as decode_lossy does.
Decoded decode_at(std::string_view text, size_t index);

// Decodes the character ending just before byte `end` (0 < end <= text.size(), otherwise
// panics) of valid UTF-8 text. For invalid bytes the result is U+FFFD of length 1.
Decoded decode_before(std::string_view text, size_t end);

// True when `index` is 0, text.size(), or the offset of a byte that is not a continuation byte
// (10xxxxxx). False for index > text.size().
constexpr bool is_char_boundary(std::string_view text, size_t index) noexcept {
  if (index == 0 || index == text.size()) return true;
  if (index > text.size()) return false;
  return (static_cast<uint8_t>(text[index]) & 0xC0) != 0x80;
}

// The smallest char boundary >= index, capped at text.size().
size_t next_char_boundary(std::string_view text, size_t index) noexcept;
// The largest char boundary <= index (index above text.size() counts as text.size()). Useful to
// cut a text to a byte budget without splitting a character.
size_t prev_char_boundary(std::string_view text, size_t index) noexcept;

// Number of characters of valid UTF-8 text (the count of non-continuation bytes).
size_t count_chars(std::string_view text) noexcept;

// Iterates the characters of a text as (offset, code point, byte length), lossily: invalid
// bytes come out as U+FFFD per maximal subpart. Views into `text`, which must outlive the range.
//   for (auto [offset, cp, len] : utf8::chars(text)) ...
struct CharAt {
  size_t offset = 0;
  char32_t code_point = 0;
  uint8_t byte_len = 0;
};

class CharRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = CharAt;
    using difference_type = std::ptrdiff_t;
    using pointer = const CharAt*;
    using reference = const CharAt&;

    iterator() = default;
    iterator(std::string_view text, size_t offset) : text_(text) { load(offset); }
    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    iterator& operator++() {
      load(current_.offset + current_.byte_len);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.current_.offset == b.current_.offset;
    }

   private:
    void load(size_t offset) {
      current_.offset = offset;
      if (offset < text_.size()) {
        Decoded d = decode_at(text_, offset);
        current_.code_point = d.code_point;
        current_.byte_len = d.byte_len;
      } else {
        current_.offset = text_.size();
        current_.byte_len = 0;
      }
    }
    std::string_view text_;
    CharAt current_;
  };

  explicit CharRange(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

inline CharRange chars(std::string_view text) { return CharRange(text); }

}  // namespace ossel::utf8
