// Tests of the backtracking encoder: its tables, backtracking over a rejected pair, pieces with
// no encoding, rank gaps, and agreement with the merges on o200k pieces of the corpus.
#include "ossel/bpe/backtracking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bpe_test_vocab.h"
#include "ossel/bpe/merge_adaptive.h"
#include "ossel/bpe/merge_classic.h"
#include "ossel/bpe/merge_reference.h"
#include "ossel/bpe/o200k_scanner.h"

namespace ossel::bpe {
namespace {

BacktrackBpe build(const std::vector<std::string>& tokens) {
  std::vector<std::string_view> views(tokens.begin(), tokens.end());
  return BacktrackBpe::build(views);
}

std::vector<Rank> encode(const BacktrackBpe& bpe, std::string_view piece) {
  std::vector<Rank> out;
  EXPECT_TRUE(bpe.encode(piece, out)) << piece;
  return out;
}

// "ab" is the longest token at 0, but "bc" (lower rank) would have merged before "ab" could
// meet "c": the encoder backtracks to "a", "bc".
TEST(BacktrackingTest, RejectedPairBacktracks) {
  // ids:                            0    1    2    3     4
  const std::vector<std::string> tokens = {"a", "b", "c", "bc", "ab"};
  BacktrackBpe bpe = build(tokens);
  EXPECT_EQ(encode(bpe, "abc"), (std::vector<Rank>{0, 3}));
  EXPECT_EQ(bpe.split(3), (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  EXPECT_EQ(bpe.split(4), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
  EXPECT_EQ(bpe.split(0), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  EXPECT_EQ(bpe.prefix_token(4), 0u);
  EXPECT_EQ(bpe.prefix_token(0), kNoRank);
  EXPECT_FALSE(bpe.valid_pair(4, 2));  // "ab" then "c"
  EXPECT_TRUE(bpe.valid_pair(0, 3));   // "a" then "bc"
  EXPECT_TRUE(bpe.valid_pair(3, 4));   // "bc" then "ab"
  EXPECT_EQ(bpe.longest_prefix("abc"), 4u);
  EXPECT_EQ(bpe.longest_prefix("x"), kNoRank);
  EXPECT_EQ(encode(bpe, "abcab"), (std::vector<Rank>{0, 3, 4}));
}

TEST(BacktrackingTest, SmallCases) {
  struct Case {
    std::vector<std::string> tokens;
    std::string piece;
    std::vector<Rank> expected;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, "", {}},
      {{"a", "b"}, "ba", {1, 0}},
      {{"a", "aa", "aaaa"}, "aaaaaaa", {2, 1, 0}},
      // "ab" may follow "a" only if "aa" would not have merged first; it would.
      {{"a", "aa", "b", "ab"}, "aab", {1, 2}},
      {{"a", "b", "ab", "aa"}, "aab", {0, 2}},
      // An empty token never matches.
      {{"", "a", "b", "ab"}, "ba", {2, 1}},
      // Equal spellings: the lower id is found.
      {{"a", "b", "ab", "ab"}, "abab", {2, 2}},
  };
  for (const Case& c : cases) {
    BacktrackBpe bpe = build(c.tokens);
    std::vector<Rank> out = {99};
    ASSERT_TRUE(bpe.encode(c.piece, out)) << c.piece;
    std::vector<Rank> expected = {99};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << c.piece;
  }
}

TEST(BacktrackingTest, PieceWithoutEncodingIsReportedAndOutputKept) {
  // No one-byte token "b": "abb" cannot be covered, and "ab" is merged from a part that is not
  // a token, so a piece holding it is refused too.
  BacktrackBpe bpe = build({"a", "ab", "c"});
  EXPECT_EQ(bpe.kind(1), BacktrackBpe::TokenKind::kOutOfOrder);
  std::vector<Rank> out = {7, 8};
  EXPECT_FALSE(bpe.encode("abb", out));
  EXPECT_EQ(out, (std::vector<Rank>{7, 8}));
  EXPECT_FALSE(bpe.encode("b", out));
  EXPECT_FALSE(bpe.encode("aab", out));
  EXPECT_EQ(out, (std::vector<Rank>{7, 8}));
  EXPECT_TRUE(bpe.encode("aca", out));
  EXPECT_EQ(out, (std::vector<Rank>{7, 8, 0, 2, 0}));
}

TEST(BacktrackingTest, RankGapsAreEmittedAsRanks) {
  std::vector<TokenEntry> entries = {{"a", 10}, {"b", 20}, {"c", 30}, {"bc", 40}, {"ab", 50}};
  RankMap ranks = RankMap::build(entries);
  BacktrackBpe bpe = BacktrackBpe::build(ranks);
  EXPECT_EQ(encode(bpe, "abc"), (std::vector<Rank>{10, 40}));
  EXPECT_EQ(encode(bpe, "cab"), (std::vector<Rank>{30, 50}));
}

TEST(BacktrackingTest, DebugForm) {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  EXPECT_EQ(build(tokens).debug_string(), "BacktrackBpe(tokens=256)");
}

// What the engine does with a piece that is not a whole token: backtracking, or the adaptive
// merge when the encoder refuses the piece.
std::vector<Rank> backtrack_or_merge(const BacktrackBpe& bpe, const RankMap& ranks,
                                     std::string_view piece) {
  std::vector<Rank> out;
  if (!bpe.encode(piece, out)) adaptive_encode(piece, ranks, out);
  return out;
}

// Tokens that the rank-ordered merge never forms, or forms from a higher-ranked token: the
// search must not take them. "abc" (rank 3) is unreachable: no pair of "a", "b", "c" is a token,
// so the merge of "abca" stops at single bytes, while the longest match would take "abc".
// "xyz" (rank 7) is formed from "x" and "yz" (rank 8), after it in rank order.
TEST(BacktrackingTest, UnreachableAndOutOfOrderTokensGiveTheMergeResult) {
  //                                 0    1    2    3      4    5    6    7      8
  const std::vector<std::string> tokens = {"a", "b", "c", "abc", "x", "y", "z", "xyz", "yz"};
  BacktrackBpe bpe = build(tokens);
  RankMap ranks = testing::rank_map_of(tokens);
  EXPECT_EQ(bpe.kind(3), BacktrackBpe::TokenKind::kUnreachable);
  EXPECT_EQ(bpe.kind(7), BacktrackBpe::TokenKind::kOutOfOrder);
  EXPECT_EQ(bpe.kind(8), BacktrackBpe::TokenKind::kMerged);
  EXPECT_EQ(bpe.unreachable_count(), 1u);
  EXPECT_EQ(bpe.out_of_order_count(), 1u);
  EXPECT_EQ(bpe.longest_prefix("abca"), 0u);
  EXPECT_EQ(encode(bpe, "abca"), (std::vector<Rank>{0, 1, 2, 0}));
  std::vector<Rank> refused = {5};
  EXPECT_FALSE(bpe.encode("xyzz", refused));
  EXPECT_EQ(refused, (std::vector<Rank>{5}));
  EXPECT_EQ(backtrack_or_merge(bpe, ranks, "xyzz"), (std::vector<Rank>{7, 6}));
  EXPECT_EQ(encode(bpe, "ayza"), (std::vector<Rank>{0, 8, 0}));
}

// Random vocabularies whose ranks are shuffled after building, so that many tokens are
// unreachable or out of order, and random pieces: backtracking (with its refusals merged)
// equals the adaptive merge and the reference merge.
TEST(BacktrackingTest, ShuffledRankVocabulariesMatchTheMerge) {
  std::size_t refused = 0, unreachable = 0, out_of_order = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const int alphabet = 2 + static_cast<int>(seed % 3);
    std::vector<std::string> tokens = testing::train_vocab(rng, alphabet, 120);
    // Shuffle the ranks of some merged tokens among themselves.
    const std::size_t swaps = 1 + rng() % 8;
    for (std::size_t k = 0; k < swaps; ++k) {
      std::size_t i = 256 + rng() % (tokens.size() - 256), j = 256 + rng() % (tokens.size() - 256);
      std::swap(tokens[i], tokens[j]);
    }
    BacktrackBpe bpe = build(tokens);
    RankMap ranks = testing::rank_map_of(tokens);
    testing::MapRanks map;
    for (std::size_t i = 0; i < tokens.size(); ++i) map.ranks[tokens[i]] = static_cast<Rank>(i);
    unreachable += bpe.unreachable_count();
    out_of_order += bpe.out_of_order_count();
    for (int n = 0; n < 400; ++n) {
      std::string piece;
      const std::size_t len = 1 + rng() % 30;
      for (std::size_t i = 0; i < len; ++i) piece += static_cast<char>('a' + rng() % alphabet);
      std::vector<Rank> probe;
      if (!bpe.encode(piece, probe)) ++refused;
      std::vector<Rank> expected;
      adaptive_encode(piece, ranks, expected);
      ASSERT_EQ(backtrack_or_merge(bpe, ranks, piece), expected) << "seed " << seed << " " << piece;
      ASSERT_EQ(expected, reference_byte_pair_encode(piece, map)) << "seed " << seed << " " << piece;
    }
  }
  // The vocabularies do exercise both kinds, and most pieces are still decided by the search.
  std::printf("unreachable %zu, out of order %zu, pieces refused %zu of %u\n", unreachable,
              out_of_order, refused, 40u * 400u);
  EXPECT_GT(unreachable, 40u);
  EXPECT_GT(out_of_order, 40u);
  EXPECT_LT(refused, 40u * 400u / 2);
}

// Pieces long enough to need the bit field on the heap, and adversarial runs.
TEST(BacktrackingTest, LongPiecesMatchTheMerge) {
  std::mt19937 rng(99);
  std::vector<std::string> tokens = testing::train_vocab(rng, 3, 200);
  RankMap ranks = testing::rank_map_of(tokens);
  BacktrackBpe bpe = BacktrackBpe::build(ranks);
  std::vector<std::string> pieces = {std::string(5000, 'a'),
                                     std::string(600, 'b') + std::string(600, 'c'),
                                     std::string(BitField::kInlineBits - 1, 'a'),
                                     std::string(BitField::kInlineBits, 'c')};
  // Long pieces remember pair answers while they are encoded: random and periodic ones.
  for (int k = 0; k < 20; ++k) {
    std::string piece;
    const std::size_t len = 256 + rng() % 3000;
    const std::size_t period = 1 + rng() % 7;
    for (std::size_t i = 0; i < len; ++i) {
      piece += static_cast<char>('a' + (k % 2 == 0 ? rng() % 3 : (i % period) % 3));
    }
    pieces.push_back(std::move(piece));
  }
  for (const std::string& piece : pieces) {
    std::vector<Rank> expected;
    adaptive_encode(piece, ranks, expected);
    EXPECT_EQ(encode(bpe, piece), expected) << piece.size();
  }
}

// Every o200k piece of every corpus file that is not itself a token: backtracking equals the
// adaptive and classic merges (and the reference on short pieces), and the tokens spell the
// piece.
TEST(BacktrackingTest, AgreesWithMergesOnO200kCorpusPieces) {
  std::optional<RankMap> ranks = testing::load_o200k();
  if (!ranks) GTEST_SKIP() << "no o200k rank file at " << testing::o200k_path();
  auto start = std::chrono::steady_clock::now();
  BacktrackBpe bpe = BacktrackBpe::build(*ranks);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("o200k: BacktrackBpe built in %.1f ms, tables %.1f MB\n", seconds * 1e3,
              bpe.memory_bytes() / 1e6);
  EXPECT_EQ(bpe.token_count(), 199998u);

  auto files = testing::corpus_files();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << OSSEL_CORPUS_DIR;
  std::size_t checked = 0;
  for (const auto& [name, text] : files) {
    std::vector<Rank> ours, adaptive, classic;
    for_each_o200k_piece(text, [&](Piece p) {
      std::string_view piece = std::string_view(text).substr(p.begin, p.end - p.begin);
      if (ranks->rank_of(piece) != kNoRank) return;
      ++checked;
      ours.clear();
      adaptive.clear();
      classic.clear();
      ASSERT_TRUE(bpe.encode(piece, ours)) << name;
      adaptive_encode(piece, *ranks, adaptive);
      byte_pair_encode(piece, *ranks, classic);
      ASSERT_EQ(ours, adaptive) << name << " at byte " << p.begin;
      ASSERT_EQ(ours, classic) << name << " at byte " << p.begin;
      if (piece.size() <= 24 && checked % 16 == 0) {
        ASSERT_EQ(ours, reference_byte_pair_encode(piece, *ranks)) << name;
      }
      std::string spelled;
      for (Rank r : ours) spelled += *ranks->token_bytes(r);
      ASSERT_EQ(spelled, piece) << name;
    });
  }
  EXPECT_GT(checked, 100000u);
}

}  // namespace
}  // namespace ossel::bpe
