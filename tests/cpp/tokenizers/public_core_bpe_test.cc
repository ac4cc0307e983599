// Tests of PublicCoreBPEEncoder and the o200k chat tokenizer (the latter skips when the o200k
// vocabulary file is absent).
#include "ossel/tokenizers/public_core_bpe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ossel/base/panic.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/tokenizers/rank_text.h"
#include "test_vocab.h"

namespace ossel {
namespace {

// Builds the tokenizer once per process through a function-local static set by an immediately
// called lambda. It returns null when the vocabulary file is absent, and also when the build
// fails; in that case only the test that first calls it records the failure, and every later test
// simply skips.
const PublicCoreBPEEncoder* o200k_chat() {
  static const std::shared_ptr<const PublicCoreBPEEncoder> tokenizer =
      []() -> std::shared_ptr<const PublicCoreBPEEncoder> {
    auto text = testing::read_vocab("o200k_base.tiktoken");
    if (!text) return nullptr;
    auto built = build_o200k_base_chat_tokenizer(*text);
    if (!built) {
      ADD_FAILURE() << built.error().to_string();
      return nullptr;
    }
    return std::make_shared<const PublicCoreBPEEncoder>(std::move(*built));
  }();
  return tokenizer.get();
}

// GTEST_SKIP returns from the enclosing function, so this must stand as a statement at the top of
// a TEST body, before anything that uses `t`.
#define REQUIRE_O200K(t)                        \
  const PublicCoreBPEEncoder* t = o200k_chat(); \
  if (t == nullptr) GTEST_SKIP() << "o200k_base.tiktoken is not in the vocabulary folder"

TEST(O200kChat, SpecialNamesAndIds) {
  REQUIRE_O200K(t);
  struct Case {
    std::string_view name;
    std::optional<Rank> id;
  };
  // Names are given without the angle-bracket spelling. An unused_N name takes its number with
  // leading zeros or a plus sign, but resolves only when id N has that very name: 200000 already
  // has the name message_user and 200057 has content_invoke_tool_text, while 199999 and 200058 lie
  // outside the unused range.
  const std::vector<Case> cases = {
      {"endoftext", 199999},
      {"unused", 199998},
      {"message_user", 200000},
      {"begin_of_text", 200028},
      {"unused_200007", 200007},
      {"unused_0200007", 200007},
      {"unused_+200009", 200009},
      {"unused_200057", std::nullopt},
      {"unused_200000", std::nullopt},  // 200000 is message_user
      {"unused_200058", std::nullopt},
      {"unused_199999", std::nullopt},
      {"<|endoftext|>", std::nullopt},
      {"unused_", std::nullopt},
      {"unused_99999999999", std::nullopt},
      {"", std::nullopt},
  };
  // Known names must also be reported as special ids. Unknown names fail with a message that
  // repeats the name exactly as it was asked for, including the empty name.
  for (const Case& c : cases) {
    auto id = t->encode_special(c.name);
    if (c.id) {
      EXPECT_EQ(id, *c.id) << c.name;
      EXPECT_TRUE(t->is_special_token(*id)) << c.name;
    } else {
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_EQ(id.error().to_string(), "Special token not found: " + std::string(c.name));
    }
  }
  EXPECT_EQ(t->decode_special(200007), "unused_200007");
  EXPECT_EQ(t->decode_special(200057), "content_invoke_tool_text");
  EXPECT_EQ(t->decode_special(200058), std::nullopt);
  EXPECT_EQ(t->decode_special(1000), std::nullopt);
  EXPECT_FALSE(t->is_special_token(1000));
  EXPECT_EQ(t->special_spelling(200028), "<|begin_of_text|>");
  EXPECT_EQ(t->special_spelling(1000), std::nullopt);
  EXPECT_EQ(t->eos_token(), "endoftext");
  EXPECT_EQ(t->bos_token(), "begin_of_text");
  EXPECT_TRUE(t->encodes_verbatim());

  // The list is ordered by id: 199998 (unused), 199999 (endoftext), then 200000 up to 200057,
  // which gives 200057 − 199998 + 1 = 60 names. The loop checks that every name round-trips
  // through its id.
  const std::vector<std::string> names = t->special_tokens();
  ASSERT_EQ(names.size(), 60u);
  EXPECT_EQ(names[0], "unused");
  EXPECT_EQ(names[1], "endoftext");
  EXPECT_EQ(names[2], "message_user");
  EXPECT_EQ(names[59], "content_invoke_tool_text");
  for (const std::string& name : names) {
    auto id = t->encode_special(name);
    ASSERT_TRUE(id.has_value()) << name;
    EXPECT_EQ(t->decode_special(*id), name);
  }
}

TEST(O200kChat, DecodingAndByteLengths) {
  REQUIRE_O200K(t);
  const Rank user[] = {200000};
  EXPECT_EQ(t->decode(user), "<|message_user|>");
  // Ids past the ordinary table take their length from the special spelling: "<|message_user|>" is
  // 2 + 12 + 2 = 16 bytes. An id with no token at all has length 0.
  EXPECT_EQ(t->token_byte_len(200000), 16u);  // above the ordinary table: decoded
  EXPECT_EQ(t->token_byte_len(300000), 0u);
  EXPECT_EQ(t->decode_bytes({}), "");

  auto ids = t->encode_ordinary("Hello world");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<Rank>{13225, 2375}));
  EXPECT_EQ(t->token_byte_len(2375), 6u);  // " world"

  // A character cut in half: strict decoding refuses it, lossy decoding replaces it.
  const std::string lone_lead("\xE4", 1);
  // Finds, among the one-byte tokens, the id whose bytes are the lone 0xE4 lead byte, instead of
  // assuming where that byte sits in the ranks.
  std::optional<Rank> lead_id;
  for (Rank id = 0; id < 256 && !lead_id; ++id) {
    const Rank one[] = {id};
    if (t->decode_bytes(one) == lone_lead) lead_id = id;
  }
  ASSERT_TRUE(lead_id.has_value());
  // Decoding a single token is strict, the same as decode_strict, while decode replaces the broken
  // character with U+FFFD (EF BF BD).
  EXPECT_EQ(t->decode_token(*lead_id), std::unexpected(TokenizerError::invalid_utf8()));
  const Rank lone[] = {*lead_id};
  EXPECT_EQ(t->decode(lone), "\xEF\xBF\xBD");
  EXPECT_EQ(t->decode_strict(lone), std::unexpected(TokenizerError::invalid_utf8()));

  // An unknown id anywhere in the input fails the whole decode, and the inner status is nested
  // into the message.
  const Rank bad[] = {13225, 999999};
  EXPECT_EQ(t->decode(bad).error().to_string(),
            "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 999999");
  // Special spellings in text are ordinary text for this tokenizer.
  EXPECT_EQ(t->encode_with_special_tokens("<|endoftext|>"), t->encode_ordinary("<|endoftext|>"));
  EXPECT_GT(t->encode_ordinary("<|endoftext|>")->size(), 1u);
}

TEST(O200kChat, RoundTripsCorpusFiles) {
  REQUIRE_O200K(t);
  // Corpus files that cannot be read are skipped. Summing token_byte_len over the ids must give
  // the text's size, so the byte-count cache agrees with what strict decoding returns.
  for (const char* name : {"en.txt", "zh.txt", "worst.txt", "code_py.txt"}) {
    auto text = read_file(std::string(OSSEL_CORPUS_DIR) + "/" + name);
    if (!text) continue;
    auto ids = t->encode_ordinary(*text);
    ASSERT_TRUE(ids.has_value()) << name;
    EXPECT_EQ(t->decode_strict(*ids), *text) << name;
    std::size_t byte_len = 0;
    for (Rank id : *ids) byte_len += t->token_byte_len(id);
    EXPECT_EQ(byte_len, text->size()) << name;
  }
}

TEST(O200kChat, BuildFailuresAreValues) {
  auto bad = build_o200k_base_chat_tokenizer("YQ== 0\nYg==\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string().substr(0, 48),
            "INVALID_ARGUMENT: BPE vocab line 1 missing rank");
}

// Builds a core engine from a tiny rank text with the given specials and the o200k split pattern.
// Parse and build failures are only recorded, not fatal, so each case still reaches its own
// checks.
std::shared_ptr<const bpe::CoreBPE> small_core(const std::string& rank_text,
                                               bpe::SpecialTokensEncoder specials) {
  auto ranks = parse_rank_text(rank_text);
  EXPECT_TRUE(ranks.has_value());
  auto core = bpe::CoreBPE::create(std::move(*ranks), std::move(specials), bpe::kO200kSplitPattern);
  EXPECT_TRUE(core.has_value());
  return std::make_shared<const bpe::CoreBPE>(std::move(*core));
}

// Creating the encoder panics at the first id with no token below the largest rank. With ranks 0
// and 4000000000, it stops at 1 rather than allocating for four billion entries.
TEST(PublicCoreBPEEncoder, GapInRanksStopsTheBuild) {
  struct Case {
    std::string rank_text;
    Rank first_gap;
  };
  const std::vector<Case> cases = {
      {"YQ== 0\nYg== 1\nYw== 3\n", 2},  // ranks 0, 1 and 3
      // A sparse vocabulary stops at its first gap without sizing a table for its largest rank.
      {"YQ== 0\nYg== 4000000000\n", 1},
  };
  for (const Case& c : cases) {
    auto core = small_core(c.rank_text, {});
    try {
      // Reaching the next line means create returned normally, with no panic thrown.
      PublicCoreBPEEncoder::create(core);
      ADD_FAILURE() << "expected a panic for " << c.rank_text;
    } catch (const Panic& panic) {
      const std::string message = panic.what();
      EXPECT_EQ(message.rfind(
                    "failed to decode token during byte count cache initialization: Status {", 0),
                0u)
          << message;
      EXPECT_NE(message.find("Invalid token for decoding: " + std::to_string(c.first_gap)),
                std::string::npos)
          << message;
    }
  }
}

// The cache covers ids 0 to 2, so it has 3 entries. The special id 1 fills the gap with the 5
// bytes of "<|x|>", and the debug text lists that spelling along with the cache's size.
TEST(PublicCoreBPEEncoder, SpecialIdInsideTheOrdinaryRangeCountsItsSpelling) {
  // Id 1 is only special; it fills the gap with the length of its spelling.
  auto core = small_core("YQ== 0\nYw== 2\n", {{"<|x|>", 1}});
  PublicCoreBPEEncoder t = PublicCoreBPEEncoder::create(core);
  EXPECT_EQ(t.token_byte_len(0), 1u);
  EXPECT_EQ(t.token_byte_len(1), 5u);
  EXPECT_EQ(t.special_spelling(1), "<|x|>");
  std::string debug;
  t.fmt(debug);
  EXPECT_EQ(debug.rfind("PublicCoreBPEEncoder { encoder: O200KFastParser(", 0), 0u) << debug;
  EXPECT_NE(debug.find("spelling_by_id: {1: \"<|x|>\"}, byte_count_cache: [<3 entries>] }"),
            std::string::npos)
      << debug;
}

}  // namespace
}  // namespace ossel
