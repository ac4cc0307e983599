// Tests of the table-driven families (Harmony, Qwen3, Qwen3.5, GLM, Nemotron 3) on their shipped
// vocabularies: special-token tables and lookups, normalisation, digit splitting, special
// spellings in text, and loading failures. Families whose vocabulary is not embedded skip.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "family_test_util.h"
#include "ossel/tokenizers/cells.h"
#include "ossel/tokenizers/harmony.h"
#include "ossel/tokenizers/rank_text.h"

namespace ossel {
namespace {

using testing::encode;

using testing::concat_ids;

// Built lazily once and kept for the whole run by the static shared pointer. It is null if the
// vocabulary file cannot be read, which makes the tests skip. A build that fails on a file that
// was read also yields null, after recording a failure.
const HarmonyTokenizer* harmony() {
  static const std::shared_ptr<const HarmonyTokenizer> tokenizer =
      []() -> std::shared_ptr<const HarmonyTokenizer> {
    auto text = read_file(std::string(OSSEL_VOCAB_DIR) + "/o200k_base.tiktoken");
    if (!text) return nullptr;
    auto built = build_harmony_tokenizer(*text);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::make_shared<const HarmonyTokenizer>(std::move(*built)) : nullptr;
  }();
  return tokenizer.get();
}

// Both "start" and "<|start|>" resolve to 200006, and 199997 is not special, so decode_special
// answers nullopt. encodes_verbatim being true means this family applies no NFC.
TEST(Harmony, SpecialTokens) {
  const HarmonyTokenizer* tokenizer = harmony();
  if (tokenizer == nullptr) GTEST_SKIP() << "o200k_base.tiktoken is not in the vocabulary folder";
  EXPECT_EQ(tokenizer->encode_special("start"), 200006u);
  EXPECT_EQ(tokenizer->encode_special("<|start|>"), 200006u);
  EXPECT_EQ(tokenizer->special_spelling(200012), "<|call|>");
  EXPECT_EQ(tokenizer->decode_special(200018), "endofprompt");
  EXPECT_EQ(tokenizer->decode_special(199997), std::nullopt);
  EXPECT_EQ(tokenizer->eos_token(), "endoftext");
  EXPECT_EQ(tokenizer->bos_token(), "startoftext");
  EXPECT_EQ(tokenizer->special_tokens().size(), 21u);
  EXPECT_TRUE(tokenizer->encodes_verbatim());
  // The engine's own special search finds spellings anywhere in the text.
  EXPECT_EQ(
      tokenizer->encode_with_special_tokens("<|start|>user<|message|>hi<|end|>"),
      concat_ids(
          {{200006}, encode(*tokenizer, "user"), {200008}, encode(*tokenizer, "hi"), {200007}}));
  EXPECT_EQ(tokenizer->decode(std::vector<Rank>{200006}), "<|start|>");
  std::string debug = debug_string(*tokenizer);
  EXPECT_TRUE(debug.starts_with("HarmonyTokenizer { inner: FixedCoreBPEEncoder { ")) << debug;
}

// The second line's rank "x" is not a number. The integer parser's message becomes the error, with
// one context giving the line counted from zero.
TEST(Harmony, RankTextFailuresNameTheFamily) {
  auto built = build_harmony_tokenizer("YQ== 0\nYg== x\n");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "invalid digit found in string");
  ASSERT_EQ(built.error().contexts().size(), 1u);
  EXPECT_EQ(built.error().contexts()[0].message, "invalid rank in BPE vocab line 1");
}

// The byte length 10 is the length of the spelling "<|im_end|>". encodes_verbatim being false
// means text is normalised before encoding.
TEST(Qwen3, SpecialTokens) {
  OSSEL_ASSIGN_OR_SKIP_ABSENT(tokenizer, shared_qwen3_tokenizer());
  const Qwen3Tokenizer& qwen = **tokenizer;
  EXPECT_EQ(qwen.encode_special("im_end"), 151645u);
  EXPECT_EQ(qwen.encode_special("<|im_end|>"), 151645u);
  EXPECT_EQ(qwen.decode_special(151668), "</think>");
  EXPECT_EQ(qwen.decode_special(151669), std::nullopt);
  EXPECT_EQ(qwen.special_spelling(151644), "<|im_start|>");
  EXPECT_EQ(qwen.bos_token(), "");
  EXPECT_EQ(qwen.eos_token(), "im_end");
  EXPECT_EQ(qwen.special_tokens().size(), 26u);
  EXPECT_EQ(qwen.token_byte_len(151645), 10u);
  EXPECT_FALSE(qwen.encodes_verbatim());
  EXPECT_EQ(qwen.encode_with_special_tokens("<|im_end|>"), std::vector<Rank>{151645});
  EXPECT_TRUE(debug_string(qwen).starts_with("Qwen3Tokenizer { inner: "));
}

// Keeping 151640 lines against the 151643 expected trips the rank-count check, which reports with
// no context entries.
TEST(Qwen3, TruncatedRankTextReportsTheCount) {
  auto text = read_file(std::string(OSSEL_VOCAB_DIR) + "/qwen3.tiktoken");
  if (!text) GTEST_SKIP() << "qwen3.tiktoken is not in the vocabulary folder";
  auto built = build_qwen3_encoder_from(testing::first_lines(*text, 151'640));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().canonical(), StatusCanonical::kInvalidArgument);
  EXPECT_EQ(built.error().message(), "Qwen3 ranks contain 151640 entries, expected 151643");
  EXPECT_TRUE(built.error().contexts().empty());
}

TEST(Qwen35, SpecialTokens) {
  OSSEL_ASSIGN_OR_SKIP_ABSENT(tokenizer, shared_qwen35_tokenizer());
  const Qwen35Tokenizer& qwen = **tokenizer;
  EXPECT_EQ(qwen.encode_special("im_end"), 248046u);
  EXPECT_EQ(qwen.decode_special(248076), "audio_pad");
  EXPECT_EQ(qwen.special_tokens().size(), 33u);
  EXPECT_EQ(qwen.encode_with_special_tokens("<tts_pad>"), std::vector<Rank>{248072});
}

// "/nothink" has no "<|…|>" wrapper, so its bare name is the spelling itself. "[gMASK]<sop>"
// checks that two specials can sit back to back.
TEST(Glm, SpecialTokens) {
  OSSEL_ASSIGN_OR_SKIP_ABSENT(tokenizer, shared_glm_tokenizer());
  const GlmTokenizer& glm = **tokenizer;
  EXPECT_EQ(glm.encode_special("endoftext"), 154820u);
  EXPECT_EQ(glm.special_spelling(154851), "/nothink");
  EXPECT_EQ(glm.decode_special(154851), "/nothink");
  EXPECT_EQ(glm.bos_token(), "");
  EXPECT_EQ(glm.special_tokens().size(), 36u);
  EXPECT_EQ(glm.encode_with_special_tokens("[gMASK]<sop>"), (std::vector<Rank>{154822, 154824}));
}

// This family's specials are ids 0 to 999, and slots without a name are called "<SPECIAL_n>". The
// byte length 12 is the length of "<SPECIAL_18>". special_spelling is nullopt for id 11, so
// spellings are not exposed here.
TEST(Nemotron3, SpecialTokens) {
  OSSEL_ASSIGN_OR_SKIP_ABSENT(tokenizer, shared_nemotron3_tokenizer());
  const Nemotron3Tokenizer& nemotron = **tokenizer;
  EXPECT_EQ(nemotron.encode_special("im_end"), 11u);
  EXPECT_EQ(nemotron.encode_special("<s>"), 1u);
  EXPECT_EQ(nemotron.decode_special(500), "<SPECIAL_500>");
  EXPECT_EQ(nemotron.decode_special(1000), std::nullopt);
  EXPECT_EQ(nemotron.special_spelling(11), std::nullopt);
  EXPECT_EQ(nemotron.bos_token(), "<s>");
  const std::vector<std::string> names = nemotron.special_tokens();
  ASSERT_EQ(names.size(), 1000u);
  EXPECT_EQ(names[11], "im_end");
  EXPECT_EQ(names[18], "<SPECIAL_18>");
  EXPECT_EQ(names[999], "<SPECIAL_999>");
  // Special ids are also ordinary ranks holding the spelling's bytes.
  EXPECT_EQ(nemotron.decode(std::vector<Rank>{11}), "<|im_end|>");
  EXPECT_EQ(nemotron.token_byte_len(18), 12u);
  // No special scanner: spellings in text are ordinary text.
  auto with_special = nemotron.encode_with_special_tokens("<|im_end|>");
  ASSERT_TRUE(with_special);
  EXPECT_EQ(*with_special, encode(nemotron, "<|im_end|>"));
  EXPECT_GT(with_special->size(), 1u);
}

// ---- Behaviour that differs between families, one row per family.

struct FamilyRow {
  const char* name;
  std::shared_ptr<const ChatTokenizer> tokenizer;  // null when the vocabulary is absent
  bool is_nfc;
  std::size_t digits_per_piece;
};

// The lambda turns a loader result into a pointer. A vocabulary absent from the build quietly
// gives null, and any other error fails the test.
std::vector<FamilyRow> family_rows() {
  auto shared = [](auto result) -> std::shared_ptr<const ChatTokenizer> {
    if (!result) {
      EXPECT_TRUE(testing::is_absent_from_build(result.error())) << result.error().to_string();
      return nullptr;
    }
    return *result;
  };
  std::vector<FamilyRow> rows = {
      {"Qwen3", shared(shared_qwen3_tokenizer()), true, 1},
      {"Qwen3.5", shared(shared_qwen35_tokenizer()), true, 1},
      {"GLM", shared(shared_glm_tokenizer()), false, 3},
      {"Nemotron 3", shared(shared_nemotron3_tokenizer()), false, 1},
  };
  // The aliasing constructor with an empty owner points at the Harmony tokenizer without owning
  // it. The static pointer inside harmony() keeps it alive for the run.
  if (const HarmonyTokenizer* h = harmony()) {
    rows.push_back(
        {"Harmony", std::shared_ptr<const ChatTokenizer>(std::shared_ptr<void>(), h), false, 3});
  }
  return rows;
}

// Encoding "1234" three digits at a time gives "123" then "4", while one digit at a time gives
// four pieces. For a verbatim family the two spellings of "café" must encode differently.
TEST(FixedFamilies, Normalization__digitRuns) {
  for (const FamilyRow& row : family_rows()) {
    SCOPED_TRACE(row.name);
    if (!row.tokenizer) continue;
    const ChatTokenizer& tokenizer = *row.tokenizer;
    const std::vector<Rank> decomposed = encode(tokenizer, "caf\x65\xCC\x81 au lait");
    const std::vector<Rank> precomposed = encode(tokenizer, "caf\xC3\xA9 au lait");
    EXPECT_EQ(decomposed == precomposed, row.is_nfc);
    EXPECT_EQ(tokenizer.encodes_verbatim(), !row.is_nfc);
    // NFC is applied before encoding: decoding gives the composed text back.
    EXPECT_EQ(tokenizer.decode(decomposed),
              row.is_nfc ? "caf\xC3\xA9 au lait" : "caf\x65\xCC\x81 au lait");

    const std::vector<Rank> digits = encode(tokenizer, "1234");
    const std::vector<Rank> expected =
        row.digits_per_piece == 1 ? concat_ids({encode(tokenizer, "1"), encode(tokenizer, "2"),
                                                encode(tokenizer, "3"), encode(tokenizer, "4")})
                                  : concat_ids({encode(tokenizer, "123"), encode(tokenizer, "4")});
    EXPECT_EQ(digits, expected);
  }
}

// Every family decodes what it encodes, on text that exercises every alternative of the split
// patterns.
TEST(FixedFamilies, RoundTrip) {
  // The text is already in NFC, so normalising families must also give it back byte for byte.
  const std::string text =
      "It's  a TEST of CamelCase words, don't you think?\r\n\n  1234567 + 89 = x/y //\n"
      "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5"
      "\xD1\x82 \xF0\x9F\x98\x80\xF0\x9F\x98\x80 \t tail   ";
  for (const FamilyRow& row : family_rows()) {
    SCOPED_TRACE(row.name);
    if (!row.tokenizer) continue;
    auto ids = row.tokenizer->encode_ordinary(text);
    ASSERT_TRUE(ids) << ids.error().to_string();
    EXPECT_EQ(row.tokenizer->decode_strict(*ids), text);
    // The token byte lengths must add up to the input's size, so no byte is dropped or repeated.
    std::size_t byte_len = 0;
    for (Rank id : *ids) byte_len += row.tokenizer->token_byte_len(id);
    EXPECT_EQ(byte_len, text.size());
  }
}

}  // namespace
}  // namespace ossel
