// Tests of the encoding dispatch: strategy choice, agreement of all strategies with the
// reference merge, the backtracking fallback, and the special-token search.
#include "ossel/bpe/encode.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../tokenizers/test_vocab.h"
#include "ossel/base/panic.h"
#include "ossel/bpe/merge_reference.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/tokenizers/rank_text.h"

namespace ossel::bpe {
namespace {

// This is not the o200k constant, so engines built with it split through the regex engine. It
// includes the lookahead alternative \s+(?!\S) and lowercase contractions.
constexpr std::string_view kGpt2Split =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// Like the engine builder in the CoreBPE tests, but the caller supplies the vocabulary (token i
// has rank i) and the specials.
CoreBPE build(const std::vector<std::string>& tokens, std::string_view pattern,
              TokenizerOpts opts = {}, SpecialTokensEncoder specials = {}) {
  auto core = CoreBPE::new_with_opts(*parse_rank_text(testing::rank_text_of(tokens)),
                                     std::move(specials), pattern, opts);
  if (!core) {
    ADD_FAILURE() << core.error().message;
    std::abort();
  }
  return std::move(*core);
}

// Each bit of 0..7 switches one option: bit 0 the rank map, bit 1 adaptive, bit 2 backtracking.
// For example, bits = 5 (binary 101) turns on the rank map and backtracking but not adaptive. The
// 8 values cover every combination.
std::vector<TokenizerOpts> all_opts() {
  std::vector<TokenizerOpts> out;
  for (int bits = 0; bits < 8; ++bits) {
    out.push_back({.use_rank_map = (bits & 1) != 0,
                   .use_adaptive_bpe = (bits & 2) != 0,
                   .use_backtrack_bpe = (bits & 4) != 0});
  }
  return out;
}

// Appends whole atoms until the text reaches len bytes, so it can overshoot by up to one atom, at
// most 3 bytes. Multi-byte characters are single atoms, so the text stays valid UTF-8. " " appears
// twice to weight spaces, and "'T" is missed by the lowercase contractions of kGpt2Split.
std::string random_text(std::mt19937& rng, std::size_t len) {
  static const std::vector<std::string_view> atoms = {"a",
                                                      "b",
                                                      "e",
                                                      "o",
                                                      "t",
                                                      "h",
                                                      " ",
                                                      " ",
                                                      "the",
                                                      "ab",
                                                      "aa",
                                                      "1",
                                                      "2",
                                                      ".",
                                                      ",",
                                                      "\n",
                                                      "\xC3\xA9",
                                                      "\xE4\xBD\xA0",
                                                      "\xE5\xA5\xBD",
                                                      "'s",
                                                      "'T",
                                                      "  ",
                                                      "\t",
                                                      "!"};
  std::string text;
  while (text.size() < len) text += atoms[rng() % atoms.size()];
  return text;
}

TEST(Dispatch, StrategyFollowsOptions) {
  const std::vector<std::string> tokens = testing::byte_tokens();
  struct Case {
    TokenizerOpts opts;
    MergeStrategy expected;
  };
  // The initializers read (rank map, adaptive, backtracking). Backtracking wins whenever it is on;
  // otherwise adaptive does; rank map alone gives classic.
  const std::vector<Case> cases = {
      {{true, true, true}, MergeStrategy::kBacktracking},
      {{false, false, true}, MergeStrategy::kBacktracking},
      {{true, true, false}, MergeStrategy::kAdaptive},
      {{false, true, false}, MergeStrategy::kAdaptive},
      {{true, false, false}, MergeStrategy::kClassic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_strategy(build(tokens, kGpt2Split, c.opts)), c.expected)
        << c.opts.debug_string();
  }
}

// Every combination of options gives the ids of the reference merge applied piece by piece,
// for both pre-tokenizers, on a vocabulary in which every token is the merge of its own bytes.
TEST(Dispatch, AllStrategiesAgreeWithTheReferenceMerge) {
  // 150 merges give longer tokens than the 60 used elsewhere, so the merge strategies have more to
  // choose between.
  const std::vector<std::string> tokens = testing::train_bpe(testing::kTrainingSample, 150);
  const RankMap reference_ranks = *parse_rank_text(testing::rank_text_of(tokens));
  std::mt19937 rng(7);
  // Empty text, a 5000-byte single-letter run and 3000 spaces before "x" stress long pieces and
  // the whitespace lookahead.
  std::vector<std::string> texts = {"", "the quick brown fox", "aaaaaaaaaaaaaaaaaaaaaaa",
                                    std::string(5000, 'a'), std::string(3000, ' ') + "x"};
  for (int i = 0; i < 60; ++i) texts.push_back(random_text(rng, 1 + rng() % 300));

  for (std::string_view pattern : {kO200kSplitPattern, kGpt2Split}) {
    // This engine with default options serves only to supply the compiled regex for the expected
    // pieces under kGpt2Split. Under o200k, the pieces come from the scanner function.
    const CoreBPE splitter = build(tokens, pattern);
    for (const TokenizerOpts& opts : all_opts()) {
      const CoreBPE core = build(tokens, pattern, opts);
      for (const std::string& text : texts) {
        std::vector<Rank> expected;
        // Pieces from the default engine's pre-tokenizer, merged by the reference.
        if (pattern == kO200kSplitPattern) {
          // Each piece is a half-open byte range [begin, end) into text, encoded separately by the
          // reference merge.
          for_each_o200k_piece(text, [&](Piece p) {
            for (Rank r : reference_byte_pair_encode(text.substr(p.begin, p.end - p.begin),
                                                     reference_ranks)) {
              expected.push_back(r);
            }
          });
        } else {
          // for_each_match returns a result, so a regex error fails the assertion instead of
          // leaving expected silently short.
          ASSERT_TRUE(splitter.split_regex()
                          ->for_each_match(text,
                                           [&](const Match& m) {
                                             for (Rank r : reference_byte_pair_encode(
                                                      m.in(text), reference_ranks)) {
                                               expected.push_back(r);
                                             }
                                           })
                          .has_value());
        }
        auto ids = core.encode_ordinary(text);
        ASSERT_TRUE(ids.has_value());
        // Only the first 60 bytes of the text are printed on failure.
        ASSERT_EQ(*ids, expected) << opts.debug_string() << " on " << text.substr(0, 60);
      }
    }
  }
}

// On a vocabulary that breaks the backtracking encoder's preconditions, every strategy still
// terminates and round-trips the text.
TEST(Dispatch, InconsistentVocabulariesStillRoundTrip) {
  // Tokens of 2 to 5 characters over "abc " are added without their prefixes or any merge that
  // forms them, so a token need not be the BPE of its own bytes.
  std::mt19937 rng(99);
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> tokens = testing::byte_tokens();
    for (int k = 0; k < 40; ++k) {
      std::string t;
      const std::size_t len = 2 + rng() % 4;
      // Indexing modulo 4 picks one of the four visible characters and never the terminating NUL.
      for (std::size_t i = 0; i < len; ++i) t += "abc "[rng() % 4];
      if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
    }
    for (const TokenizerOpts& opts : all_opts()) {
      const CoreBPE core = build(tokens, kGpt2Split, opts);
      for (int t = 0; t < 10; ++t) {
        std::string text;
        // "abc  " gives the space double weight; each text is under 40 bytes.
        for (std::size_t i = 0, n = rng() % 40; i < n; ++i) text += "abc  "[rng() % 5];
        auto ids = core.encode_ordinary(text);
        ASSERT_TRUE(ids.has_value());
        // Only the round trip is checked here; the ids are not compared with the reference merge.
        ASSERT_EQ(core.decode_bytes(*ids), text) << opts.debug_string();
      }
    }
  }
}

// The letters a–h take ranks 0–7, and "ab" takes rank 8. With "\S+|\s+", "abab" is one piece and
// merges into {8, 8}.
TEST(Dispatch, MissingByteStopsWithKeyNotFound) {
  std::vector<std::string> tokens;
  for (char c : std::string_view("abcdefgh")) tokens.emplace_back(1, c);
  tokens.push_back("ab");
  for (const TokenizerOpts& opts : all_opts()) {
    const CoreBPE core = build(tokens, "\\S+|\\s+", opts);
    EXPECT_EQ(core.encode_ordinary("abab"), (std::vector<Rank>{8, 8}));
    // Starts as "no panic", so a call that returns normally fails the comparison.
    std::string message = "no panic";
    // 'z' has no token. Under every combination of options the encoder panics with "key not found"
    // instead of returning an error.
    try {
      (void)core.encode_ordinary("abz");
    } catch (const Panic& panic) {
      message = panic.what();
    }
    EXPECT_EQ(message, "key not found") << opts.debug_string();
  }
}

TEST(Dispatch, EncodePieceMatchesEncodeOrdinaryOnOnePiece) {
  const std::vector<std::string> tokens = testing::train_bpe(testing::kTrainingSample, 100);
  // "(?s).+" lets the dot match newlines, so any text is a single piece, and encode_ordinary of a
  // piece must equal encode_piece on it.
  const CoreBPE core = build(tokens, "(?s).+");
  for (std::string_view piece : {"the", "tokenizers", "zzzq", "a"}) {
    std::vector<Rank> out;
    // encode_piece appends to out, which starts empty here.
    encode_piece(core, piece, out);
    EXPECT_EQ(out, *core.encode_ordinary(piece)) << piece;
  }
}

// One engine shared by several threads gives every thread the single-thread result (the
// compiled patterns are shared; match scratch is per thread).
TEST(Dispatch, ConcurrentEncodesAgree) {
  const std::vector<std::string> tokens = testing::train_bpe(testing::kTrainingSample, 100);
  std::mt19937 rng(3);
  std::vector<std::string> texts;
  // Each text ends with a special spelling and one more byte, so the special-token search and the
  // resumption after it run in every thread.
  for (int i = 0; i < 40; ++i) texts.push_back(random_text(rng, 2000) + "<|e|>" + "x");
  for (std::string_view pattern : {kO200kSplitPattern, kGpt2Split}) {
    const CoreBPE core = build(tokens, pattern, {}, {{"<|e|>", 5000}});
    // The expected ids are computed on one thread before any worker starts.
    std::vector<std::vector<Rank>> expected;
    for (const std::string& text : texts)
      expected.push_back(*core.encode_with_special_tokens(text));
    // Each thread counts mismatches in its own slot, so no two threads write the same element. The
    // vector is read only after every join.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop variable changes before the threads finish.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          for (std::size_t i = 0; i < texts.size(); ++i) {
            auto ids = core.encode_with_special_tokens(texts[i]);
            if (!ids || *ids != expected[i]) ++mismatches[t];
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  }
}

class SpecialSearch : public ::testing::Test {
 protected:
  // The byte vocabulary gives each byte its own value as rank. The specials overlap on purpose:
  // "<|a|>" and "|a|>x" share bytes, "<S>" is a prefix of "<S>b", "ab" is ordinary text too, and
  // one spelling starts with a two-byte character.
  static CoreBPE make(std::string_view pattern) {
    return build(testing::byte_tokens(), pattern, {},
                 {{"<|endoftext|>", 1000},
                  {"<|a|>", 1001},
                  {"|a|>x", 1002},
                  {"\xC3\xA9x", 1003},
                  {"ab", 1004},
                  {"<S>", 1005},
                  {"<S>b", 1006}});
  }
  // These are the ids a text gets when no special applies, since every byte encodes as its own
  // value here.
  static std::vector<Rank> bytes_of(std::string_view s) {
    std::vector<Rank> out;
    for (unsigned char c : s) out.push_back(c);
    return out;
  }
};

TEST_F(SpecialSearch, AllowedSetsAndResumption) {
  for (std::string_view pattern : {kO200kSplitPattern, kGpt2Split}) {
    const CoreBPE core = make(pattern);
    struct Case {
      std::string_view text;
      std::vector<std::string_view> allowed;
      std::vector<Rank> expected;
    };
    const std::vector<Case> cases = {
        {"a<|endoftext|>b", {"<|endoftext|>"}, {'a', 1000, 'b'}},
        {"a<|endoftext|>b", {}, bytes_of("a<|endoftext|>b")},
        {"<|endoftext|>", {"<|endoftext|>"}, {1000}},
        // A disallowed spelling matches first; an allowed one starting inside it is found.
        {"<|a|>x", {"|a|>x"}, {'<', 1002}},
        // Resuming after a disallowed spelling that starts with a two-byte character.
        {"\xC3\xA9xab", {"ab"}, {0xC3, 0xA9, 'x', 1004}},
        {"x<S>by", {"<S>", "<S>b"}, {'x', 1006, 'y'}},
        // At one start the longest spelling is the match; when it is not allowed the search
        // moves on, so the shorter allowed spelling at that start is not used.
        {"x<S>by", {"<S>"}, bytes_of("x<S>by")},
        {"x<S>y", {"<S>"}, {'x', 1005, 'y'}},
        {"", {"<|endoftext|>"}, {}},
    };
    for (const Case& c : cases) {
      // Spellings missing from allowed are encoded as ordinary bytes.
      auto ids = core.encode_with_allowed_special(c.text, c.allowed);
      ASSERT_TRUE(ids.has_value()) << c.text;
      EXPECT_EQ(*ids, c.expected) << c.text;
    }
    // With every special allowed, "<|a|>" is taken whole at the leftmost start. "<S>b" beats "<S>"
    // as the longer spelling, and the two-byte spelling ends the text.
    EXPECT_EQ(core.encode_with_special_tokens("<|a|>x<S>b\xC3\xA9x"),
              (std::vector<Rank>{1001, 'x', 1006, 1003}));
  }
}

TEST_F(SpecialSearch, ManyAllowedSpellings) {
  // owned keeps the spellings alive for the string_views in allowed.
  std::vector<std::string> owned;
  SpecialTokensEncoder specials;
  for (int i = 0; i < 40; ++i) {
    owned.push_back("<|s" + std::to_string(i) + "|>");
    specials.emplace_back(owned.back(), 2000 + i);
  }
  const CoreBPE core = build(testing::byte_tokens(), kO200kSplitPattern, {}, specials);
  std::vector<std::string_view> allowed(owned.begin(), owned.begin() + 30);
  // "<|s29|>" is in the first 30 and becomes 2029. "<|s30|>" is not allowed, so it stays as its
  // bytes.
  auto ids = core.encode_with_allowed_special("<|s29|><|s30|>", allowed);
  ASSERT_TRUE(ids.has_value());
  std::vector<Rank> expected = {2029};
  for (unsigned char c : std::string_view("<|s30|>")) expected.push_back(c);
  EXPECT_EQ(*ids, expected);
}

// ---- Special-token search over large and overlapping spelling sets.

// Leftmost match at or after `from`, the longest at that start; written plainly.
std::optional<std::pair<std::size_t, std::size_t>> leftmost_longest(
    std::string_view text, std::size_t from, const std::vector<std::string>& spellings) {
  // The first start with any match wins; among the spellings at that start, the longest wins. For
  // example, spellings {"<S>", "<S>b"} on "x<S>by" from 0 give {1, 5}.
  for (std::size_t begin = from; begin < text.size(); ++begin) {
    std::size_t best = 0;
    for (const std::string& s : spellings) {
      if (s.size() > best && text.substr(begin).starts_with(s)) best = s.size();
    }
    if (best > 0) return std::pair{begin, begin + best};
  }
  return std::nullopt;
}

// The ids a byte-token engine must give: the text's bytes, each allowed spelling found by
// `find` as its id; a disallowed match resumes the search one byte after its start (the texts
// are ASCII).
template <class Find>
std::vector<Rank> expected_ids(std::string_view text, const SpecialTokensEncoder& specials,
                               const std::set<std::string>& allowed, Find&& find) {
  std::vector<Rank> out;
  std::size_t start = 0;
  while (true) {
    std::optional<std::pair<std::size_t, std::size_t>> next;
    // A disallowed match resumes the search one byte after its start, not after its end, so an
    // allowed spelling that starts inside it is still found.
    std::size_t search = start;
    while (auto m = find(text, search)) {
      if (allowed.contains(std::string(text.substr(m->first, m->second - m->first)))) {
        next = m;
        break;
      }
      search = m->first + 1;
    }
    // Each byte before the allowed match, or to the end of the text when there is none, becomes
    // one id.
    const std::size_t run_end = next ? next->first : text.size();
    for (std::size_t i = start; i < run_end; ++i) out.push_back(static_cast<std::uint8_t>(text[i]));
    if (!next) return out;
    const std::string_view spelling = text.substr(next->first, next->second - next->first);
    // The spellings are unique (overlapping_specials drops duplicates), so exactly one id is
    // pushed.
    for (const auto& [s, id] : specials) {
      if (s == spelling) out.push_back(id);
    }
    start = next->second;
  }
}

// Spellings over a small alphabet, so that they overlap, share prefixes and contain each other,
// plus `numbered` long ones with a common prefix (as DeepSeek's placeholders).
SpecialTokensEncoder overlapping_specials(std::mt19937& rng, std::size_t random_count,
                                          std::size_t numbered) {
  // seen drops repeated spellings, so the loop runs until random_count distinct ones exist. Ids
  // count up from 5000 in order of insertion.
  std::set<std::string> seen;
  SpecialTokensEncoder specials;
  auto add = [&](std::string s) {
    if (seen.insert(s).second) specials.emplace_back(std::move(s), 5000 + specials.size());
  };
  while (specials.size() < random_count) {
    std::string s;
    // Picking modulo 5 uses the five visible characters and never the NUL.
    for (std::size_t n = 1 + rng() % 5; n > 0; --n) s += "ab<|>"[rng() % 5];
    add(std::move(s));
  }
  for (std::size_t i = 0; i < numbered; ++i) add("<|n" + std::to_string(i) + "|>");
  return specials;
}

// About one step in four appends a whole spelling; the others add one character. Space and 'x'
// occur in no spelling, so they break matches apart. The text reaches at least 300 bytes.
std::string overlapping_text(std::mt19937& rng, const SpecialTokensEncoder& specials) {
  std::string text;
  while (text.size() < 300) {
    if (rng() % 4 == 0) {
      text += specials[rng() % specials.size()].first;
    } else {
      text += "ab<|> x"[rng() % 7];
    }
  }
  return text;
}

std::vector<std::string> spellings_of(const SpecialTokensEncoder& specials) {
  std::vector<std::string> out;
  for (const auto& [s, id] : specials) out.push_back(s);
  return out;
}

TEST_F(SpecialSearch, ThousandsOfSpellingsAgreeWithAPlainSearch) {
  std::mt19937 rng(7);
  const SpecialTokensEncoder specials = overlapping_specials(rng, 300, 5000);
  const std::vector<std::string> spellings = spellings_of(specials);
  // This is the plain reference that the engine's search must match.
  auto plain = [&](std::string_view text, std::size_t from) {
    return leftmost_longest(text, from, spellings);
  };
  for (std::string_view pattern : {kO200kSplitPattern, kGpt2Split}) {
    const CoreBPE core = build(testing::byte_tokens(), pattern, {}, specials);
    const std::set<std::string> all(spellings.begin(), spellings.end());
    for (int round = 0; round < 20; ++round) {
      const std::string text = overlapping_text(rng, specials);
      // All spellings allowed, so every leftmost-longest match becomes an id.
      EXPECT_EQ(core.encode_with_special_tokens(text), expected_ids(text, specials, all, plain))
          << text;
      // A random half allowed: disallowed matches are skipped by resuming inside them.
      std::set<std::string> allowed;
      for (const std::string& s : spellings) {
        if (rng() % 2 == 0) allowed.insert(s);
      }
      // The views point into allowed, which outlives the call.
      const std::vector<std::string_view> allowed_list(allowed.begin(), allowed.end());
      EXPECT_EQ(core.encode_with_allowed_special(text, allowed_list),
                expected_ids(text, specials, allowed, plain))
          << text;
    }
  }
  // Every spelling alone is exactly its id.
  const CoreBPE core = build(testing::byte_tokens(), kO200kSplitPattern, {}, specials);
  // Even short spellings that are prefixes of others encode alone as their single id.
  for (const auto& [spelling, id] : specials) {
    ASSERT_EQ(core.encode_with_special_tokens(spelling), std::vector<Rank>{id}) << spelling;
  }
}

// The search used to be the alternation of the escaped spellings, longest first, run by the
// regular-expression engine: the matcher must pick the same spelling at every step.
TEST_F(SpecialSearch, SameMatchesAsTheLongestFirstAlternation) {
  std::mt19937 rng(11);
  const SpecialTokensEncoder specials = overlapping_specials(rng, 200, 50);
  std::vector<std::string> spellings = spellings_of(specials);
  // Longest first, then by byte order, makes the alternation's leftmost-first choice at a start
  // equal the leftmost-longest one.
  std::sort(spellings.begin(), spellings.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  std::string alternation;
  for (const std::string& s : spellings) {
    // Escaping keeps '|' and the other characters of the spellings literal instead of as
    // alternation syntax.
    alternation += (alternation.empty() ? "" : "|") + Regex::escape(s);
  }
  const Regex regex = *Regex::compile(alternation);
  auto by_regex = [&](std::string_view text, std::size_t from) {
    std::optional<std::pair<std::size_t, std::size_t>> out;
    // The result is tested twice, once for a successful call and once for a match found; either
    // failing gives no match.
    if (auto m = regex.find_at(text, from); m && *m) out = std::pair{(*m)->begin, (*m)->end};
    return out;
  };
  const CoreBPE core = build(testing::byte_tokens(), kGpt2Split, {}, specials);
  const std::set<std::string> all(spellings.begin(), spellings.end());
  for (int round = 0; round < 30; ++round) {
    const std::string text = overlapping_text(rng, specials);
    EXPECT_EQ(core.encode_with_special_tokens(text), expected_ids(text, specials, all, by_regex))
        << text;
  }
}

TEST_F(SpecialSearch, SpellingThatIsNotUtf8FailsTheBuild) {
  auto core =
      CoreBPE::new_with_opts(*parse_rank_text(testing::rank_text_of(testing::byte_tokens())),
                             {{"<|ok|>", 300}, {"a\xFF", 301}}, kO200kSplitPattern, {});
  // A spelling that is not valid UTF-8 fails construction with a kCompile error that names UTF-8,
  // rather than panicking.
  ASSERT_FALSE(core.has_value());
  EXPECT_EQ(core.error().kind, RegexErrorKind::kCompile);
  EXPECT_NE(core.error().message.find("UTF-8"), std::string::npos) << core.error().message;
}

}  // namespace
}  // namespace ossel::bpe
