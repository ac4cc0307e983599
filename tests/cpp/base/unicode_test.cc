// Tests of Unicode properties, trimming, NFC and lower-casing.
#include "ossel/base/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace ossel::unicode {
namespace {

using GC = GeneralCategory;

TEST(UnicodeCategory, code_point__category) {
  const std::vector<std::pair<char32_t, GC>> cases = {
      {U'A', GC::Lu},     {U'a', GC::Ll},     {0x01C5, GC::Lt},   {0x02B0, GC::Lm},
      {0x4E00, GC::Lo},   {0x0301, GC::Mn},   {0x0903, GC::Mc},   {0x20DD, GC::Me},
      {U'0', GC::Nd},     {0x2160, GC::Nl},   {0x00B2, GC::No},   {U'_', GC::Pc},
      {U'-', GC::Pd},     {U'(', GC::Ps},     {U')', GC::Pe},     {0x00AB, GC::Pi},
      {0x00BB, GC::Pf},   {U'!', GC::Po},     {U'+', GC::Sm},     {U'$', GC::Sc},
      {U'^', GC::Sk},     {0x00A9, GC::So},   {U' ', GC::Zs},     {0x00A0, GC::Zs},
      {0x2028, GC::Zl},   {0x2029, GC::Zp},   {0x0000, GC::Cc},   {0x007F, GC::Cc},
      {0x0085, GC::Cc},   {0x200B, GC::Cf},   {0xFEFF, GC::Cf},   {0xD800, GC::Cs},
      {0xE000, GC::Co},   {0x10FFFD, GC::Co}, {0x0378, GC::Cn},   {0x10FFFF, GC::Cn},
      {0x110000, GC::Cn}, {0x1F600, GC::So},  {0x1FAE8, GC::So},  // U+1FAE8 is new in 15.0
  };
  for (const auto& [cp, want] : cases) {
    EXPECT_EQ(category_name(general_category(cp)), category_name(want))
        << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(UnicodeCategory, NamesAreTheThirtyTwoLetterCodes) {
  std::set<std::string_view> names;
  for (int k = 0; k < 30; ++k) names.insert(category_name(static_cast<GC>(k)));
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(category_name(GC::Lu), "Lu");
  EXPECT_EQ(category_name(GC::Cn), "Cn");
}

// The White_Space set is small and fixed; check every code point against it.
TEST(UnicodeProperties, WhiteSpaceIsExactlyTheListedSet) {
  const std::set<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                    0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp = 0; cp <= 0x110000; ++cp) {
    ASSERT_EQ(is_white_space(cp), white.count(cp) == 1) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(UnicodeProperties, code_point__grapheme_extend) {
  const std::vector<std::pair<char32_t, bool>> cases = {
      {U'a', false},    {0x0300, true},  {0x0301, true},   {0x20DD, true},  // Me
      {0x200C, true},   {0x200D, false}, {0xFE0F, true},   {0xE0020, true},
      {0x0903, false},  {0x09BE, true},  // Mc, but Other_Grapheme_Extend
      {0x1F600, false}, {0x1F3FB, false}, {0x110000, false},
  };
  for (const auto& [cp, want] : cases) {
    EXPECT_EQ(is_grapheme_extend(cp), want) << std::hex << static_cast<uint32_t>(cp);
  }
}

struct TrimCase {
  std::string input, both, start, end;
};

TEST(UnicodeTrim, input__both__start__end) {
  const std::vector<TrimCase> cases = {
      {"", "", "", ""},
      {" \t\r\n ", "", "", ""},
      {"  a b \n", "a b", "a b \n", "  a b"},
      {"\u3000x\u00a0", "x", "x\u00a0", "\u3000x"},
      {"\u0085a\u2029", "a", "a\u2029", "\u0085a"},
      {"\u2000\u200a\u202f\u205f\u1680y", "y", "y", "\u2000\u200a\u202f\u205f\u1680y"},
      // Zero-width space and BOM are not White_Space.
      {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},
      // Invalid bytes are not white space, even the second byte of a no-break space alone.
      {"\xA0 a \xC2", "\xA0 a \xC2", "\xA0 a \xC2", "\xA0 a \xC2"},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(trim_white_space(c.input), c.both);
    EXPECT_EQ(trim_start_white_space(c.input), c.start);
    EXPECT_EQ(trim_end_white_space(c.input), c.end);
  }
  // The result views the input.
  const std::string s = " a ";
  EXPECT_EQ(trim_white_space(s).data(), s.data() + 1);
}

struct NfcCase {
  std::string input;
  IsNormalized quick;
  std::optional<std::string> changed;  // std::nullopt when already NFC
};

TEST(UnicodeNfc, input__quick_check__normalised) {
  const std::vector<NfcCase> cases = {
      {"", IsNormalized::Yes, std::nullopt},
      {"plain ascii", IsNormalized::Yes, std::nullopt},
      {"caf\u00e9 \u65e5\u672c", IsNormalized::Yes, std::nullopt},
      {"e\u0301", IsNormalized::Maybe, "\u00e9"},
      {"cafe\u0301!", IsNormalized::Maybe, "caf\u00e9!"},
      // Maybe, yet nothing to compose with: already NFC, no copy.
      {"\u0301", IsNormalized::Maybe, std::nullopt},
      {"\u00e9\u0301", IsNormalized::Maybe, std::nullopt},
      // Hangul jamo compose to a syllable.
      {"\u1100\u1161", IsNormalized::Maybe, "\uac00"},
      // Singletons (NFC_QC=No): Angstrom sign, Ohm sign, combining grave tone mark.
      {"\u212b", IsNormalized::No, "\u00c5"},
      {"x\u2126", IsNormalized::No, "x\u03a9"},
      {"a\u0340", IsNormalized::No, "\u00e0"},
      // Combining classes out of order (230 then 220): reordered, then composed.
      {"a\u0301\u0316", IsNormalized::No, "\u00e1\u0316"},
      {"a\u0316\u0301", IsNormalized::Maybe, "\u00e1\u0316"},
  };
  for (const NfcCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(is_nfc_quick(c.input), c.quick);
    EXPECT_EQ(nfc_if_changed(c.input), c.changed);
    EXPECT_EQ(is_nfc(c.input), !c.changed.has_value());
    EXPECT_EQ(to_nfc(c.input), c.changed.value_or(c.input));
  }
}

TEST(UnicodeNfc, LongTextKeepsCombiningSequencesAcrossAsciiRuns) {
  std::string in, want;
  for (int k = 0; k < 200; ++k) {
    in += "abcdefghijklmnopqrstuvwxyze\u0301";
    want += "abcdefghijklmnopqrstuvwxyz\u00e9";
  }
  EXPECT_EQ(nfc_if_changed(in), want);
  EXPECT_EQ(nfc_if_changed(want), std::nullopt);
}

TEST(UnicodeNfc, IllFormedBytesAreKept) {
  EXPECT_EQ(to_nfc("A\xFF" "e\u0301\xE2\x82x"), "A\xFF\u00e9\xE2\x82x");
  EXPECT_EQ(nfc_if_changed("\xFF\xFE"), std::nullopt);
}

TEST(UnicodeLower, input__lowercase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Hello, WORLD 123", "hello, world 123"},
      {"\u00c0\u00c9\u00d6", "\u00e0\u00e9\u00f6"},
      {"\u0130", "i\u0307"},                   // dotted capital I: two characters
      {"\u1e9e", "\u00df"},                    // capital sharp s
      {"\u01c4\u01c5", "\u01c6\u01c6"},        // DŽ and Dž
      {"\u03a3", "\u03c3"},                    // a sigma alone is not final
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // ΟΔΟΣ -> οδος, final ς
      {"A\u03a3 B", "a\u03c2 b"},
      {"\u03a3\u0391\u03a3 x", "\u03c3\u03b1\u03c2 x"},
      {"\u0410\u0411\u0412", "\u0430\u0431\u0432"},
      {"\u2160\u24b6", "\u2170\u24d0"},        // Roman numeral one, circled A
      {"\U00010400", "\U00010428"},            // Deseret
      {"\u65e5\u672c", "\u65e5\u672c"},
      {"A\xFF\u00c9\xE2\x82" "B", "a\xFF\u00e9\xE2\x82" "b"},  // ill-formed bytes kept
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(to_lowercase(in), want);
  }
  std::string out = "KEEP:";
  append_lowercase(out, "AB");
  append_lowercase(out, "\u00c9");
  EXPECT_EQ(out, "KEEP:ab\u00e9");
}

// Texts past ICU's int32 length limit go through in pieces. With small pieces the cuts land
// next to combining sequences, Hangul syllables and sigmas and must change nothing. Each atom
// is at most 9 bytes without a normalisation boundary inside, and a separator (a cut point for
// lower-casing) follows every third atom, so the piece sizes below always leave a clean cut.
TEST(UnicodePieces, SmallPiecesGiveTheWholeTextResult) {
  const std::vector<std::string> atoms = {
      "a", "e\u0301", "a\u0316\u0301", "\u1100\u1161\u11a8", "\u212b", "\u03a3",
      "\u0391\u03a3", "'", ".", "\u0130", "\u65e5", "\xFF", "\u00c9",
  };
  const std::vector<std::string> separators = {" ", "7", "\n"};
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t count = 1 + rng() % 24;
    for (size_t k = 0; k < count; ++k) {
      text += atoms[rng() % atoms.size()];
      if (k % 3 == 2) text += separators[rng() % separators.size()];
    }
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string nfc = to_nfc(text);
    ASSERT_EQ(is_nfc(text), nfc == text);
    for (size_t piece : {9, 10, 13, 17}) {
      ASSERT_EQ(detail::to_nfc_in_pieces(text, piece), nfc) << piece;
      ASSERT_EQ(detail::is_nfc_in_pieces(text, piece), nfc == text) << piece;
    }
    const std::string lower = to_lowercase(text);
    for (size_t piece : {28, 31, 40}) {
      std::string lower_pieces;
      detail::append_lowercase_in_pieces(lower_pieces, text, piece);
      ASSERT_EQ(lower_pieces, lower) << piece;
    }
  }
}

}  // namespace
}  // namespace ossel::unicode
