// Tests of the tables computed when the library was built: each shipped vocabulary's prebuilt
// tables equal the ones computed from its rank text now, and they are taken only for exactly
// the bytes they were computed from.
#include "ossel/tokenizers/prebuilt_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "ossel/tokenizers/gzip.h"
#include "ossel/tokenizers/rank_text.h"
#include "test_vocab.h"

namespace ossel {
namespace {

struct Shipped {
  const char* file_name;
  bool with_backtrack;
};

constexpr Shipped kShipped[] = {
    {"qwen3.tiktoken", true},       {"qwen35.tiktoken.gz", true},  {"glm.tiktoken", true},
    {"nemotron3.tiktoken", true},   {"kimi.tiktoken.gz", true},    {"deepseek.tiktoken.gz", false},
    {"o200k_base.tiktoken", true},
};

TEST(PrebuiltTables, EqualTheTablesComputedFromTheRankText) {
  for (const Shipped& shipped : kShipped) {
    const std::string name = shipped.file_name;
    SCOPED_TRACE(name);
    auto source = testing::read_vocab(name);
    if (!source) {
      EXPECT_FALSE(prebuilt_vocab_tables(""));
      continue;
    }
    auto prebuilt = prebuilt_vocab_tables(*source);
    ASSERT_TRUE(prebuilt);

    std::string text = *source;
    if (name.ends_with(".gz")) {
      auto inflated = gunzip(*source);
      ASSERT_TRUE(inflated);
      text = std::move(*inflated);
    }
    auto ranks = parse_rank_text(text);
    ASSERT_TRUE(ranks);
    EXPECT_TRUE(prebuilt->ranks == *ranks);
    ASSERT_EQ(prebuilt->backtrack.has_value(), shipped.with_backtrack);
    if (shipped.with_backtrack) {
      EXPECT_TRUE(*prebuilt->backtrack == bpe::BacktrackBpe::build(*ranks));
    }
  }
}

// A rank text of the same length with one rank changed is parsed, not served the shipped
// tables; so is any other text.
TEST(PrebuiltTables, OnlyForTheExactBytes) {
  auto source = testing::read_vocab("qwen3.tiktoken");
  if (!source) GTEST_SKIP() << "qwen3.tiktoken is not in the vocabulary folder";
  ASSERT_TRUE(source->ends_with("151642\n"));
  std::string changed = *source;
  changed[changed.size() - 2] = '9';  // the last rank becomes 151649, past a gap
  EXPECT_FALSE(prebuilt_vocab_tables(changed));
  auto tables = vocab_tables_from_rank_text(changed);
  ASSERT_TRUE(tables);
  EXPECT_FALSE(tables->backtrack);
  EXPECT_EQ(tables->ranks.max_rank(), 151649u);

  auto small = vocab_tables_from_rank_text("YQ== 0\nYg== 1\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->ranks.size(), 2u);
  EXPECT_FALSE(vocab_tables_from_rank_text("YQ== x\n"));
}

}  // namespace
}  // namespace ossel
