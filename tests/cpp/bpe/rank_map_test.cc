// Tests of RankMap: the direct tables, the hash table of longer tokens, the decoder, and the
// o200k vocabulary.
#include "ossel/bpe/rank_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bpe_test_vocab.h"

namespace ossel::bpe {
namespace {

using testing::MapRanks;

// Copies each (bytes, rank) pair into a TokenEntry so the tests can list a vocabulary inline and
// build it in one call.
RankMap build(const std::vector<std::pair<std::string, Rank>>& tokens) {
  std::vector<TokenEntry> entries;
  for (const auto& [bytes, rank] : tokens) entries.push_back({bytes, rank});
  return RankMap::build(entries);
}

// All 256 single bytes and no longer token: the map has no entries in its rest table, and every
// empty or multi-byte lookup misses.
TEST(RankMapTest, AllSingleBytesAndNothingLonger) {
  std::vector<std::pair<std::string, Rank>> tokens;
  // Ranks run backwards (byte 0 gets 255, byte 0xff gets 0), so a lookup that returned the byte
  // value instead of the rank would fail.
  for (int b = 0; b < 256; ++b) tokens.push_back({std::string(1, static_cast<char>(b)), 255u - b});
  RankMap map = build(tokens);
  EXPECT_EQ(map.debug_string(), "RankMap(rest=0)");
  EXPECT_EQ(map.rank_of(std::string(1, '\0')), 255u);
  EXPECT_EQ(map.rank_of("\xff"), 0u);  // rank 0 is a rank, not absence
  EXPECT_EQ(map.get("abc"), std::nullopt);
  EXPECT_EQ(map.get(""), std::nullopt);
  EXPECT_EQ(map.get("ab"), std::nullopt);
  EXPECT_EQ(map.size(), 256u);
  EXPECT_EQ(map.max_rank(), 255u);
}

// Mixes one-byte, two-byte, empty and longer keys. The expected rest_size of 5 counts the keys
// that are neither one nor two bytes long: "", "abc", "abcdefgh", "abcdefghi" and the 9-byte key
// ending in a zero byte.
TEST(RankMapTest, LookupCases) {
  RankMap map = build({{"\x01\x02", 7},
                       {"\x02\x01", 8},
                       {"", 9},
                       {"abc", 0},
                       {"abcdefgh", 10},   // 8 bytes: compared inline
                       {"abcdefghi", 11},  // 9 bytes: the arena is compared
                       {std::string("abcdefgh\0", 9), 12},
                       {"a", 13}});
  struct Case {
    std::string bytes;
    std::optional<Rank> rank;
  };
  const std::vector<Case> cases = {
      {"\x01\x02", 7},  // index 0x01 * 256 + 0x02, not the reverse
      {"\x02\x01", 8},
      {"ab", std::nullopt},  // a two-byte miss never consults the hash table
      {"a", 13},
      {"b", std::nullopt},
      {"", 9},  // the empty token lives in the hash table
      {"abc", 0},
      {"abd", std::nullopt},
      {"abcdefgh", 10},
      {"abcdefgX", std::nullopt},
      {"abcdefghi", 11},
      {"abcdefghX", std::nullopt},
      {std::string("abcdefgh\0", 9), 12},
      {std::string("abc\0", 4), std::nullopt},  // zero padding is not a key byte
  };
  for (const Case& c : cases) {
    // The length is streamed instead of the bytes, since many keys are binary.
    EXPECT_EQ(map.get(c.bytes), c.rank) << "bytes of length " << c.bytes.size();
  }
  // A two-byte key is answered by two_byte_rank; rest_rank gives kNoRank for it because two-byte
  // keys are kept out of the rest table.
  EXPECT_EQ(map.two_byte_rank(1, 2), 7u);
  EXPECT_EQ(map.rest_rank("\x01\x02"), kNoRank);
  EXPECT_EQ(map.rest_size(), 5u);
  EXPECT_EQ(map.debug_string(), "RankMap(rest=5)");

  // Without an empty token the empty key misses, and a default-constructed map misses keys of
  // every length.
  RankMap without_empty = build({{"abc", 1}});
  EXPECT_EQ(without_empty.get(""), std::nullopt);
  EXPECT_EQ(RankMap().get("abc"), std::nullopt);
  EXPECT_EQ(RankMap().get("a"), std::nullopt);
}

// Seven entries but only four distinct keys. The last rank given to a key wins, so "xyz" keeps 3,
// "q" keeps 4 and "long key here" keeps 6. Ranks 1, 2 and 5 vanish, and "other" shares rank 6,
// which leaves 3 distinct ranks.
TEST(RankMapTest, RepeatedKeyKeepsLastRankAndSharedRanksAreCounted) {
  RankMap map = build({{"xyz", 1},
                       {"q", 2},
                       {"xyz", 3},
                       {"q", 4},
                       {"long key here", 5},
                       {"long key here", 6},
                       {"other", 6}});
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.rank_of("xyz"), 3u);
  EXPECT_EQ(map.rank_of("q"), 4u);
  EXPECT_EQ(map.rank_of("long key here"), 6u);
  EXPECT_EQ(map.distinct_rank_count(), 3u);  // 3, 4, 6
  // Rank 1 was overwritten by rank 3, so nothing decodes to it.
  EXPECT_EQ(map.token_bytes(1), std::nullopt);
  EXPECT_EQ(map.token_bytes(3), "xyz");
}

TEST(RankMapTest, DecoderForDenseAndSparseRanks) {
  // Scale 1 gives dense ranks 0, 2 and 3; scale 100000 gives ranks 0, 200000 and 300000. Both must
  // decode the same way.
  for (Rank scale : {1u, 100000u}) {
    RankMap map = build({{"a", 0}, {"bcd", 2 * scale}, {"ef", 3 * scale}});
    EXPECT_EQ(map.token_bytes(0), "a");
    EXPECT_EQ(map.token_bytes(2 * scale), "bcd");
    EXPECT_EQ(map.token_bytes(3 * scale), "ef");
    // The gap at rank 1, the rank just past the largest one, and kNoRank all decode to nothing.
    EXPECT_EQ(map.token_bytes(1), std::nullopt);
    EXPECT_EQ(map.token_bytes(3 * scale + 1), std::nullopt);
    EXPECT_EQ(map.token_bytes(kNoRank), std::nullopt);
    EXPECT_EQ(map.max_rank(), 3 * scale);
    EXPECT_EQ(map.entry(1).bytes, "bcd");  // entries in rank order
  }
  // An empty map decodes nothing and has no largest rank.
  EXPECT_EQ(RankMap().token_bytes(0), std::nullopt);
  EXPECT_EQ(RankMap().max_rank(), std::nullopt);
}

// Many keys that share prefixes, tails and lengths around the 8-byte word boundary, against an
// ordered map; also probes for near misses of every key.
TEST(RankMapTest, AgreesWithOrderedMapOnRandomVocabularies) {
  // The fixed seed makes every round reproducible.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    MapRanks oracle;
    std::map<Rank, std::string> by_rank;
    std::vector<TokenEntry> entries;
    std::vector<std::string> storage;
    // Odd rounds draw random ranks below 4000000000, which can collide; even rounds use the entry
    // index as the rank.
    const bool is_sparse = round % 2 == 1;
    int count = 1 + static_cast<int>(rng() % 3000);
    // Reserving up front keeps push_back from reallocating, so the strings that entries are built
    // from stay where they are.
    storage.reserve(count);
    for (int i = 0; i < count; ++i) {
      std::string key;
      // Lengths run from 0 to 19, so keys fall on both sides of the 8-byte boundary. Bytes come
      // from a, b, zero and 0xff.
      int len = static_cast<int>(rng() % 20);
      for (int j = 0; j < len; ++j) key += static_cast<char>("ab\0\xff"[rng() % 4]);
      Rank rank = is_sparse ? static_cast<Rank>(rng() % 4000000000u) : static_cast<Rank>(i);
      storage.push_back(key);
      entries.push_back({storage.back(), rank});
      oracle.ranks[key] = rank;  // a repeated key takes the later rank
    }
    RankMap map = RankMap::build(entries);
    for (const auto& [key, rank] : oracle.ranks) by_rank[rank] = key;
    ASSERT_EQ(map.size(), oracle.ranks.size());
    for (const auto& [key, rank] : oracle.ranks) {
      ASSERT_EQ(map.rank_of(key), rank) << "length " << key.size();
      for (std::size_t k = 0; k < key.size(); ++k) {
        std::string near = key;
        // 'c' never occurs in a generated key, so each near key is absent, and both maps must
        // report the same miss.
        near[k] = 'c';
        ASSERT_EQ(map.rank_of(near), oracle.rank_of(near));
      }
      std::string longer = key + "a";
      // A key with "a" appended may or may not be in the vocabulary, so the oracle decides.
      ASSERT_EQ(map.rank_of(longer), oracle.rank_of(longer));
    }
    // Sparse rounds can give two keys the same rank, and then decoding by rank has no single
    // answer.
    if (map.distinct_rank_count() == map.size()) {
      for (const auto& [rank, key] : by_rank) ASSERT_EQ(map.token_bytes(rank), key);
    }
  }
}

TEST(RankMapTest, O200kVocabularyRoundTrips) {
  auto start = std::chrono::steady_clock::now();
  std::optional<RankMap> map = testing::load_o200k();
  // The test is skipped, not failed, when the rank file is missing.
  if (!map) GTEST_SKIP() << "no o200k rank file at " << testing::o200k_path();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("o200k: parsed and built %zu tokens in %.1f ms, tables %.1f MB\n", map->size(),
              seconds * 1e3, map->memory_bytes() / 1e6);
  // There are 199998 distinct ranks and the largest is 199997, so the ranks are exactly 0 through
  // 199997 with no gap.
  EXPECT_EQ(map->size(), 199998u);
  EXPECT_EQ(map->distinct_rank_count(), map->size());
  EXPECT_EQ(map->max_rank(), 199997u);
  // Each entry must round-trip in both directions: bytes to rank and rank to bytes.
  for (std::size_t i = 0; i < map->size(); ++i) {
    TokenEntry entry = map->entry(i);
    ASSERT_EQ(map->rank_of(entry.bytes), entry.rank);
    ASSERT_EQ(map->token_bytes(entry.rank), entry.bytes);
  }
  EXPECT_EQ(map->rank_of(" hello"), 40617u);
}

}  // namespace
}  // namespace ossel::bpe
