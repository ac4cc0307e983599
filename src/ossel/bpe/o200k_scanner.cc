// The split-pattern pre-tokenizer without a regular-expression engine.
//
// Every served pattern is an alternation tried in order at each position: (Qwen3, Qwen3.5, GLM)
// a contraction; letter runs with an optional prefix character (o200k and Nemotron 3: two forms
// split by case classes, o200k with a contraction suffix); one or up to three numbers; a run of
// "other" characters with an optional leading space and trailing line breaks (and, for o200k
// and Nemotron 3, slashes); and three whitespace rules. Kimi's pattern begins with runs of Han
// characters and keeps them out of its (o200k-like) letter runs. DeepSeek's three stages
// (numbers; Kana and Han; words, punctuation and whitespace) match only some texts: their
// scanners give the runs between matches as pieces too. The rules are a template parameter, so
// each pattern gets its own instantiation of the one code path. Each rule below decides its
// alternative directly from character classes, reproducing the backtracking the pattern would do (where a greedy run must give a
// character back, the rule computes the resulting end instead of retrying).
//
// UTF-8 is decoded inline; ASCII takes a 128-entry class table, other characters one lookup in
// the generated two-stage table. Measured (bench/bpe_strategies.cc): 150-220 MB/s on the corpus
// files, about 4x the rate with an out-of-line decoder. A separate fast path for ASCII words was
// slower (the unpredictable piece lengths, not the instructions, set the pace) and left out;
// what paid is finding the end of a run of ASCII letters 16 bytes at a time (skip_ascii_letters:
// one bit search instead of a mispredicted loop exit), 8-10% on English and code over the whole
// encode. Inlining the two-byte decode into decode_at was tried: Russian unchanged, English and
// code 40% slower (the ASCII loops stopped being compiled as tightly). Taking the runs of
// two-byte letters of Latin-1 and Cyrillic 16 bytes at a time (skip_two_byte_letters: a lead
// byte and the range of the byte after it) and the runs of three-byte letters of class "both"
// (Hangul, kana, CJK ideographs; skip_wide_letters) did pay, over the whole o200k encode:
// Russian 73 -> 109 MB/s (the scanner alone 129 -> 287), Korean 81 -> 127, Japanese 42 -> 48,
// Chinese 40 -> 45 (its long pieces' merges dominate); Qwen3's split Russian 71 -> 97, Korean
// 74 -> 84; English, code, German, Spanish and French unchanged (bench/encode_file, paired
// runs, best of 4 x 20). Scan::run enters them only after a non-ASCII letter, so that ASCII
// words pay nothing there: entered from the end of every ASCII run, with run() no longer
// inlined, they cost the Qwen3 split 5% on code; testing for a non-ASCII lead byte once at the
// start of each run, to skip a word before its first letter is decoded, gave the Qwen3 split
// Korean +18% and Russian +8% but cost English and Spanish 2-5%, and was left out.
// Classifying 64 bytes at a time into class masks and deciding whole ASCII pieces by bit
// searches was tried too: the scanner alone went 187 -> 313 MB/s on English and 167 -> 301 on
// code, but the whole encode did not move (English 114 vs 113 MB/s, code 112 vs 114) and
// German, French, Korean and Chinese lost 5-10% (the window kept up to date, and the attempts
// given up before non-ASCII characters); the piece lookups, not the scan, set the pace there.
#include "ossel/bpe/o200k_scanner.h"

#include <fmt/format.h>

#include <array>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ossel/base/debug_text.h"
#include "ossel/base/panic.h"

namespace ossel::bpe {

namespace detail {
namespace {

#include "ossel/bpe/o200k_categories.inc"

}  // namespace

namespace {
// The table byte: the class in bits 0-2, Han in bit 3, punctuation or symbol in bit 4.
inline std::uint8_t table_entry(char32_t code_point) noexcept {
  return kO200kClassBlocks[kO200kClassBlockIndex[code_point >> 8]][code_point & 0xFF];
}
}  // namespace

O200kClass o200k_class(char32_t code_point) noexcept {
  if (code_point > 0x10FFFF) return O200kClass::kOther;
  return static_cast<O200kClass>(table_entry(code_point) & 7);
}

bool is_han(char32_t code_point) noexcept {
  return code_point <= 0x10FFFF && (table_entry(code_point) & 8) != 0;
}

bool is_punctuation_or_symbol(char32_t code_point) noexcept {
  return code_point <= 0x10FFFF && (table_entry(code_point) & 16) != 0;
}

}  // namespace detail

namespace {

using detail::O200kClass;

constexpr std::uint8_t bit(O200kClass c) { return std::uint8_t{1} << static_cast<int>(c); }

constexpr std::uint8_t kUpperMask =
    bit(O200kClass::kUpper) | bit(O200kClass::kLetterBoth) | bit(O200kClass::kMark);
constexpr std::uint8_t kLowerMask =
    bit(O200kClass::kLower) | bit(O200kClass::kLetterBoth) | bit(O200kClass::kMark);
constexpr std::uint8_t kSharedMask = bit(O200kClass::kLetterBoth) | bit(O200kClass::kMark);
// \p{L}.
constexpr std::uint8_t kLetterMask =
    bit(O200kClass::kUpper) | bit(O200kClass::kLower) | bit(O200kClass::kLetterBoth);
// Everything but CR, LF, letters and numbers.
constexpr std::uint8_t kPrefixMask =
    bit(O200kClass::kOther) | bit(O200kClass::kSpace) | bit(O200kClass::kMark);
// Not whitespace, not a letter, not a number (marks are "other" here).
constexpr std::uint8_t kOtherMask = bit(O200kClass::kOther) | bit(O200kClass::kMark);
constexpr std::uint8_t kSpaceMask = bit(O200kClass::kSpace) | bit(O200kClass::kLineBreak);

constexpr std::array<O200kClass, 128> kAsciiClass = [] {
  std::array<O200kClass, 128> table{};
  for (int c = 0; c < 128; ++c) {
    O200kClass cls = O200kClass::kOther;
    if (c >= 'A' && c <= 'Z') cls = O200kClass::kUpper;
    if (c >= 'a' && c <= 'z') cls = O200kClass::kLower;
    if (c >= '0' && c <= '9') cls = O200kClass::kNumber;
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') cls = O200kClass::kSpace;
    if (c == '\r' || c == '\n') cls = O200kClass::kLineBreak;
    table[static_cast<std::size_t>(c)] = cls;
  }
  return table;
}();

// \p{P} and \p{S} among ASCII: the printable characters other than space, letters and digits.
constexpr bool ascii_punctuation(unsigned char c) noexcept {
  return c > ' ' && c < 0x7F && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') &&
         !(c >= 'a' && c <= 'z');
}

struct Char {
  char32_t code_point;
  std::uint32_t len;  // bytes
  O200kClass cls;
  bool han = false;
  bool punct = false;  // \p{P} or \p{S}
};

inline Char classified(char32_t cp, std::uint32_t len) noexcept {
  std::uint8_t entry = detail::table_entry(cp);
  return Char{cp, len, static_cast<O200kClass>(entry & 7), (entry & 8) != 0, (entry & 16) != 0};
}

// Decodes the multi-byte (or invalid) character at i (< size). A byte that does not start a
// well-formed sequence is one character of class "other" (as U+FFFD), so the scanner always
// advances and stays in bounds.
Char decode_multibyte(const unsigned char* s, std::size_t size, std::size_t i) noexcept {
  // U+FFFD is a symbol (So).
  const Char invalid{0xFFFD, 1, O200kClass::kOther, false, true};
  unsigned char b0 = s[i];
  std::size_t avail = size - i;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (avail < 2 || (s[i + 1] & 0xC0) != 0x80) return invalid;
    char32_t cp = (char32_t{b0} & 0x1F) << 6 | (s[i + 1] & 0x3F);
    return classified(cp, 2);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3 || (s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80) return invalid;
    char32_t cp = (char32_t{b0} & 0x0F) << 12 | char32_t{s[i + 1] & 0x3Fu} << 6 | (s[i + 2] & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
    return classified(cp, 3);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4 || (s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80 ||
        (s[i + 3] & 0xC0) != 0x80) {
      return invalid;
    }
    char32_t cp = (char32_t{b0} & 0x07) << 18 | char32_t{s[i + 1] & 0x3Fu} << 12 |
                  char32_t{s[i + 2] & 0x3Fu} << 6 | (s[i + 3] & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return invalid;
    return classified(cp, 4);
  }
  return invalid;
}

// ASCII, most of most texts, is one table read inline.
[[gnu::always_inline]] inline Char decode_at(const unsigned char* s, std::size_t size,
                                             std::size_t i) noexcept {
  unsigned char b0 = s[i];
  if (b0 < 0x80) [[likely]] {
    return Char{b0, 1, kAsciiClass[b0], false, ascii_punctuation(b0)};
  }
  return decode_multibyte(s, size, i);
}

inline bool in(O200kClass cls, std::uint8_t mask) noexcept {
  return (mask >> static_cast<int>(cls)) & 1;
}

#if defined(__SSE2__)
// Bytes in [first, first + count): adding 0x80 - first moves exactly them to the signed bytes
// -128 .. -128 + count - 1.
inline __m128i bytes_in_range(__m128i bytes, unsigned char first, int count) noexcept {
  const __m128i moved = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - first)));
  return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + count)));
}
#endif

class Scan {
 public:
  Scan(std::string_view text)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  Char at(std::size_t i) const noexcept { return decode_at(s_, n_, i); }

  // The first byte at or after i that is not an ASCII letter of `mask`'s letter classes, found
  // 16 bytes at a time; stops early (at a smaller index) where fewer than 16 bytes remain or
  // `mask` holds no lower-case letters, leaving the rest to the character loops. A word's end
  // is then one mask and bit search instead of a loop exit the branch predictor rarely guesses
  // (the length of a word is what it cannot know). Every skipped byte is one the character loop
  // would take too: ASCII letters are neither Han nor marks.
  [[gnu::always_inline]] std::size_t skip_ascii_letters(std::size_t i,
                                                        std::uint8_t mask) const noexcept {
#if defined(__SSE2__)
    if (!in(O200kClass::kLower, mask)) return i;
    const __m128i fold = case_fold(mask);
    while (i + 16 <= n_) {
      const unsigned ascii =
          ascii_letters(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i)), fold);
      if (ascii != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~ascii));
      i += 16;
    }
#else
    (void)mask;
#endif
    return i;
  }

  // After a letter of `byte_len` bytes that ends at i, the end of the run of letters that go on
  // from i and that skip_two_byte_letters or skip_wide_letters find 16 bytes at a time; i when
  // none do. Only reached after a non-ASCII letter, so ASCII words pay nothing for it.
  std::size_t skip_after_letter(std::size_t i, std::uint32_t byte_len, std::uint8_t mask,
                                bool exclude_han) const noexcept {
    if (byte_len == 2 && in(O200kClass::kLower, mask)) return skip_two_byte_letters(i, mask);
    if (byte_len == 3 && in(O200kClass::kLetterBoth, mask)) {
      return skip_wide_letters(i, exclude_han);
    }
    return i;
  }

#if defined(__SSE2__)
  // With upper case in `mask`, OR-ing 0x20 folds A-Z onto a-z and no other byte onto a-z.
  static __m128i case_fold(std::uint8_t mask) noexcept {
    return _mm_set1_epi8(in(O200kClass::kUpper, mask) ? 0x20 : 0);
  }
  static unsigned ascii_letters(__m128i bytes, __m128i fold) noexcept {
    return static_cast<unsigned>(
        _mm_movemask_epi8(bytes_in_range(_mm_or_si128(bytes, fold), 'a', 26)));
  }
#endif

  // The first byte at or after i that is not a letter of `mask`'s letter classes among ASCII,
  // the letters of Latin-1 (U+00C0-U+00FF but for U+00D7 and U+00F7) and the Cyrillic letters
  // U+0400-U+045F, found 16 bytes at a time; i itself, or an earlier end, where fewer than 17
  // bytes remain. `mask` must hold the lower-case letters. The accented and Cyrillic letters
  // are then not decoded one by one. Their classes are fixed (a test checks them against the
  // table); none is Han or a mark.
  [[gnu::noinline]] std::size_t skip_two_byte_letters(std::size_t i,
                                                      std::uint8_t mask) const noexcept {
#if defined(__SSE2__)
    const bool with_upper = in(O200kClass::kUpper, mask);
    const __m128i fold = case_fold(mask);
    auto is = [](__m128i bytes, unsigned char value) {
      return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)));
    };
    // Two-byte letters as a lead byte and the range of the byte after it. Lower case: C3 9F-B6
    // and C3 B8-BF (U+00DF-U+00F6, U+00F8-U+00FF), D0 B0-BF and D1 80-9F (U+0430-U+045F).
    // Upper case adds C3 80-96 and C3 98-9E (U+00C0-U+00D6, U+00D8-U+00DE) and D0 80-AF
    // (U+0400-U+042F).
    auto two_byte_leads = [&](__m128i bytes, __m128i next) {
      const __m128i latin_symbols =
          with_upper ? _mm_or_si128(is(next, 0x97), is(next, 0xB7)) : is(next, 0xB7);
      const __m128i latin_range =
          with_upper ? bytes_in_range(next, 0x80, 64) : bytes_in_range(next, 0x9F, 33);
      const __m128i latin =
          _mm_and_si128(is(bytes, 0xC3), _mm_andnot_si128(latin_symbols, latin_range));
      const __m128i d0 =
          _mm_and_si128(is(bytes, 0xD0), with_upper ? bytes_in_range(next, 0x80, 64)
                                                    : bytes_in_range(next, 0xB0, 16));
      const __m128i d1 = _mm_and_si128(is(bytes, 0xD1), bytes_in_range(next, 0x80, 32));
      return static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(latin, _mm_or_si128(d0, d1))));
    };
    while (i + 17 <= n_) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i + 1));
      const unsigned leads = two_byte_leads(bytes, next);
      const unsigned letters = (ascii_letters(bytes, fold) | leads | (leads << 1)) & 0xFFFF;
      if (letters != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~letters));
      // A letter whose lead byte is the 16th ends on the 17th, which `next` checked.
      i += (leads & 0x8000) != 0 ? 17 : 16;
    }
#else
    (void)mask;
#endif
    return i;
  }

  // The first byte at or after i that does not continue a run of three-byte letters of class
  // "both" (Lo) among Hangul syllables U+AC00-U+D77F, Hiragana U+3041-U+3096, Katakana
  // U+30A1-U+30FA and, unless `exclude_han`, the CJK ideographs U+4E00-U+9FFF; found 16 bytes
  // at a time, i itself when fewer than 18 bytes remain or no such letter starts at i. Where a
  // Chinese, Japanese or Korean word is one run of these letters, it is then a few bit searches
  // instead of a decode and a table lookup per character. Their classes are fixed (a test
  // checks them against the table).
  [[gnu::noinline]] std::size_t skip_wide_letters(std::size_t i,
                                                  bool exclude_han) const noexcept {
#if defined(__SSE2__)
    auto is = [](__m128i bytes, unsigned char value) {
      return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)));
    };
    const __m128i han_enabled = _mm_set1_epi8(exclude_han ? 0 : -1);
    while (i + 18 <= n_) {
      const auto* p = reinterpret_cast<const __m128i*>(s_ + i);
      const __m128i b0 = _mm_loadu_si128(p);
      const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i + 1));
      const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i + 2));
      const __m128i any_b1 = bytes_in_range(b1, 0x80, 64);
      // EA B0-BF, EB-EC 80-BF, ED 80-9D.
      const __m128i hangul = _mm_or_si128(
          _mm_or_si128(_mm_and_si128(is(b0, 0xEA), bytes_in_range(b1, 0xB0, 16)),
                       _mm_and_si128(bytes_in_range(b0, 0xEB, 2), any_b1)),
          _mm_and_si128(is(b0, 0xED), bytes_in_range(b1, 0x80, 30)));
      // E4 B8-BF, E5-E9 80-BF.
      const __m128i han = _mm_and_si128(
          han_enabled, _mm_or_si128(_mm_and_si128(is(b0, 0xE4), bytes_in_range(b1, 0xB8, 8)),
                                    _mm_and_si128(bytes_in_range(b0, 0xE5, 5), any_b1)));
      // E3 81 81-BF, E3 82 80-96 and A1-BF, E3 83 80-BA.
      const __m128i kana = _mm_and_si128(
          is(b0, 0xE3),
          _mm_or_si128(
              _mm_or_si128(_mm_and_si128(is(b1, 0x81), bytes_in_range(b2, 0x81, 63)),
                           _mm_and_si128(is(b1, 0x83), bytes_in_range(b2, 0x80, 59))),
              _mm_and_si128(is(b1, 0x82), _mm_or_si128(bytes_in_range(b2, 0x80, 23),
                                                       bytes_in_range(b2, 0xA1, 31)))));
      const auto starts = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
          _mm_or_si128(_mm_or_si128(hangul, han), kana), bytes_in_range(b2, 0x80, 64))));
      // A lead byte is never a continuation byte, so the starts found from a character
      // boundary are those of consecutive letters.
      const unsigned letters = (starts | starts << 1 | starts << 2) & 0xFFFF;
      if (letters != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~letters));
      // The last letter starts at byte 13, 14 or 15 and ends within `b2`'s bytes.
      i += static_cast<std::size_t>(31 - __builtin_clz(starts)) + 3;
    }
#else
    (void)exclude_han;
#endif
    return i;
  }

  // End of the run of characters in `mask` starting at i. Inlined, so that `mask` is a
  // constant in the loops (out of line it cost the Qwen3 split 5% on code).
  [[gnu::always_inline]] std::size_t run(std::size_t i, std::uint8_t mask) const noexcept {
    i = skip_ascii_letters(i, mask);
    while (i < n_) {
      Char c = at(i);
      if (!in(c.cls, mask)) break;
      i += c.len;
      if (c.len > 1) i = skip_after_letter(i, c.len, mask, /*exclude_han=*/false);
    }
    return i;
  }

  // Length of the contraction "'" + (s|t|re|ve|m|ll|d), compared case-insensitively with
  // Unicode simple case folding (which also folds U+017F LONG S to s), starting at i; 0 if none.
  std::size_t contraction(std::size_t i) const noexcept {
    if (i >= n_ || s_[i] != '\'') return 0;
    std::size_t j = i + 1;
    if (j >= n_) return 0;
    auto lower = [&](std::size_t k) -> int {
      if (k >= n_) return 0;
      unsigned char b = s_[k];
      if (b >= 'A' && b <= 'Z') return b + ('a' - 'A');
      return b;
    };
    int c = lower(j);
    switch (c) {
      case 's':
      case 't':
      case 'm':
      case 'd':
        return 2;
      case 'r':
        return lower(j + 1) == 'e' ? 3 : 0;
      case 'v':
        return lower(j + 1) == 'e' ? 3 : 0;
      case 'l':
        return lower(j + 1) == 'l' ? 3 : 0;
      case 0xC5:  // U+017F LATIN SMALL LETTER LONG S is C5 BF
        return j + 1 < n_ && s_[j + 1] == 0xBF ? 3 : 0;
      default:
        return 0;
    }
  }

  struct LetterMatch {
    int form = 0;  // 0: no match; 1: upper* lower+; 2: upper+ lower*
    std::size_t end = 0;
  };

  // One of the two letter alternatives starting at p, the optional prefix taken when possible.
  // End of the run of characters in `mask` starting at i, Han characters left out when
  // `exclude_han`.
  std::size_t letters(std::size_t i, std::uint8_t mask, bool exclude_han) const noexcept {
    i = skip_ascii_letters(i, mask);
    // A lower-case run after the upper-case one: its first letter was decoded there already,
    // so a two-byte run is taken before decoding it again.
    if (i < n_ && s_[i] >= 0xC3 && s_[i] <= 0xD1) i = skip_after_letter(i, 2, mask, exclude_han);
    while (i < n_) {
      Char c = at(i);
      if (!in(c.cls, mask) || (exclude_han && c.han)) break;
      i += c.len;
      if (c.len > 1) i = skip_after_letter(i, c.len, mask, exclude_han);
    }
    return i;
  }

  // End of the run of characters with `flag` (Han, or punctuation and symbols) starting at i.
  std::size_t flag_run(std::size_t i, bool Char::*flag) const noexcept {
    while (i < n_) {
      Char c = at(i);
      if (!(c.*flag)) break;
      i += c.len;
    }
    return i;
  }

  LetterMatch letter_run(std::size_t p, bool with_prefix, bool with_suffix,
                         bool exclude_han) const noexcept {
    std::size_t c = p;
    if (with_prefix && c < n_) {
      Char ch = at(c);
      if (in(ch.cls, kPrefixMask)) c += ch.len;
    }
    std::size_t u = c;
    bool has_shared = false;
    std::size_t last_shared_end = 0;
    while (u < n_) {
      // The three-byte letters skip_wide_letters takes are of class "both": shared characters
      // of the upper run. Tried before the first one is decoded: Korean words are two or
      // three of them.
      if (s_[u] >= 0xE3) {
        const std::size_t wide_end = skip_wide_letters(u, exclude_han);
        if (wide_end > u) {
          u = wide_end;
          has_shared = true;
          last_shared_end = u;
          if (u >= n_) break;
        }
      }
      Char ch = at(u);
      if (!in(ch.cls, kUpperMask) || (exclude_han && ch.han)) break;
      u += ch.len;
      if (in(ch.cls, kSharedMask)) {
        has_shared = true;
        last_shared_end = u;
      }
    }
    LetterMatch m;
    std::size_t e = letters(u, kLowerMask, exclude_han);
    if (e > u) {
      m = {1, e};
    } else if (has_shared) {
      // The lower run must take at least one character: the upper run gives back everything
      // after its last shared character, which then forms the lower run alone.
      m = {1, last_shared_end};
    } else if (u > c) {
      m = {2, u};
    } else {
      return m;
    }
    if (with_suffix) m.end += contraction(m.end);
    return m;
  }

  std::size_t size() const noexcept { return n_; }
  unsigned char byte(std::size_t i) const noexcept { return s_[i]; }

 private:
  const unsigned char* s_;
  std::size_t n_;
};

[[noreturn]] void no_branch_matched(std::string_view text, std::size_t pos) {
  std::string ch = "None";
  std::size_t tail_end = std::min(text.size(), pos + 40);
  if (pos < text.size()) {
    Char c = decode_at(reinterpret_cast<const unsigned char*>(text.data()), text.size(), pos);
    ch = fmt::format("Some({})", debug_text::quoted(text.substr(pos, c.len)));
  }
  // Keep the excerpt on a character boundary.
  while (tail_end > pos && tail_end < text.size() &&
         (static_cast<unsigned char>(text[tail_end]) & 0xC0) == 0x80) {
    --tail_end;
  }
  panic(fmt::format("SplitScanner: no branch matched at byte {} char {} in {}", pos, ch,
                    debug_text::quoted(text.substr(pos, tail_end - pos))));
}

}  // namespace

const SplitRules* split_rules_for(std::string_view pattern) noexcept {
  if (pattern == kO200kSplitPattern) return &kO200kSplitRules;
  if (pattern == kQwen3SplitPattern) return &kQwen3SplitRules;
  if (pattern == kQwen35SplitPattern) return &kQwen35SplitRules;
  if (pattern == kGlmSplitPattern) return &kGlmSplitRules;
  if (pattern == kNemotron3SplitPattern) return &kNemotron3SplitRules;
  if (pattern == kKimiSplitPattern) return &kKimiSplitRules;
  if (pattern == kDeepSeekNumbersPattern) return &kDeepSeekNumbersRules;
  if (pattern == kDeepSeekKanaHanPattern) return &kDeepSeekKanaHanRules;
  if (pattern == kDeepSeekWordsPattern) return &kDeepSeekWordsRules;
  return nullptr;
}

SplitScanner::SplitScanner(std::string_view text, const SplitRules& rules) : text_(text) {
  if (rules == kO200kSplitRules) {
    next_ = &next_with<kO200kSplitRules>;
  } else if (rules == kQwen3SplitRules) {
    next_ = &next_with<kQwen3SplitRules>;
  } else if (rules == kQwen35SplitRules) {
    next_ = &next_with<kQwen35SplitRules>;
  } else if (rules == kGlmSplitRules) {
    next_ = &next_with<kGlmSplitRules>;
  } else if (rules == kNemotron3SplitRules) {
    next_ = &next_with<kNemotron3SplitRules>;
  } else if (rules == kKimiSplitRules) {
    next_ = &next_with<kKimiSplitRules>;
  } else if (rules == kDeepSeekNumbersRules) {
    next_ = &next_with<kDeepSeekNumbersRules>;
  } else if (rules == kDeepSeekKanaHanRules) {
    next_ = &next_with<kDeepSeekKanaHanRules>;
  } else if (rules == kDeepSeekWordsRules) {
    next_ = &next_with<kDeepSeekWordsRules>;
  } else {
    panic("SplitScanner: rules of no served split pattern");
  }
}

template <SplitRules kRules>
std::optional<Piece> SplitScanner::next_with(SplitScanner& self) {
  using Letters = SplitRules::Letters;
  using Contractions = SplitRules::Contractions;
  const std::string_view text_ = self.text_;
  const std::size_t pos = self.pos_;
  if (pos >= text_.size()) return std::nullopt;
  Scan scan(text_);
  const std::size_t n = scan.size();
  const Char first = scan.at(pos);
  std::size_t end = pos;
  auto emit = [&](std::size_t piece_end) {
    self.pos_ = piece_end;
    return Piece{pos, piece_end};
  };

  if constexpr (kRules.stage == SplitRules::Stage::kNumbers) {
    // Up to max_numbers numbers, or the run of other characters before the next number.
    if (first.cls != O200kClass::kNumber) {
      end = pos + first.len;
      while (end < n) {
        Char c = scan.at(end);
        if (c.cls == O200kClass::kNumber) break;
        end += c.len;
      }
      return emit(end);
    }
  } else if constexpr (kRules.stage == SplitRules::Stage::kKanaHan) {
    // A run of Kana and Han, or the run of other characters before the next one.
    auto kana_han = [](char32_t cp) {
      return (cp >= 0x4E00 && cp <= 0x9FA5) || (cp >= 0x3040 && cp <= 0x30FF);
    };
    const bool matched = kana_han(first.code_point);
    end = pos + first.len;
    while (end < n) {
      Char c = scan.at(end);
      if (kana_han(c.code_point) != matched) break;
      end += c.len;
    }
    return emit(end);
  } else if constexpr (kRules.stage == SplitRules::Stage::kWords) {
    constexpr std::uint8_t kLetterOrMark = kLetterMask | bit(O200kClass::kMark);
    const std::size_t next = pos + first.len;
    auto letter_or_mark_at = [&](std::size_t i) {
      return i < n && in(scan.at(i).cls, kLetterOrMark);
    };
    // ASCII punctuation, then ASCII letters.
    if (first.code_point < 0x80 && first.punct) {
      std::size_t e = next;
      while (e < n && ((scan.byte(e) | 0x20) >= 'a' && (scan.byte(e) | 0x20) <= 'z')) ++e;
      if (e > next) return emit(e);
    }
    // An optional character that is not a line break, letter, punctuation or symbol, then
    // letters and marks (a mark may also start the run itself).
    if (!first.punct && first.cls != O200kClass::kLineBreak &&
        !in(first.cls, kLetterMask) && letter_or_mark_at(next)) {
      return emit(scan.run(next, kLetterOrMark));
    }
    if (in(first.cls, kLetterOrMark)) return emit(scan.run(pos, kLetterOrMark));
    // Optional space, punctuation and symbols, then CR and LF.
    std::size_t s = first.code_point == ' ' ? next : pos;
    std::size_t punct_end = scan.flag_run(s, &Char::punct);
    if (punct_end > s) {
      end = punct_end;
      while (end < n && (scan.byte(end) == '\r' || scan.byte(end) == '\n')) ++end;
      return emit(end);
    }
    // Characters where nothing matches (numbers, controls, format characters, unassigned
    // code points) not followed by letters or marks form one piece up to the next match.
    if (!in(first.cls, kSpaceMask)) {
      end = pos;
      while (end < n) {
        Char c = scan.at(end);
        if (c.punct || in(c.cls, kSpaceMask | kLetterOrMark) || letter_or_mark_at(end + c.len)) {
          break;
        }
        end += c.len;
      }
      if (end > pos) return emit(end);
      // Unreachable: a character followed by a letter was taken above.
    }
  }

  // 0. A contraction, as the first alternative.
  if constexpr (kRules.contractions == Contractions::kFirst) {
    if (std::size_t len = scan.contraction(pos); len > 0) return emit(pos + len);
  }

  // 0. A run of Han characters, as the first alternative.
  if constexpr (kRules.han_runs) {
    if (first.han) return emit(scan.flag_run(pos, &Char::han));
  }

  // 1. Letters.
  if constexpr (kRules.stage != SplitRules::Stage::kWhole) {
    // The stages' own alternatives are above; numbers and whitespace follow.
  } else if constexpr (kRules.letters == Letters::kCaseRuns) {
    // With a prefix first; a leading mark may also start the runs itself.
    constexpr bool kSuffix = kRules.contractions == Contractions::kSuffix;
    Scan::LetterMatch a = scan.letter_run(pos, /*with_prefix=*/true, kSuffix, kRules.han_runs);
    if (first.cls == O200kClass::kMark) {
      Scan::LetterMatch b = scan.letter_run(pos, /*with_prefix=*/false, kSuffix, kRules.han_runs);
      if (a.form != 0) {
        end = (b.form == 1 && a.form == 2) ? b.end : a.end;
      } else if (b.form != 0) {
        end = b.end;
      }
    } else if (a.form != 0) {
      end = a.end;
    }
  } else {
    // One run of letters (and marks), after an optional character that is not a line break,
    // letter or number; without letters after it that character may start the run itself
    // (a mark, when marks are letters here).
    constexpr std::uint8_t kRunMask =
        kRules.letters == Letters::kLettersAndMarks ? (kLetterMask | bit(O200kClass::kMark))
                                                    : kLetterMask;
    if (in(first.cls, kPrefixMask)) end = scan.run(pos + first.len, kRunMask);
    if (end <= pos + first.len) end = in(first.cls, kRunMask) ? scan.run(pos, kRunMask) : pos;
  }
  if (end > pos) return emit(end);

  // 2. One number, or up to three.
  if (first.cls == O200kClass::kNumber) {
    end = pos + first.len;
    for (int k = 1; k < kRules.max_numbers && end < n; ++k) {
      Char c = scan.at(end);
      if (c.cls != O200kClass::kNumber) break;
      end += c.len;
    }
    return emit(end);
  }

  // 3. Optional space, other characters, then CR, LF (and '/').
  if constexpr (kRules.stage == SplitRules::Stage::kWhole) {
    constexpr std::uint8_t kRunOtherMask =
        kRules.letters == Letters::kLettersAndMarks ? bit(O200kClass::kOther) : kOtherMask;
    std::size_t s = scan.byte(pos) == ' ' ? pos + 1 : pos;
    std::size_t other_end = scan.run(s, kRunOtherMask);
    if (other_end > s) {
      end = other_end;
      while (end < n && (scan.byte(end) == '\r' || scan.byte(end) == '\n' ||
                         (kRules.slash_after_other && scan.byte(end) == '/'))) {
        ++end;
      }
      return emit(end);
    }
  }

  // 4. Whitespace up to and including the last line break of the run.
  std::size_t r = pos;
  std::size_t last_break_end = 0;
  std::size_t last_char_start = pos;
  while (r < n) {
    Char c = scan.at(r);
    if (!in(c.cls, kSpaceMask)) break;
    last_char_start = r;
    r += c.len;
    if (c.cls == O200kClass::kLineBreak) last_break_end = r;
  }
  if (last_break_end > 0) return emit(last_break_end);

  // 5. Other whitespace: the whole run at the end of the text or when it is one character;
  // otherwise all but its last character, which may prefix the next piece.
  if (r > pos) {
    end = (r == n || last_char_start == pos) ? r : last_char_start;
    return emit(end);
  }

  no_branch_matched(text_, pos);
}

template std::optional<Piece> SplitScanner::next_with<kO200kSplitRules>(SplitScanner&);
template std::optional<Piece> SplitScanner::next_with<kQwen3SplitRules>(SplitScanner&);
template std::optional<Piece> SplitScanner::next_with<kQwen35SplitRules>(SplitScanner&);
template std::optional<Piece> SplitScanner::next_with<kGlmSplitRules>(SplitScanner&);
template std::optional<Piece> SplitScanner::next_with<kNemotron3SplitRules>(SplitScanner&);
template std::optional<Piece> SplitScanner::next_with<kKimiSplitRules>(SplitScanner&);
template std::optional<Piece> SplitScanner::next_with<kDeepSeekNumbersRules>(SplitScanner&);
template std::optional<Piece> SplitScanner::next_with<kDeepSeekKanaHanRules>(SplitScanner&);
template std::optional<Piece> SplitScanner::next_with<kDeepSeekWordsRules>(SplitScanner&);

}  // namespace ossel::bpe
