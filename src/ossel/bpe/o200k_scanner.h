// O200kScanner: a hand-written pre-tokenizer that splits text into exactly the pieces that
// repeated leftmost-first matching of the o200k split pattern would give, without running a
// regular-expression engine. Character classes follow the general categories of Unicode 16.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ossel::bpe {

// The o200k split pattern, exactly (274 characters). A CoreBPE whose split pattern equals this
// text byte for byte pre-tokenizes with O200kScanner instead of compiling the pattern.
inline constexpr std::string_view kO200kSplitPattern =
    "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+"
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    "|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*"
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    "|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// One piece: the byte range [begin, end) of the scanned text; begin < end.
struct Piece {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// Scans one text from byte 0. Pieces are contiguous, in order, non-empty, start and end on
// character boundaries, and cover the whole text. The text is borrowed and must outlive the
// scanner. Nothing is allocated. A scanner value belongs to one thread; the only shared state
// is the read-only category table.
//
// The text should be valid UTF-8. Invalid bytes never make the scanner fail or read out of
// bounds: each byte that does not start a well-formed sequence counts as one character of the
// "other" class (as U+FFFD would), so it ends up in punctuation-like pieces.
class O200kScanner {
 public:
  explicit O200kScanner(std::string_view text) noexcept : text_(text) {}

  // The next piece, moving the position to its end; nothing once the text is exhausted.
  std::optional<Piece> next_piece();

  // Byte offset where the next piece starts.
  std::size_t position() const noexcept { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Calls `on_piece(Piece)` for every piece of `text`, in order.
template <class F>
void for_each_o200k_piece(std::string_view text, F&& on_piece) {
  O200kScanner scanner(text);
  while (std::optional<Piece> piece = scanner.next_piece()) on_piece(*piece);
}

namespace detail {

// The scanner's character classes, derived from Unicode 16.0 general categories and the
// White_Space property. Exposed for tests.
enum class O200kClass : std::uint8_t {
  kOther = 0,       // not whitespace, letter or number (punctuation, symbols, controls, ...)
  kUpper = 1,       // Lu, Lt: upper class only
  kLower = 2,       // Ll: lower class only
  kLetterBoth = 3,  // Lm, Lo: upper and lower class, not in the prefix class
  kMark = 4,        // Mn, Mc, Me: upper and lower class, and in the prefix class
  kNumber = 5,      // Nd, Nl, No
  kSpace = 6,       // White_Space other than CR and LF
  kLineBreak = 7,   // CR, LF
};

// Class of a Unicode scalar value; values beyond U+10FFFF and surrogates give kOther.
O200kClass o200k_class(char32_t code_point) noexcept;

}  // namespace detail

}  // namespace ossel::bpe
