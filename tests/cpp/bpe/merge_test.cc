// Tests of the byte-pair merges: the classic short and long algorithms, the adaptive merge, and
// a comparison of every strategy (backtracking included) with the reference merge on random
// vocabularies built by merging.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bpe_test_vocab.h"
#include "ossel/base/panic.h"
#include "ossel/bpe/backtracking.h"
#include "ossel/bpe/merge_adaptive.h"
#include "ossel/bpe/merge_classic.h"
#include "ossel/bpe/merge_reference.h"

namespace ossel::bpe {
namespace {

using testing::MapRanks;
using testing::rank_map_of;

std::vector<Rank> classic(std::string_view piece, const RankMap& ranks) {
  std::vector<Rank> out;
  byte_pair_encode(piece, ranks, out);
  return out;
}

std::vector<Rank> adaptive(std::string_view piece, const RankMap& ranks) {
  std::vector<Rank> out;
  adaptive_encode(piece, ranks, out);
  return out;
}

// Ranks of the parts between consecutive boundaries.
template <RankSource S>
std::vector<Rank> ranks_of_bounds(std::string_view piece, const S& ranks,
                                  const std::vector<std::size_t>& bounds) {
  std::vector<Rank> out;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    out.push_back(ranks.rank_of(piece.substr(bounds[i], bounds[i + 1] - bounds[i])));
  }
  return out;
}

// The classic short algorithm at any length (the public entry switches at 2,048 bytes).
std::vector<Rank> classic_short(std::string_view piece, const RankMap& ranks) {
  if (piece.size() == 1) return {ranks.rank_of(piece)};
  return ranks_of_bounds(piece, ranks, detail::merge_short(ranks, piece));
}

std::vector<std::string> spell(const std::vector<Rank>& ranks,
                               const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (Rank r : ranks) out.push_back(r < tokens.size() ? tokens[r] : "<no rank>");
  return out;
}

// The long algorithm transcribed literally: an ordered map from rank to an ordered set of node
// positions, each sweep taking out the lowest rank's set.
std::vector<std::size_t> literal_long_merge(const RankMap& ranks, std::string_view piece) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t n = piece.size();
  auto range = [&](std::size_t a, std::size_t b) {
    return b == kNone || b > n ? kNoRank : ranks.rank_of(piece.substr(a, b - a));
  };
  std::vector<Rank> rank;
  std::vector<std::size_t> prev, next;
  std::map<Rank, std::set<std::size_t>> index;
  for (std::size_t e = 0; e <= n; ++e) {
    rank.push_back(e + 2 <= n ? range(e, e + 2) : kNoRank);
    prev.push_back(e == 0 ? kNone : e - 1);
    next.push_back(e == n ? kNone : e + 1);
    index[rank.back()].insert(e);
  }
  while (index.size() > 1) {
    auto node = index.extract(index.begin());
    const Rank r = node.key();
    bool skip = false;
    for (std::size_t m : node.mapped()) {
      if (skip) {
        skip = false;
        continue;
      }
      std::size_t p = prev[m], nx = next[m];
      std::size_t nn = nx == kNone ? kNone : next[nx];
      std::size_t nnn = nn == kNone ? kNone : next[nn];
      if (p != kNone) {
        Rank new_rank = range(p, nn);
        if (new_rank != rank[p]) {
          index.at(rank[p]).erase(p);
          rank[p] = new_rank;
          index[new_rank].insert(p);
        }
      }
      rank[m] = range(m, nnn);
      index[rank[m]].insert(m);
      next[m] = nn;
      prev[nn] = m;
      if (rank[nx] == r) {
        skip = true;
      } else if (rank[nx] != kNoRank) {
        index.at(rank[nx]).erase(nx);
      }
    }
  }
  std::vector<std::size_t> bounds;
  for (std::size_t e = 0; e != kNone; e = next[e]) bounds.push_back(e);
  return bounds;
}

std::string panic_message(const std::function<void()>& run) {
  try {
    run();
  } catch (const Panic& panic) {
    return panic.what();
  }
  return "(no panic)";
}

struct MergeCase {
  std::vector<std::string> tokens;  // by rank
  std::string piece;
  std::vector<std::string> expected;
};

TEST(MergeTest, ShortPiecesMergeLowestRankLeftmostFirst) {
  const std::vector<MergeCase> cases = {
      {{"a", "b"}, "a", {"a"}},
      {{"a", "b"}, "ab", {"a", "b"}},
      {{"a", "aa"}, "aaa", {"aa", "a"}},
      {{"a", "aa", "aaaa"}, "aaaa", {"aaaa"}},
      {{"a", "aa", "aaaa"}, "aaaaaaa", {"aaaa", "aa", "a"}},
      {{"a", "b", "c", "bc", "ab"}, "abc", {"a", "bc"}},
      {{"a", "b", "c", "ab", "bc"}, "abc", {"ab", "c"}},
      {{"a", "b", "c", "ab", "bc", "abc"}, "abcbc", {"abc", "bc"}},
  };
  for (const MergeCase& c : cases) {
    RankMap ranks = rank_map_of(c.tokens);
    MapRanks map_ranks;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) map_ranks.ranks[c.tokens[i]] = i;
    EXPECT_EQ(spell(classic(c.piece, ranks), c.tokens), c.expected) << c.piece;
    EXPECT_EQ(spell(adaptive(c.piece, ranks), c.tokens), c.expected) << c.piece;
    EXPECT_EQ(spell(reference_byte_pair_encode(c.piece, ranks), c.tokens), c.expected) << c.piece;
    std::vector<Rank> out;
    adaptive_encode(c.piece, map_ranks, out);
    EXPECT_EQ(spell(out, c.tokens), c.expected) << c.piece;
  }
}

TEST(MergeTest, LongAlgorithmSweepsEachRankLeftToRight) {
  struct LongCase {
    std::vector<std::string> tokens;
    std::string piece;
    std::vector<std::size_t> bounds;
  };
  const std::vector<LongCase> cases = {
      // Sweep of "aa" merges at 0 and 2 (1 overlaps), a later sweep joins the halves.
      {{"a", "aa", "aaaa"}, "aaaa", {0, 4}},
      {{"a", "aa"}, "aaa", {0, 2, 3}},
      // "xyx" (rank 2) appears during the sweep of "xy" (rank 3) and must wait for it to end.
      {{"x", "y", "xyx", "xy"}, "xyxy", {0, 2, 4}},
  };
  for (const LongCase& c : cases) {
    RankMap ranks = rank_map_of(c.tokens);
    EXPECT_EQ(detail::merge_long(ranks, c.piece), c.bounds) << c.piece;
    EXPECT_EQ(literal_long_merge(ranks, c.piece), c.bounds) << c.piece;
  }
}

// The short algorithm runs up to 2,048 bytes, the long one from 2,049; the vocabulary below
// makes them differ, so the switch is visible.
TEST(MergeTest, ClassicSwitchesAlgorithmAfter2048Bytes) {
  const std::vector<std::string> tokens = {"x", "y", "xyx", "xy"};
  RankMap ranks = rank_map_of(tokens);
  std::string piece;
  for (int i = 0; i < 1024; ++i) piece += "xy";
  std::vector<Rank> at_2048 = classic(piece, ranks);
  ASSERT_EQ(at_2048.size(), 1024u);
  EXPECT_EQ(spell({at_2048[0], at_2048[1]}, tokens), (std::vector<std::string>{"xyx", "y"}));
  EXPECT_EQ(at_2048, reference_byte_pair_encode(piece, ranks));

  piece += "x";
  std::vector<Rank> at_2049 = classic(piece, ranks);
  // The sweep of "xy" leaves xy ... xy x; only then does "xyx" join the last two.
  std::vector<Rank> expected(1023, 3);
  expected.push_back(2);
  EXPECT_EQ(at_2049, expected);
  EXPECT_EQ(adaptive(piece, ranks), classic_short(piece, ranks));
}

TEST(MergeTest, MissingSingleByteStops) {
  RankMap ranks = rank_map_of({"a", "bc"});
  struct PanicCase {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Rank> out;
  const std::vector<PanicCase> cases = {
      {"classic one byte", [&] { byte_pair_encode("z", ranks, out); }},
      {"classic final part", [&] { byte_pair_encode("az", ranks, out); }},
      {"classic long", [&] { byte_pair_encode(std::string(3000, 'a') + "z", ranks, out); }},
      {"adaptive one byte", [&] { adaptive_encode("z", ranks, out); }},
      {"adaptive final part", [&] { adaptive_encode("abcz", ranks, out); }},
      {"reference", [&] { reference_byte_pair_encode("za", ranks); }},
  };
  for (const PanicCase& c : cases) EXPECT_EQ(panic_message(c.run), "key not found") << c.name;
  // Pairs that merge into tokens do not need their single bytes.
  EXPECT_EQ(adaptive("bc", ranks), std::vector<Rank>{1});
}

TEST(MergeTest, EmptyPieceAppendsNothing) {
  RankMap ranks = rank_map_of({"a"});
  std::vector<Rank> out = {42};
  byte_pair_encode("", ranks, out);
  adaptive_encode("", ranks, out);
  EXPECT_EQ(out, std::vector<Rank>{42});
}

// Long runs of one byte push the adaptive merge into its heap phase.
TEST(MergeTest, AdaptiveEqualsClassicShortOnLongRuns) {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  for (std::string t = "aa"; t.size() <= 64; t += t) tokens.push_back(t);
  tokens.push_back("  ");
  tokens.push_back("aaa");  // not reachable from "aa" merges, never produced
  RankMap ranks = rank_map_of(tokens);
  for (const std::string& piece : {std::string(10000, 'a'), std::string(10001, 'a'),
                                   std::string(10000, ' '), std::string(9999, 'z')}) {
    std::vector<Rank> expected = classic_short(piece, ranks);
    EXPECT_EQ(adaptive(piece, ranks), expected) << piece.size() << " x " << piece[0];
  }

  std::optional<RankMap> o200k = testing::load_o200k();
  if (!o200k) GTEST_SKIP() << "no o200k rank file at " << testing::o200k_path();
  for (const std::string& piece :
       {std::string(10000, ' '), std::string(10000, 'a'), std::string(5000, '7')}) {
    EXPECT_EQ(adaptive(piece, *o200k), classic_short(piece, *o200k)) << piece[0];
  }
}

// Every strategy against the reference on vocabularies that a trainer could produce: random
// text, runs of one letter, token concatenations, and a few pieces beyond 2,048 bytes.
TEST(MergeTest, StrategiesAgreeOnMergeBuiltVocabularies) {
  std::mt19937 rng(12345);
  int long_pieces = 0;
  for (int round = 0; round < 40; ++round) {
    int alphabet = 2 + round % 4;
    std::vector<std::string> tokens = testing::train_vocab(rng, alphabet, 10 + round * 8);
    RankMap ranks = rank_map_of(tokens);
    MapRanks map_ranks;
    for (std::size_t i = 0; i < tokens.size(); ++i) map_ranks.ranks[tokens[i]] = i;
    BacktrackBpe backtrack = BacktrackBpe::build(ranks);

    std::vector<std::string> pieces;
    for (int i = 0; i < 150; ++i) {
      std::string piece;
      int len = 1 + static_cast<int>(rng() % 40);
      for (int j = 0; j < len; ++j) {
        piece += rng() % 20 == 0 ? static_cast<char>(rng() % 256)
                                 : static_cast<char>('a' + rng() % alphabet);
      }
      pieces.push_back(piece);
    }
    for (int len : {1, 2, 3, 7, 31, 64, 255}) {
      pieces.push_back(std::string(len, 'a'));
      pieces.push_back(std::string(len, 'b'));
    }
    for (int i = 0; i < 30; ++i) {
      std::string piece;
      int count = 1 + static_cast<int>(rng() % 8);
      for (int j = 0; j < count; ++j) piece += tokens[256 + rng() % (tokens.size() - 256)];
      pieces.push_back(piece);
    }
    if (round % 8 == 0) {
      std::string piece;
      while (piece.size() < 2500) piece += tokens[256 + rng() % (tokens.size() - 256)];
      pieces.push_back(piece);
      pieces.push_back(std::string(3000, 'a'));
    }

    for (const std::string& piece : pieces) {
      std::vector<Rank> expected = classic_short(piece, ranks);
      if (piece.size() <= 300) {
        ASSERT_EQ(reference_byte_pair_encode(piece, ranks), expected) << piece;
      }
      ASSERT_EQ(adaptive(piece, ranks), expected) << piece;
      std::vector<Rank> out;
      adaptive_encode(piece, map_ranks, out);
      ASSERT_EQ(out, expected) << piece;
      out.clear();
      ASSERT_TRUE(backtrack.encode(piece, out)) << piece;
      ASSERT_EQ(out, expected) << piece;
      if (piece.size() > kClassicShortMaxBytes) {
        ++long_pieces;
        ASSERT_EQ(byte_pair_merge(ranks, piece), literal_long_merge(ranks, piece));
        ASSERT_EQ(classic(piece, ranks), expected) << piece.size();
      } else {
        ASSERT_EQ(classic(piece, ranks), expected) << piece;
      }
    }
  }
  EXPECT_GT(long_pieces, 0);
}

}  // namespace
}  // namespace ossel::bpe
