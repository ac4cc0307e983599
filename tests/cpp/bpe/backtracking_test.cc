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
  // No one-byte token "b": "abb" cannot be covered.
  BacktrackBpe bpe = build({"a", "ab"});
  std::vector<Rank> out = {7, 8};
  EXPECT_FALSE(bpe.encode("abb", out));
  EXPECT_EQ(out, (std::vector<Rank>{7, 8}));
  EXPECT_FALSE(bpe.encode("b", out));
  EXPECT_TRUE(bpe.encode("aab", out));
  EXPECT_EQ(out, (std::vector<Rank>{7, 8, 0, 1}));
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

// Pieces long enough to need the bit field on the heap, and adversarial runs.
TEST(BacktrackingTest, LongPiecesMatchTheMerge) {
  std::mt19937 rng(99);
  std::vector<std::string> tokens = testing::train_vocab(rng, 3, 200);
  RankMap ranks = testing::rank_map_of(tokens);
  BacktrackBpe bpe = BacktrackBpe::build(ranks);
  for (const std::string& piece :
       {std::string(5000, 'a'), std::string(600, 'b') + std::string(600, 'c'),
        std::string(BitField::kInlineBits - 1, 'a'), std::string(BitField::kInlineBits, 'c')}) {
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
