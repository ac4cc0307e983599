// Tests of UTF-8 validation, lossy decoding and the code-point helpers.
#include "ossel/base/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ossel/base/panic.h"

namespace ossel::utf8 {
namespace {

// Reference scanner written straight from the table of well-formed byte sequences: at each
// position, match the bytes against the rows; a full row is a character, a row prefix cut by
// the end of input is an incomplete sequence, otherwise the matched prefix (at least one byte)
// is the maximal invalid subpart.
struct Row {
  uint8_t lo[4], hi[4];
  int len;
};
constexpr Row kRows[] = {
    {{0x00}, {0x7F}, 1},
    {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
    {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
    {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
    {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
    {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
    {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
};

// One step of the reference: {length, kind} with kind 0 valid, 1 invalid, 2 incomplete.
std::pair<size_t, int> reference_step(std::string_view s, size_t i) {
  size_t best = 0;
  for (const Row& row : kRows) {
    size_t k = 0;
    while (k < static_cast<size_t>(row.len) && i + k < s.size()) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if (b < row.lo[k] || b > row.hi[k]) break;
      ++k;
    }
    if (k == static_cast<size_t>(row.len)) return {k, 0};
    if (k > 0 && i + k == s.size()) return {k, 2};
    best = std::max(best, k);
  }
  return {std::max<size_t>(best, 1), 1};
}

std::optional<Utf8Error> reference_error(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [len, kind] = reference_step(s, i);
    if (kind == 1) return Utf8Error{i, static_cast<uint8_t>(len)};
    if (kind == 2) return Utf8Error{i, std::nullopt};
    i += len;
  }
  return std::nullopt;
}

std::string reference_lossy(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [len, kind] = reference_step(s, i);
    if (kind == 0) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

std::optional<Utf8Error> error_of(std::string_view s) {
  auto r = validate(s);
  if (r) return std::nullopt;
  return r.error();
}

struct ErrorCase {
  std::string input;
  std::optional<Utf8Error> expected;
  std::string text;  // to_string() of the error, empty when valid
};

TEST(Utf8Validate, input__error__text) {
  using E = Utf8Error;
  const std::vector<ErrorCase> cases = {
      {"", std::nullopt, ""},
      {"plain ascii", std::nullopt, ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt, ""},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", std::nullopt, ""},  // U+D7FF U+E000 U+10FFFF
      {"\x80", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xBF", E{2, 1}, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xC0\x80", E{1, 1}, "invalid utf-8 sequence of 1 bytes from index 1"},  // overlong NUL
      {"\xC1\xBF", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC2\x41", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x9F\xBF", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\xA0\x41", E{0, 2}, "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xED\xA0\x80", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xED\xBF\xBF", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x80\x80\x80", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x8F\xBF\xBF", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x90\x41", E{0, 2}, "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x90\x80\x41", E{0, 3}, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80\x80\x80", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC2", E{0, std::nullopt}, "incomplete utf-8 byte sequence from index 0"},
      {"\xE0\xA0", E{0, std::nullopt}, "incomplete utf-8 byte sequence from index 0"},
      {"\xF1\x80", E{0, std::nullopt}, "incomplete utf-8 byte sequence from index 0"},
      {"abc\xF0\x90\x80", E{3, std::nullopt}, "incomplete utf-8 byte sequence from index 3"},
      {"\xE2\x82\xAC\xE2\x82", E{3, std::nullopt}, "incomplete utf-8 byte sequence from index 3"},
      // The second byte decides before the end is reached: invalid, not incomplete.
      {"\xE0\x80", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0", E{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      // First error wins over a later one.
      {"\xC3\xA9\xFF\xC2", E{2, 1}, "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    const auto got = error_of(c.input);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got, reference_error(c.input));
    EXPECT_EQ(is_valid(c.input), !c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->to_string(), c.text);
    }
  }
}

// The word-at-a-time ASCII path must find a bad byte at every position of a 16-byte block and
// across block borders, also after multi-byte characters shift the alignment.
TEST(Utf8Validate, BadByteAtEveryOffsetOfAsciiRuns) {
  for (const std::string prefix : {"", "\xC3\xA9", "\xE2\x82\xAC"}) {
    for (size_t pos = 0; pos < 70; ++pos) {
      std::string s = prefix + std::string(pos, 'x') + "\xFF" + std::string(40, 'y');
      const auto e = error_of(s);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->valid_up_to, prefix.size() + pos);
      EXPECT_EQ(e->error_len, std::optional<uint8_t>(1));
      // A valid character at the same place keeps the whole text valid.
      s[prefix.size() + pos] = 'z';
      EXPECT_TRUE(is_valid(s));
    }
  }
}

// Random byte strings biased towards UTF-8 lead and continuation bytes, against the reference.
TEST(Utf8Validate, MatchesReferenceOnRandomBytes) {
  std::mt19937 rng(12345);
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    const size_t len = rng() % 40;
    std::string s;
    for (size_t k = 0; k < len; ++k) {
      const unsigned pick = rng() % 4;
      s.push_back(static_cast<char>(pick == 0   ? 'a' + rng() % 26
                                    : pick == 1 ? 0x80 + rng() % 0x40
                                                : interesting[rng() % std::size(interesting)]));
    }
    SCOPED_TRACE(testing::PrintToString(s));
    ASSERT_EQ(error_of(s), reference_error(s));
    ASSERT_EQ(decode_lossy(s), reference_lossy(s));
  }
}

size_t count_replacements(std::string_view s) {
  size_t n = 0;
  for (size_t pos = s.find("\xEF\xBF\xBD"); pos != std::string_view::npos;
       pos = s.find("\xEF\xBF\xBD", pos + 3)) {
    ++n;
  }
  return n;
}

TEST(Utf8Lossy, input__output) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // One U+FFFD per maximal subpart: F0 90 80 is one subpart, then 41.
      {"\xF0\x90\x80\x41", "\xEF\xBF\xBD" "A"},
      // C0 and 80 are each a subpart of their own.
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Surrogate: ED, A0, 80 are three subparts.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Incomplete at the end: a single U+FFFD.
      {"ok\xF0\x9F\x98", "ok\xEF\xBF\xBD"},
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC\xEF\xBF\xBD"},
      // A real U+FFFD in the input is kept.
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(decode_lossy(in), want);
    EXPECT_TRUE(is_valid(decode_lossy(in)));
  }
  // A truncated four-byte character: one replacement; appended after existing content.
  std::string out = "x";
  append_lossy(out, "\xF0\x9F\x98\xF0\x9F\x98");
  EXPECT_EQ(count_replacements(out), 2u);
  EXPECT_EQ(out.substr(0, 1), "x");
}

TEST(Utf8CodePoints, EncodeDecodeEveryCodePoint) {
  std::string buf;
  for (char32_t cp = 0; cp <= kMaxCodePoint + 1; ++cp) {
    buf.clear();
    append_code_point(buf, cp);
    const bool is_scalar = cp <= kMaxCodePoint && !(cp >= 0xD800 && cp <= 0xDFFF);
    const char32_t want = is_scalar ? cp : kReplacementChar;
    ASSERT_EQ(buf.size(), encoded_len(cp)) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_TRUE(is_valid(buf)) << std::hex << static_cast<uint32_t>(cp);
    const Decoded d = decode_at(buf, 0);
    ASSERT_EQ(d.code_point, want) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_EQ(d.byte_len, buf.size());
    const Decoded back = decode_before(buf, buf.size());
    ASSERT_EQ(back.code_point, want) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(Utf8CodePoints, DecodeAtWalksLikeLossyDecoding) {
  const std::string s = "a\xC3\xA9\xFF\xF0\x90\x80\x41\xE2\x82";
  std::vector<std::pair<char32_t, int>> got;
  for (auto [offset, cp, len] : chars(s)) got.emplace_back(cp, len);
  const std::vector<std::pair<char32_t, int>> want = {
      {U'a', 1}, {0xE9, 2}, {0xFFFD, 1}, {0xFFFD, 3}, {U'A', 1}, {0xFFFD, 2}};
  EXPECT_EQ(got, want);
}

TEST(Utf8CodePoints, DecodeBeforeAndBoundaries) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀: offsets 0 1 3 6 10
  EXPECT_EQ(decode_before(s, 10).code_point, 0x1F600u);
  EXPECT_EQ(decode_before(s, 6).code_point, 0x20ACu);
  EXPECT_EQ(decode_before(s, 3).code_point, 0xE9u);
  EXPECT_EQ(decode_before(s, 1).code_point, U'a');
  // Ending inside a character: not a character.
  EXPECT_EQ(decode_before(s, 5).code_point, kReplacementChar);
  EXPECT_EQ(decode_before(s, 5).byte_len, 1);
  EXPECT_EQ(decode_before("\x80\x80\x80\x80\x80", 5).byte_len, 1);

  const std::vector<bool> boundary = {true, true, false, true, false, false,
                                      true, false, false, false, true, false};
  for (size_t i = 0; i < boundary.size(); ++i) EXPECT_EQ(is_char_boundary(s, i), boundary[i]) << i;
  EXPECT_EQ(next_char_boundary(s, 2), 3u);
  EXPECT_EQ(next_char_boundary(s, 7), 10u);
  EXPECT_EQ(next_char_boundary(s, 99), 10u);
  EXPECT_EQ(prev_char_boundary(s, 9), 6u);
  EXPECT_EQ(prev_char_boundary(s, 3), 3u);
  EXPECT_EQ(prev_char_boundary(s, 99), 10u);
  EXPECT_EQ(count_chars(s), 4u);

  EXPECT_THROW(decode_at(s, s.size()), Panic);
  EXPECT_THROW(decode_before(s, 0), Panic);
}

}  // namespace
}  // namespace ossel::utf8
