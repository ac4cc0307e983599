// Tests of the o200k pre-tokenizer: worked cases, bad bytes, and a differential run against
// PCRE2 executing the o200k split pattern on random text.
#include "ossel/bpe/o200k_scanner.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace ossel::bpe {
namespace {

std::vector<std::string> scan(std::string_view text) {
  std::vector<std::string> pieces;
  for_each_o200k_piece(
      text, [&](Piece p) { pieces.emplace_back(text.substr(p.begin, p.end - p.begin)); });
  return pieces;
}

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

struct ScanCase {
  std::string text;
  std::vector<std::string> pieces;
};

TEST(O200kScannerTest, TextGivesPieces) {
  const std::string acute = "\xCC\x81";    // U+0301 combining acute accent (Mn)
  const std::string han = "\xE6\x97\xA5";  // U+65E5 (Lo)
  const std::string long_s = "\xC5\xBF";   // U+017F, case-folds to s
  const std::string ideographic_space = "\xE3\x80\x80";
  const std::vector<ScanCase> cases = {
      {"", {}},
      {"Hello world", {"Hello", " world"}},
      {"I'M here", {"I'M", " here"}},
      {"12345", {"123", "45"}},
      {"1234567", {"123", "456", "7"}},
      {"a  b", {"a", " ", " b"}},
      {"x\n\n  y", {"x", "\n\n", " ", " y"}},
      {"foo!!!/\n/bar", {"foo", "!!!/\n/", "bar"}},
      {"\xC2\xA1Hola", {"\xC2\xA1Hola"}},
      {"DON'T", {"DON'T"}},
      {"don't", {"don't"}},
      {"don'tt", {"don't", "t"}},
      {"they'LL we'Re", {"they'LL", " we'Re"}},
      {"it'" + long_s, {"it'" + long_s}},
      {"'s", {"'s"}},
      {"   ", {"   "}},
      {"   x", {"  ", " x"}},
      {"\r\n\r\n", {"\r\n\r\n"}},
      {" \n x", {" \n", " x"}},
      {acute + "5", {acute, "5"}},
      {" ?", {" ?"}},
      {"HELLOworld helloWORLD", {"HELLOworld", " hello", "WORLD"}},
      // The upper run gives back all but its last shared character to the lower run.
      {han + "A b", {han, "A", " b"}},
      // A mark after a space: the space prefixes the letters, the mark joins them.
      {" " + acute + "ab", {" " + acute + "ab"}},
      {"a" + ideographic_space + "!", {"a", ideographic_space, "!"}},
      {"x\t\t\n", {"x", "\t\t\n"}},
      {"$100.00", {"$", "100", ".", "00"}},
      // Bytes that are not UTF-8 scan as "other" characters, one byte each.
      {std::string("a\x80") + "b", {"a", std::string("\x80") + "b"}},
      {"ab\xE2\x82", {"ab", "\xE2\x82"}},
      {"\xFF\xFE 1", {"\xFF\xFE", " ", "1"}},
  };
  for (const ScanCase& c : cases) {
    EXPECT_EQ(scan(c.text), c.pieces) << "text: " << c.text;
  }
}

// Pieces are non-empty, contiguous and cover the text, for text and for arbitrary bytes (mostly
// not UTF-8, which must neither stop the scanner nor take it out of bounds).
// DeepSeek's stages: matches and, as pieces too, the runs between them.
TEST(O200kScannerTest, DeepSeekStagesGiveMatchesAndGaps) {
  struct StageCase {
    const SplitRules* rules;
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::string e_acute = "\xC3\xA9";       // U+00E9 (Ll)
  const std::string acute = "\xCC\x81";         // U+0301 (Mn)
  const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC";  // U+65E5 U+672C
  const std::string kana = "\xE3\x81\x8B\xE3\x83\xBC";   // U+304B U+30FC
  const std::string copyright = "\xC2\xA9";     // U+00A9 (So)
  const std::string superscript_two = "\xC2\xB2";  // U+00B2 (No)
  const std::vector<StageCase> cases = {
      {&kDeepSeekNumbersRules, "abc12345x", {"abc", "123", "45", "x"}},
      {&kDeepSeekNumbersRules, superscript_two + "12", {superscript_two + "12"}},
      {&kDeepSeekNumbersRules, "", {}},
      {&kDeepSeekKanaHanRules, "a" + nihon + kana + "b", {"a", nihon + kana, "b"}},
      {&kDeepSeekKanaHanRules, nihon, {nihon}},
      // ASCII punctuation takes ASCII letters only; the letter run follows.
      {&kDeepSeekWordsRules, "'H" + e_acute + "llo", {"'H", e_acute + "llo"}},
      {&kDeepSeekWordsRules, "(foo) bar", {"(foo", ")", " bar"}},
      // A number, control or space prefixes a letter run; others form one gap.
      {&kDeepSeekWordsRules, "12abc", {"1", "2abc"}},
      {&kDeepSeekWordsRules, "a\x01\x02", {"a", "\x01\x02"}},
      {&kDeepSeekWordsRules, "123", {"123"}},
      {&kDeepSeekWordsRules, acute + "x" + acute, {acute + "x" + acute}},
      // Punctuation and symbols with an optional space, then line breaks.
      {&kDeepSeekWordsRules, "a ," + copyright + "\n\nb", {"a", " ," + copyright + "\n\n", "b"}},
      {&kDeepSeekWordsRules, "x  \n y", {"x", "  \n", " y"}},
      {&kDeepSeekWordsRules, "a   b ", {"a", "  ", " b", " "}},
      {&kDeepSeekWordsRules, " \x01", {" ", "\x01"}},
  };
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> pieces;
    for_each_split_piece(c.text, *c.rules, [&](Piece p) {
      pieces.emplace_back(c.text.substr(p.begin, p.end - p.begin));
    });
    EXPECT_EQ(pieces, c.pieces);
  }
  EXPECT_EQ(split_rules_for(kDeepSeekWordsPattern), &kDeepSeekWordsRules);
  EXPECT_EQ(split_rules_for(kDeepSeekKanaHanPattern), &kDeepSeekKanaHanRules);
  EXPECT_EQ(split_rules_for(kDeepSeekNumbersPattern), &kDeepSeekNumbersRules);
}

TEST(O200kScannerTest, PiecesCoverAnyBytes) {
  std::vector<std::string> texts = {"Some text,\n\n  with 12 numbers and\tTABS!  "};
  std::mt19937 rng(4);
  for (int i = 0; i < 2000; ++i) {
    std::string text(rng() % 64, '\0');
    for (char& c : text) c = static_cast<char>(rng() % 4 == 0 ? rng() % 128 : 0x80 + rng() % 128);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    O200kScanner scanner(text);
    std::size_t covered = 0;
    while (std::optional<Piece> piece = scanner.next_piece()) {
      ASSERT_EQ(piece->begin, covered);
      ASSERT_GT(piece->end, piece->begin);
      ASSERT_LE(piece->end, text.size());
      covered = piece->end;
    }
    ASSERT_EQ(covered, text.size());
    ASSERT_EQ(scanner.next_piece(), std::nullopt);
  }
}

// The scanner skips runs of these two- and three-byte letters 16 bytes at a time by their byte
// ranges, assuming their classes and scripts; the table must agree.
TEST(O200kScannerTest, LettersSkippedByRangeHaveTheirClass) {
  using detail::O200kClass;
  struct RangeCase {
    char32_t first;
    char32_t last;
    O200kClass cls;
    bool is_han = false;
  };
  const std::vector<RangeCase> ranges = {
      {0x00C0, 0x00D6, O200kClass::kUpper}, {0x00D7, 0x00D7, O200kClass::kOther},
      {0x00D8, 0x00DE, O200kClass::kUpper}, {0x00DF, 0x00F6, O200kClass::kLower},
      {0x00F7, 0x00F7, O200kClass::kOther}, {0x00F8, 0x00FF, O200kClass::kLower},
      {0x0400, 0x042F, O200kClass::kUpper}, {0x0430, 0x045F, O200kClass::kLower},
      {0x3041, 0x3096, O200kClass::kLetterBoth},       // Hiragana
      {0x30A1, 0x30FA, O200kClass::kLetterBoth},       // Katakana
      {0x4E00, 0x9FFF, O200kClass::kLetterBoth, true},  // CJK ideographs
      {0xAC00, 0xD77F, O200kClass::kLetterBoth},       // Hangul syllables
  };
  for (const RangeCase& range : ranges) {
    for (char32_t cp = range.first; cp <= range.last; ++cp) {
      EXPECT_EQ(detail::o200k_class(cp), range.cls) << std::hex << static_cast<std::uint32_t>(cp);
      EXPECT_EQ(detail::is_han(cp), range.is_han) << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
}

TEST(O200kScannerTest, ClassesFollowUnicode18) {
  using detail::O200kClass;
  struct ClassCase {
    char32_t code_point;
    O200kClass cls;
  };
  const std::vector<ClassCase> cases = {
      {U'A', O200kClass::kUpper},
      {U'z', O200kClass::kLower},
      {0x01C5, O200kClass::kUpper},       // Lt
      {0x02B0, O200kClass::kLetterBoth},  // Lm
      {0x65E5, O200kClass::kLetterBoth},  // Lo
      {0x0301, O200kClass::kMark},
      {0x0903, O200kClass::kMark},  // Mn, Mc
      {0x0663, O200kClass::kNumber},
      {0x00B2, O200kClass::kNumber},  // Nd, No
      {0x2167, O200kClass::kNumber},  // Nl
      {0x0085, O200kClass::kSpace},
      {0x00A0, O200kClass::kSpace},
      {0x3000, O200kClass::kSpace},
      {0x2029, O200kClass::kSpace},
      {0x180E, O200kClass::kOther},  // not White_Space since Unicode 6.3
      {0x001F, O200kClass::kOther},
      {U'\r', O200kClass::kLineBreak},
      {0xD800, O200kClass::kOther},
      {0x110000, O200kClass::kOther},
      // Assigned in Unicode 16.0.
      {0x1C89, O200kClass::kUpper},    // CYRILLIC CAPITAL LETTER TJE
      {0x10D50, O200kClass::kUpper},   // GARAY CAPITAL LETTER A
      {0x10D70, O200kClass::kLower},   // GARAY SMALL LETTER A
      {0x1CCF0, O200kClass::kNumber},  // OUTLINED DIGIT ZERO
      // Assigned in Unicode 17.0.
      {0x1E6C0, O200kClass::kLetterBoth},  // TAI YO LETTER LOW KO
      {0x11DB0, O200kClass::kLetterBoth},  // TOLONG SIKI LETTER I
  };
  for (const ClassCase& c : cases) {
    EXPECT_EQ(detail::o200k_class(c.code_point), c.cls)
        << std::hex << static_cast<std::uint32_t>(c.code_point);
  }
}

// ------------------------------------------------------------------ differential with PCRE2

class Pcre2Splitter {
 public:
  explicit Pcre2Splitter(std::string_view pattern = kO200kSplitPattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code_ != nullptr) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    data_ = code_ ? pcre2_match_data_create_from_pattern(code_, nullptr) : nullptr;
  }
  ~Pcre2Splitter() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  bool ok() const { return code_ != nullptr; }

  // Leftmost-first matches, each search resuming at the end of the previous one.
  std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
      // The subject's UTF-8 is checked on the first search only; checking it on every search
      // would make the split quadratic.
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                           start == 0 ? 0 : PCRE2_NO_UTF_CHECK, data_, nullptr);
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
      if (ov[1] <= ov[0]) break;
      pieces.emplace_back(text.substr(ov[0], ov[1] - ov[0]));
      start = ov[1];
    }
    return pieces;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

// Code points whose classes agree between the generated Unicode 18 table and PCRE2's own
// (older) Unicode data, judged by the same property tests the split pattern uses.
std::vector<char32_t> comparable_code_points() {
  const std::string_view probe =
      R"((\p{Lu}|\p{Lt})|(\p{Ll})|(\p{Lm}|\p{Lo})|(\p{M})|(\p{N})|([\r\n])|(\s))";
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(probe.data()), probe.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, nullptr);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  std::vector<char32_t> result;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s = utf8(cp);
    int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, data, nullptr);
    int pcre_class = 0;               // other
    if (rc > 1) pcre_class = rc - 1;  // highest group number that took part
    static constexpr int kGroupToClass[8] = {0, 1, 2, 3, 4, 5, 7, 6};
    if (kGroupToClass[pcre_class] == static_cast<int>(detail::o200k_class(cp))) {
      result.push_back(cp);
    }
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return result;
}

TEST(O200kScannerTest, PiecesEqualPcre2OnRandomText) {
  Pcre2Splitter pcre2;
  ASSERT_TRUE(pcre2.ok());
  const std::vector<char32_t> pool = comparable_code_points();
  ASSERT_GT(pool.size(), 200000u);

  // Characters that drive the pattern's branches, drawn more often than the whole pool.
  const std::vector<std::string> atoms = {"a",
                                          "Z",
                                          "e",
                                          "Q",
                                          " ",
                                          "  ",
                                          "\n",
                                          "\r",
                                          "\r\n",
                                          "\t",
                                          "'",
                                          "'s",
                                          "'T",
                                          "'re",
                                          "'LL",
                                          "'ve",
                                          "'m",
                                          "'d",
                                          "'x",
                                          "\xC5\xBF",
                                          "/",
                                          "!",
                                          ".",
                                          "?",
                                          "0",
                                          "7",
                                          "\xD9\xA3",
                                          "\xC2\xB2",
                                          "\xCC\x81",
                                          "\xE0\xA4\x83",
                                          "\xCA\xB0",
                                          "\xE6\x97\xA5",
                                          "\xC7\x85",
                                          "\xC3\x89",
                                          "\xC3\xA9",
                                          "\xC2\xA0",
                                          "\xE3\x80\x80",
                                          "\xC2\x85",
                                          "\xE2\x80\xA8",
                                          "\xE2\x85\xA7",
                                          "\xC2\xA1",
                                          "$",
                                          "-",
                                          "_",
                                          "\x0B"};
  std::mt19937 rng(20250117);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string text;
    int len = std::uniform_int_distribution<int>(0, 24)(rng);
    for (int i = 0; i < len; ++i) {
      if (rng() % 4 == 0) {
        text += utf8(pool[rng() % pool.size()]);
      } else {
        text += atoms[rng() % atoms.size()];
      }
    }
    ASSERT_EQ(scan(text), pcre2.split(text)) << "text: " << text;
  }
}

// Runs of letters of every length around the scanner's 16-byte steps, ASCII alone or mixed with
// the two-byte letters it also skips (Latin-1, Cyrillic) and with two-byte letters next to
// them that it does not, in every case mix, after the prefixes and before the characters that
// end them or join them (accented and Han letters, marks, contractions, the long s, digits,
// spaces, the symbols among Latin-1, invalid-free ends of the text), at every distance from the
// end of the text: the pieces equal PCRE2's for each pattern whose letter runs the scanner
// finds 16 bytes at a time.
TEST(O200kScannerTest, LongLetterRunsEqualPcre2) {
  struct Served {
    std::string_view pattern;
    const SplitRules* rules;
  };
  const std::vector<Served> served = {{kO200kSplitPattern, &kO200kSplitRules},
                                      {kQwen3SplitPattern, &kQwen3SplitRules},
                                      {kQwen35SplitPattern, &kQwen35SplitRules},
                                      {kGlmSplitPattern, &kGlmSplitRules},
                                      {kNemotron3SplitPattern, &kNemotron3SplitRules}};
  const std::vector<std::string> prefixes = {"", " ", "A", "ABC", "'", "\xCC\x81", "\n", "1"};
  const std::vector<std::string> ends = {
      "",         "\xC3\xA9", "\xC3\x89", "\xCC\x81", "'s", "'LL",      "\xC5\xBF",
      "7",        " x",       "\n",       "_",        "Q",  "{",        "\xE6\x97\xA5",
      "\xC3\x97", "\xC3\xB7", "\xD2\x82", "\xD1\xA0", "\xE3\x80\x82", "\xE3\x82\x9B"};
  // (lower, upper) letter pairs; the first alphabet is ASCII alone.
  struct CasePair {
    std::string lower;
    std::string upper;
  };
  const std::vector<CasePair> ascii = [] {
    std::vector<CasePair> pairs;
    for (char c = 'a'; c <= 'z'; ++c) {
      pairs.push_back({std::string(1, c), std::string(1, static_cast<char>(c - 'a' + 'A'))});
    }
    return pairs;
  }();
  const std::vector<CasePair> mixed = {
      {"e", "E"},
      {"z", "Z"},
      {"\xC3\xA0", "\xC3\x80"},      // a grave
      {"\xC3\xBF", "\xC5\xB8"},      // y diaeresis; its capital is outside Latin-1
      {"\xC3\x9F", "\xE1\xBA\x9E"},  // sharp s; the capital has three bytes
      {"\xC3\xB8", "\xC3\x98"},      // o stroke, next to the division sign
      {"\xC3\xB6", "\xC3\x96"},      // o diaeresis, next to the multiplication sign
      {"\xD0\xB0", "\xD0\x90"},      // Cyrillic a
      {"\xD1\x8F", "\xD0\xAF"},      // ya
      {"\xD1\x90", "\xD0\x80"},      // ie grave
      {"\xD1\x9F", "\xD0\x8F"},      // dzhe
      {"\xD1\xA1", "\xD1\xA0"},      // omega, past the skipped range
      {"\xC4\x81", "\xC4\x80"},      // a macron, past Latin-1
  };
  // Letters of class "both" (the two cases alike) and a few next to the skipped ranges.
  auto both = [](const char* letter) { return CasePair{letter, letter}; };
  const std::vector<CasePair> wide = {
      both("\xE4\xB8\x80"),                  // U+4E00, the first CJK ideograph
      both("\xE9\xBF\xBF"),                  // U+9FFF, the last
      both("\xE5\xAD\x97"),                  // U+5B57
      both("\xE3\x80\x85"),                  // U+3005, a Han iteration mark (Lm)
      both("\xEA\xB0\x80"),                  // U+AC00, the first Hangul syllable
      both("\xED\x9E\xA3"),                  // U+D7A3, the last, past the skipped range
      both("\xED\x9D\xBF"),                  // U+D77F
      both("\xE3\x81\x81"),                  // U+3041, small a
      both("\xE3\x82\x96"),                  // U+3096
      both("\xE3\x82\xA1"),                  // U+30A1, Katakana small a
      both("\xE3\x83\xBA"),                  // U+30FA
      both("\xE3\x83\xBC"),                  // U+30FC, the prolonged sound mark (Lm)
      {"a", "A"},
      {"\xD0\xB0", "\xD0\x90"},
  };
  std::mt19937 rng(161616);
  for (const Served& s : served) {
    Pcre2Splitter pcre2(s.pattern);
    ASSERT_TRUE(pcre2.ok()) << s.pattern;
    for (const std::vector<CasePair>* alphabet : {&ascii, &mixed, &wide}) {
      for (int len = 1; len <= 50; ++len) {
        for (int mix = 0; mix < 3; ++mix) {
          std::string run;
          for (int i = 0; i < len; ++i) {
            const CasePair& letter = (*alphabet)[rng() % alphabet->size()];
            const bool is_upper = mix == 1 || (mix == 2 && rng() % 3 == 0);
            run += is_upper ? letter.upper : letter.lower;
          }
          for (const std::string& prefix : prefixes) {
            for (const std::string& end : ends) {
              const std::string text = prefix + run + end;
              std::vector<std::string> pieces;
              for_each_split_piece(text, *s.rules, [&](Piece p) {
                pieces.emplace_back(text.substr(p.begin, p.end - p.begin));
              });
              ASSERT_EQ(pieces, pcre2.split(text)) << s.pattern << "\ntext: " << text;
            }
          }
        }
      }
    }
  }
}

// Real text in many scripts; a file holding a character whose class differs between the two
// Unicode versions would be reported by name.
TEST(O200kScannerTest, PiecesEqualPcre2OnCorpus) {
  std::filesystem::path dir = OSSEL_CORPUS_DIR;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  Pcre2Splitter pcre2;
  ASSERT_TRUE(pcre2.ok());
  int files = 0;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    if (item.path().extension() != ".txt") continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> ours = scan(text);
    std::vector<std::string> theirs = pcre2.split(text);
    ASSERT_EQ(ours.size(), theirs.size()) << item.path();
    for (std::size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i], theirs[i]) << item.path() << " piece " << i;
    }
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace ossel::bpe
