// SplitScanner: a hand-written pre-tokenizer that splits text into exactly the pieces that
// repeated leftmost-first matching of a split pattern would give, without running a
// regular-expression engine. It serves the o200k pattern and the patterns of Qwen3, Qwen3.5,
// GLM, Nemotron 3 and Kimi, which differ in a few alternatives (SplitRules), and the three stages
// of DeepSeek's pre-tokenizer. Character classes follow
// the general categories of Unicode 18.0.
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

// Qwen3: contractions first, letter runs with one optional leading non-letter, single digits.
inline constexpr std::string_view kQwen3SplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Qwen3.5: as Qwen3, but combining marks join letter runs and leave punctuation runs.
inline constexpr std::string_view kQwen35SplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// GLM: as Qwen3, but digits in runs of up to three.
inline constexpr std::string_view kGlmSplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Nemotron 3: letter runs split by case classes as o200k's, no contractions, single digits.
inline constexpr std::string_view kNemotron3SplitPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Kimi: runs of Han characters first, then o200k's letter runs with Han characters excluded
// from the letter classes (class intersection), contraction suffixes, up to three digits.
inline constexpr std::string_view kKimiSplitPattern =
    R"([\p{Han}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// DeepSeek's three split stages. None matches every text: a stage's scanner gives its matches
// and, as pieces of their own, the runs of text between them.
inline constexpr std::string_view kDeepSeekNumbersPattern = R"(\p{N}{1,3})";
// Han U+4E00-U+9FA5, Hiragana U+3040-U+309F, Katakana U+30A0-U+30FF.
inline constexpr std::string_view kDeepSeekKanaHanPattern =
    "[\xe4\xb8\x80-\xe9\xbe\xa5\xe3\x81\x80-\xe3\x82\x9f\xe3\x82\xa0-\xe3\x83\xbf]+";
// Literal CR and LF characters in the classes, as the vocabulary's pattern list holds them.
inline constexpr std::string_view kDeepSeekWordsPattern =
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+"
    "|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+"
    "|\\s+(?!\\S)|\\s+";

// The alternatives that tell the served patterns apart.
struct SplitRules {
  enum class Letters : std::uint8_t {
    // [^\r\n\p{L}\p{N}]?[upper]*[lower]+ | [^\r\n\p{L}\p{N}]?[upper]+[lower]* (o200k)
    kCaseRuns,
    kLetters,          // [^\r\n\p{L}\p{N}]?\p{L}+
    kLettersAndMarks,  // [^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+; marks leave the punctuation runs
  };
  enum class Contractions : std::uint8_t {
    kNone,
    kFirst,   // (?i:'s|'t|'re|'ve|'m|'ll|'d) as the first alternative
    kSuffix,  // the same, optional, after either letter run (o200k)
  };
  Letters letters = Letters::kCaseRuns;
  Contractions contractions = Contractions::kSuffix;
  std::uint8_t max_numbers = 3;   // \p{N} or \p{N}{1,3}
  bool slash_after_other = true;  // [\r\n/]* rather than [\r\n]* after a punctuation run
  // [\p{Han}]+ first, and Han characters kept out of the letter runs (Kimi).
  bool han_runs = false;
  // A DeepSeek stage instead of the alternatives above (kWhole: none). The scanner then gives
  // the stage's matches and the runs between them.
  enum class Stage : std::uint8_t {
    kWhole,
    kNumbers,  // \p{N}{1,max_numbers}
    kKanaHan,  // [U+4E00-U+9FA5 U+3040-U+30FF]+
    // [ASCII punctuation][A-Za-z]+ | [^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+
    // | ' '?[\p{P}\p{S}]+[\r\n]* | and the three whitespace rules
    kWords,
  };
  Stage stage = Stage::kWhole;
  friend bool operator==(const SplitRules&, const SplitRules&) = default;
};

inline constexpr SplitRules kO200kSplitRules{SplitRules::Letters::kCaseRuns,
                                             SplitRules::Contractions::kSuffix, 3, true};
inline constexpr SplitRules kQwen3SplitRules{SplitRules::Letters::kLetters,
                                             SplitRules::Contractions::kFirst, 1, false};
inline constexpr SplitRules kQwen35SplitRules{SplitRules::Letters::kLettersAndMarks,
                                              SplitRules::Contractions::kFirst, 1, false};
inline constexpr SplitRules kGlmSplitRules{SplitRules::Letters::kLetters,
                                           SplitRules::Contractions::kFirst, 3, false};
inline constexpr SplitRules kNemotron3SplitRules{SplitRules::Letters::kCaseRuns,
                                                 SplitRules::Contractions::kNone, 1, true};
inline constexpr SplitRules kKimiSplitRules{SplitRules::Letters::kCaseRuns,
                                            SplitRules::Contractions::kSuffix, 3, false, true};

inline constexpr SplitRules kDeepSeekNumbersRules{SplitRules::Letters::kLetters,
                                                  SplitRules::Contractions::kNone, 3, false, false,
                                                  SplitRules::Stage::kNumbers};
inline constexpr SplitRules kDeepSeekKanaHanRules{SplitRules::Letters::kLetters,
                                                  SplitRules::Contractions::kNone, 1, false, false,
                                                  SplitRules::Stage::kKanaHan};
inline constexpr SplitRules kDeepSeekWordsRules{SplitRules::Letters::kLettersAndMarks,
                                                SplitRules::Contractions::kNone, 1, false, false,
                                                SplitRules::Stage::kWords};

// The rules of a pattern the scanner serves (one of the nine above, byte for byte), or null.
const SplitRules* split_rules_for(std::string_view pattern) noexcept;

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
class SplitScanner {
 public:
  // `rules` must be one of the nine rule sets above (anything else panics).
  SplitScanner(std::string_view text, const SplitRules& rules);

  // The next piece, moving the position to its end; nothing once the text is exhausted.
  std::optional<Piece> next_piece() { return next_(*this); }

  // Byte offset where the next piece starts.
  std::size_t position() const noexcept { return pos_; }

 private:
  template <SplitRules kRules>
  static std::optional<Piece> next_with(SplitScanner& scanner);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<Piece> (*next_)(SplitScanner&);
};

// The scanner of the o200k pattern.
class O200kScanner : public SplitScanner {
 public:
  explicit O200kScanner(std::string_view text) : SplitScanner(text, kO200kSplitRules) {}
};

// Calls `on_piece(Piece)` for every piece of `text` under `rules`, in order.
template <class F>
void for_each_split_piece(std::string_view text, const SplitRules& rules, F&& on_piece) {
  SplitScanner scanner(text, rules);
  while (std::optional<Piece> piece = scanner.next_piece()) on_piece(*piece);
}

// Calls `on_piece(Piece)` for every o200k piece of `text`, in order.
template <class F>
void for_each_o200k_piece(std::string_view text, F&& on_piece) {
  for_each_split_piece(text, kO200kSplitRules, on_piece);
}

namespace detail {

// The scanner's character classes, derived from Unicode 18.0 general categories and the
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
// True for punctuation and symbols (\p{P}, \p{S}).
bool is_punctuation_or_symbol(char32_t code_point) noexcept;
// True for a character of the Han script.
bool is_han(char32_t code_point) noexcept;

}  // namespace detail

}  // namespace ossel::bpe
