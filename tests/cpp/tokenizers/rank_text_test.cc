// Tests of the rank-text parser: line forms, messages with their line indexes and contexts.
#include "ossel/tokenizers/rank_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ossel {
namespace {

// Every form must give a→0 and b→1: LF or CRLF line ends, no final newline, blank lines, words
// after the rank, and a plus sign or leading zeros in the rank.
TEST(RankText, LineEndForms) {
  for (std::string_view text :
       {"YQ== 0\nYg== 1\n", "YQ== 0\r\nYg== 1\r\n", "YQ== 0\nYg== 1", "\n\nYQ== 0\n\nYg== 1\n\n",
        "YQ== 0 extra\nYg== 1 more words\n", "YQ== +0\nYg== 0001\n"}) {
    auto map = parse_rank_text(text);
    ASSERT_TRUE(map.has_value()) << text << ": " << map.error().to_string();
    EXPECT_EQ(map->size(), 2u) << text;
    EXPECT_EQ(map->rank_of("a"), 0u) << text;
    EXPECT_EQ(map->rank_of("b"), 1u) << text;
  }
}

TEST(RankText, EmptyTextAndEmptyToken) {
  // Empty text is a valid, empty map.
  auto empty = parse_rank_text("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
  // A line starting with a blank is the empty token.
  auto map = parse_rank_text(" 7\nYWJj 8\n");
  ASSERT_TRUE(map.has_value()) << map.error().to_string();
  EXPECT_EQ(map->rank_of(""), 7u);
  EXPECT_EQ(map->rank_of("abc"), 8u);
}

TEST(RankText, LaterLineReplacesEarlierRank) {
  // A token seen twice keeps one entry holding the later rank.
  auto map = parse_rank_text("YQ== 0\nYQ== 5\n");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ(map->rank_of("a"), 5u);
}

// Blank lines count in the zero-based line index. Base64 and rank errors get one context naming
// the line, while a missing rank gets none. The rank field ends at the next blank, so "YQ==  0"
// has an empty rank, and in "99999999999x" the overflow is reported before the bad digit.
TEST(RankText, Failures) {
  struct Case {
    std::string_view text;
    std::string_view message;
    std::string_view context;  // empty: none
  };
  const std::vector<Case> cases = {
      {"YQ==", "BPE vocab line 0 missing rank", ""},
      {"YQ== 0\nYg==\n", "BPE vocab line 1 missing rank", ""},
      {"YQ= 0", "Invalid padding", "invalid base64 token on BPE vocab line 0"},
      {"YQ== x", "invalid digit found in string", "invalid rank in BPE vocab line 0"},
      {"YQ== ", "cannot parse integer from empty string", "invalid rank in BPE vocab line 0"},
      {"YQ==  0", "cannot parse integer from empty string", "invalid rank in BPE vocab line 0"},
      {"YQ== -1", "invalid digit found in string", "invalid rank in BPE vocab line 0"},
      {"YQ== +", "invalid digit found in string", "invalid rank in BPE vocab line 0"},
      {"YQ== 4294967296", "number too large to fit in target type",
       "invalid rank in BPE vocab line 0"},
      {"YQ== 99999999999x", "number too large to fit in target type",
       "invalid rank in BPE vocab line 0"},
      // Empty lines count in the line index.
      {"YQ== 0\n\nYg== z\n", "invalid digit found in string", "invalid rank in BPE vocab line 2"},
      {"YQ== 0\r\n\r\nY!== 1\r\n", "Invalid symbol 33, offset 1.",
       "invalid base64 token on BPE vocab line 2"},
      // Base64 is decoded before the rank is looked at.
      {"Y!==", "Invalid symbol 33, offset 1.", "invalid base64 token on BPE vocab line 0"},
      // A carriage return without a line feed stays part of the line.
      {"YQ== 0\r", "invalid digit found in string", "invalid rank in BPE vocab line 0"},
  };
  for (const Case& c : cases) {
    auto map = parse_rank_text(c.text);
    ASSERT_FALSE(map.has_value()) << c.text;
    const Status& status = map.error();
    // Every failure uses the invalid-argument code, and each context's location points into
    // rank_text.cc.
    EXPECT_EQ(status.canonical(), StatusCanonical::kInvalidArgument) << c.text;
    EXPECT_EQ(status.message(), c.message) << c.text;
    if (c.context.empty()) {
      EXPECT_TRUE(status.contexts().empty()) << c.text;
    } else {
      ASSERT_EQ(status.contexts().size(), 1u) << c.text;
      EXPECT_EQ(status.contexts()[0].message, c.context) << c.text;
      EXPECT_NE(status.contexts()[0].location.find("rank_text.cc:"), std::string::npos);
    }
  }
}

// At most one leading plus is accepted, and leading zeros are allowed. 4294967295 is the largest
// value that fits, even behind zeros, while 4294967296 (2^32) overflows. A trailing blank, a lone
// sign and a doubled sign are invalid digits, and only the empty string reports kEmpty.
TEST(RankText, ParseU32) {
  using detail::IntParseError;
  struct Case {
    std::string_view text;
    std::expected<std::uint32_t, IntParseError> expected;
  };
  const std::vector<Case> cases = {
      {"0", 0u},
      {"+7", 7u},
      {"0004294967295", 4294967295u},
      {"", std::unexpected(IntParseError::kEmpty)},
      {"+", std::unexpected(IntParseError::kInvalidDigit)},
      {"-", std::unexpected(IntParseError::kInvalidDigit)},
      {"++1", std::unexpected(IntParseError::kInvalidDigit)},
      {"1 ", std::unexpected(IntParseError::kInvalidDigit)},
      {"4294967296", std::unexpected(IntParseError::kPosOverflow)},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::parse_u32(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace ossel
