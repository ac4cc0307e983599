// Tests of the leftmost-longest special-token matcher against a brute-force reference.
#include "ossel/bpe/special_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ossel::bpe {
namespace {

SpecialMatcher build_or_die(const std::vector<std::string_view>& patterns) {
  auto m = SpecialMatcher::build(patterns);
  // Records the build error text as a test failure so that the case can be told apart.
  if (!m) ADD_FAILURE() << m.error().to_string();
  return std::move(*m);
}

// All non-overlapping leftmost-longest matches, each search resuming at the previous end.
std::vector<SpecialMatch> all_matches(const SpecialMatcher& m, std::string_view text) {
  std::vector<SpecialMatch> out;
  std::size_t pos = 0;
  // Build refuses empty spellings, so every hit ends after pos, and the loop always advances and
  // ends.
  while (auto hit = m.find(text, pos)) {
    out.push_back(*hit);
    pos = hit->end;
  }
  return out;
}

// Reference: at each start position, the longest pattern that begins there.
std::vector<SpecialMatch> reference_matches(const std::vector<std::string_view>& patterns,
                                            std::string_view text) {
  std::vector<SpecialMatch> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<SpecialMatch> best;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      // Distinct patterns of the same length cannot both start at pos, so the strict comparison
      // never has to break a tie.
      if (text.substr(pos).starts_with(patterns[p]) &&
          (!best || patterns[p].size() > best->end - best->begin)) {
        best = SpecialMatch{p, pos, pos + patterns[p].size()};
      }
    }
    if (best) {
      out.push_back(*best);
      pos = best->end;
    } else {
      // When no pattern starts at pos, the reference moves on one byte at a time.
      ++pos;
    }
  }
  return out;
}

TEST(SpecialMatcher, LongestAmongSameStartAndLeftmostFirst) {
  struct Case {
    std::vector<std::string_view> patterns;
    std::string_view text;
    std::vector<SpecialMatch> expected;
  };
  // For example, patterns a, aa and aaa over "aaaa": at 0 the longest is "aaa" (index 2), giving
  // [0,3); at 3 only "a" fits, giving [3,4).
  const std::vector<Case> cases = {
      // S and Sb: the longer spelling wins at the same start.
      {{"<S>", "<S>b"}, "x<S>by", {{1, 1, 5}}},
      {{"<S>b", "<S>"}, "x<S>by", {{0, 1, 5}}},
      {{"<S>", "<S>b"}, "x<S>y", {{0, 1, 4}}},
      // A pattern starting earlier wins over a longer one starting later.
      {{"abcd", "bcdefgh"}, "abcdefgh", {{0, 0, 4}}},
      {{"bcdefgh", "ab"}, "abcdefgh", {{1, 0, 2}}},
      // A failed longer attempt must not hide a shorter match inside it.
      {{"abcx", "bc"}, "abcy", {{1, 1, 3}}},
      {{"<|im_end|>", "<|im_start|>"}, "<|im_start|>hi<|im_end|>", {{1, 0, 12}, {0, 14, 24}}},
      // Overlapping occurrences: non-overlapping, each resuming at the previous end.
      {{"aa"}, "aaaaa", {{0, 0, 2}, {0, 2, 4}}},
      {{"a", "aa", "aaa"}, "aaaa", {{2, 0, 3}, {0, 3, 4}}},
      {{"<think>"}, "no specials here", {}},
      {{"x"}, "", {}},
  };
  for (const auto& c : cases) {
    // Each case gets its own matcher because the pattern indices in the expected matches depend on
    // the order of that case's list.
    SpecialMatcher m = build_or_die(c.patterns);
    EXPECT_EQ(all_matches(m, c.text), c.expected) << c.text;
  }
}

TEST(SpecialMatcher, FindFromOffset) {
  SpecialMatcher m = build_or_die({"<a>", "<ab>"});
  // From offset 1 the "<a>" at 0 is no longer reachable, so the next match is "<ab>" (index 1)
  // over [3,7).
  EXPECT_EQ(m.find("<a><ab>", 1), (SpecialMatch{1, 3, 7}));
  EXPECT_EQ(m.find("<a><ab>", 7), std::nullopt);
  // An offset at or past the end gives no match, not an error.
  EXPECT_EQ(m.find("<a><ab>", 100), std::nullopt);
}

TEST(SpecialMatcher, BuildErrors) {
  struct Case {
    std::vector<std::string_view> patterns;
    std::string_view message;
  };
  // An empty list and a list with an empty spelling share one message. A duplicate spelling gets
  // its own message. Every case is kInvalidArgument with no contexts.
  const std::vector<Case> cases = {
      {{}, "special-token matcher requires non-empty spellings"},
      {{"<a>", ""}, "special-token matcher requires non-empty spellings"},
      {{"<a>", "<b>", "<a>"}, "special-token matcher contains duplicate spellings"},
  };
  for (const auto& c : cases) {
    auto m = SpecialMatcher::build(c.patterns);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().canonical(), StatusCanonical::kInvalidArgument);
    EXPECT_EQ(m.error().message(), c.message);
    EXPECT_TRUE(m.error().contexts().empty());
  }
}

TEST(SpecialMatcher, AgreesWithBruteForceOnRandomInputs) {
  std::mt19937 rng(12345);
  // A small alphabet makes overlaps, shared prefixes and suffix links frequent.
  auto random_text = [&](std::size_t max_len) {
    // Length 0 to max_len, with bytes drawn from the five characters a, b, c, < and |.
    std::string s(rng() % (max_len + 1), 'a');
    for (char& c : s) c = "abc<|"[rng() % 5];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> owned;
    const int count = 1 + static_cast<int>(rng() % 8);
    while (static_cast<int>(owned.size()) < count) {
      std::string p = random_text(6);
      // Empty and duplicate spellings are skipped because build refuses them, as BuildErrors
      // shows.
      if (p.empty() || std::find(owned.begin(), owned.end(), p) != owned.end()) continue;
      owned.push_back(p);
    }
    std::vector<std::string_view> patterns(owned.begin(), owned.end());
    SpecialMatcher m = build_or_die(patterns);
    for (int t = 0; t < 20; ++t) {
      const std::string text = random_text(40);
      ASSERT_EQ(all_matches(m, text), reference_matches(patterns, text)) << text;
    }
  }
}

TEST(SpecialMatcher, BinaryBytesAndDebugForm) {
  const std::string nul_pattern("\0\xff", 2);
  SpecialMatcher m = build_or_die({nul_pattern, "\xff"});
  const std::string text = std::string("x\xff", 2) + nul_pattern;
  // In "x\xff\0\xff" the lone 0xff matches at [1,2) as index 1, then the two-byte pattern matches
  // at [2,4) as index 0.
  EXPECT_EQ(all_matches(m, text), (std::vector<SpecialMatch>{{1, 1, 2}, {0, 2, 4}}));
  EXPECT_EQ(m.debug_string(), "SpecialMatcher { patterns: 2, states: 4 }");
}

}  // namespace
}  // namespace ossel::bpe
