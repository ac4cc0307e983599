// Tests of the tables image: tables loaded from an image equal the computed ones, slot for slot,
// and a damaged image loads as nothing, never as tables that could read out of bounds.
#include "ossel/bpe/table_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bpe_test_vocab.h"
#include "ossel/bpe/backtracking.h"
#include "ossel/bpe/core_bpe.h"

namespace ossel::bpe {
namespace {

std::string image_of(const VocabTables& tables) {
  TableImageWriter out;
  tables.save(out);
  return out.bytes();
}

std::optional<VocabTables> load_image(std::string_view image) {
  TableImageReader in(image);
  return VocabTables::load(in);
}

VocabTables computed(RankMap ranks, bool with_backtrack = true) {
  VocabTables tables{std::move(ranks), std::nullopt};
  if (with_backtrack) tables.backtrack = BacktrackBpe::build(tables.ranks);
  return tables;
}

void expect_same(const VocabTables& loaded, const VocabTables& original) {
  EXPECT_TRUE(loaded.ranks == original.ranks);
  ASSERT_EQ(loaded.backtrack.has_value(), original.backtrack.has_value());
  if (original.backtrack) {
    EXPECT_TRUE(*loaded.backtrack == *original.backtrack);
  }
}

// Vocabularies covering what the image carries: trained ones with shuffled ranks (unreachable
// and out-of-order tokens, so the refusal matcher is rebuilt), rank gaps (ranks kept per id),
// a repeated spelling, a trie node with more than four children, tokens longer than 8 bytes
// (the hash table's long keys), and no backtracking encoder at all.
TEST(TableImageTest, LoadedTablesEqualComputedOnes) {
  std::vector<std::pair<std::string, VocabTables>> cases;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> tokens = testing::train_vocab(rng, 2 + static_cast<int>(seed % 3), 150);
    for (std::size_t k = 0; k < 6; ++k) {
      std::swap(tokens[256 + rng() % (tokens.size() - 256)],
                tokens[256 + rng() % (tokens.size() - 256)]);
    }
    cases.emplace_back("trained " + std::to_string(seed), computed(testing::rank_map_of(tokens)));
  }
  std::vector<TokenEntry> gaps;
  std::vector<std::string> bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(std::string(1, static_cast<char>(b)));
  for (std::string extra : {"ab", "abcdefghijkl", "abcdefghijklmnop", "xa", "xb", "xc", "xd",
                            "xe", "xf", "ab"}) {
    bytes.push_back(extra);
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    gaps.push_back({bytes[i], static_cast<Rank>(i * 3 + 7)});
  }
  cases.emplace_back("gaps", computed(RankMap::build(gaps)));
  cases.emplace_back("map only", computed(RankMap::build(gaps), false));
  cases.emplace_back("empty", computed(RankMap::build({}), false));

  for (const auto& [name, tables] : cases) {
    SCOPED_TRACE(name);
    auto loaded = load_image(image_of(tables));
    ASSERT_TRUE(loaded);
    expect_same(*loaded, tables);
  }
}

TEST(TableImageTest, O200kTablesRoundTrip) {
  auto ranks = testing::load_o200k();
  if (!ranks) GTEST_SKIP() << "no o200k rank file at " << testing::o200k_path();
  VocabTables tables = computed(std::move(*ranks));
  auto loaded = load_image(image_of(tables));
  ASSERT_TRUE(loaded);
  expect_same(*loaded, tables);
  std::vector<Rank> ids;
  ASSERT_TRUE(loaded->backtrack->encode(" unbelievably", ids));
  std::vector<Rank> expected;
  ASSERT_TRUE(tables.backtrack->encode(" unbelievably", expected));
  EXPECT_EQ(ids, expected);
}

// Every cut of an image, and images whose words were overwritten one at a time with values
// that name nothing (a huge count, a token id past the end, an order that is not sorted), load
// as nothing. Run under the sanitizers this also shows that no read leaves the image.
TEST(TableImageTest, DamagedImagesLoadAsNothing) {
  std::mt19937 rng(7);
  std::vector<std::string> tokens = testing::train_vocab(rng, 3, 40);
  const std::string image = image_of(computed(testing::rank_map_of(tokens)));
  ASSERT_TRUE(load_image(image));
  for (std::size_t cut = 0; cut < image.size(); ++cut) {
    ASSERT_FALSE(load_image(std::string_view(image).substr(0, cut))) << "cut at " << cut;
  }
  EXPECT_FALSE(load_image(image + std::string(8, '\0')));

  std::size_t refused = 0;
  for (std::size_t at = 0; at + 4 <= image.size(); at += 4) {
    for (std::uint32_t value : {0xFFFFFFF0u, static_cast<std::uint32_t>(tokens.size())}) {
      std::string damaged = image;
      std::memcpy(damaged.data() + at, &value, sizeof value);
      if (damaged == image) continue;
      // A changed byte of token text or a rank can still make a consistent image; what must
      // hold is that a loaded one is whole, so check it can encode.
      auto loaded = load_image(damaged);
      if (!loaded) {
        ++refused;
        continue;
      }
      if (loaded->backtrack) {
        std::vector<Rank> ids;
        (void)loaded->backtrack->encode("abcabcabcaabbcc", ids);
      }
    }
  }
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace ossel::bpe
