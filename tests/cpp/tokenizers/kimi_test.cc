// Tests of the Kimi tokenizer: the special block per variant, lookups by spelling and bare name,
// the Han-aware split pattern, and loading failures on damaged inputs.
#include "ossel/tokenizers/kimi.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "family_test_util.h"
#include "ossel/tokenizers/cells.h"
#include "ossel/tokenizers/gzip.h"

namespace ossel {
namespace {

using testing::encode;

using testing::concat_ids;

// Maps each variant to its shared loader. It aborts on error because it returns a reference and
// has nothing it could refer to.
const KimiTokenizer& kimi(KimiTokenizerVariant variant) {
  auto tokenizer = variant == KimiTokenizerVariant::kK2Base ? shared_kimi_k2_base_tokenizer()
                   : variant == KimiTokenizerVariant::kK2Thinking
                       ? shared_kimi_k2_thinking_tokenizer()
                       : shared_kimi_k25_tokenizer();
  if (!tokenizer) {
    ADD_FAILURE() << tokenizer.error().to_string();
    std::abort();
  }
  return **tokenizer;  // the cell keeps it alive
}

// Every test needs the embedded Kimi files; without them (a build from a folder lacking them)
// the tests skip.
class Kimi : public ::testing::Test {
 protected:
  // Only the base variant is probed. An absent vocabulary skips the test, and any other load error
  // fails it.
  void SetUp() override {
    auto tokenizer = shared_kimi_k2_base_tokenizer();
    if (!tokenizer && testing::is_absent_from_build(tokenizer.error())) {
      GTEST_SKIP() << tokenizer.error().message();
    }
    ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  }
};

constexpr KimiTokenizerVariant kVariants[] = {
    KimiTokenizerVariant::kK2Base, KimiTokenizerVariant::kK2Thinking, KimiTokenizerVariant::kK25};

// The 256 specials take ids 163584 to 163839, starting with "[BOS]", and "reserved_token_n" sits
// at 163584 + n (5 gives 163589, 253 gives 163837). Id 163583 is ordinary. Id 163840 lies past
// every special, so its byte length is 0. "BOS" fails because "[BOS]" has no "<|…|>" wrapper to
// strip.
TEST_F(Kimi, LookupsShared_ByEveryVariant) {
  for (KimiTokenizerVariant variant : kVariants) {
    SCOPED_TRACE(static_cast<int>(variant));
    const KimiTokenizer& tokenizer = kimi(variant);
    EXPECT_EQ(tokenizer.encode_special("im_end"), 163586u);
    EXPECT_EQ(tokenizer.encode_special("<|im_end|>"), 163586u);
    EXPECT_EQ(tokenizer.encode_special("[BOS]"), 163584u);
    EXPECT_EQ(tokenizer.encode_special("reserved_token_5"), 163589u);
    EXPECT_EQ(tokenizer.encode_special("<|reserved_token_5|>"), 163589u);
    EXPECT_EQ(tokenizer.encode_special("BOS").error().to_string(), "Special token not found: BOS");
    EXPECT_EQ(tokenizer.decode_special(163583), std::nullopt);
    EXPECT_TRUE(tokenizer.is_special_token(163839));
    EXPECT_FALSE(tokenizer.is_special_token(163840));
    EXPECT_EQ(tokenizer.special_spelling(163838), "[UNK]");
    EXPECT_EQ(tokenizer.eos_token(), "[EOS]");
    EXPECT_EQ(tokenizer.bos_token(), "[BOS]");
    EXPECT_EQ(tokenizer.token_byte_len(163586), 10u);
    EXPECT_EQ(tokenizer.token_byte_len(163840), 0u);
    EXPECT_EQ(tokenizer.decode_special(163837), "reserved_token_253");

    const std::vector<std::string> names = tokenizer.special_tokens();
    EXPECT_EQ(names.size(), 256u);
    // Turning the names into a set checks that all 256 bare names are distinct.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 256u);

    EXPECT_EQ(tokenizer.encode_with_special_tokens("<|im_end|>"), std::vector<Rank>{163586});
    // Ordinary encoding of a spelling must use only ordinary ranks, all below 163584.
    for (Rank id : encode(tokenizer, "<|im_end|>")) EXPECT_LT(id, 163584u);
  }
}

// variant, id, bare name, full spelling
struct VariantNameCase {
  KimiTokenizerVariant variant;
  Rank id;
  const char* bare_name;
  const char* spelling;
};

// The same id can change meaning between variants: 163606 is a reserved slot in the base variant
// but "<think>" in the other two. Every row also checks that both lookup forms lead back to the
// id.
TEST_F(Kimi, Variant__id__bareName__spelling) {
  const VariantNameCase cases[] = {
      {KimiTokenizerVariant::kK2Base, 163606, "reserved_token_22", "<|reserved_token_22|>"},
      {KimiTokenizerVariant::kK2Thinking, 163606, "<think>", "<think>"},
      {KimiTokenizerVariant::kK25, 163606, "<think>", "<think>"},
      {KimiTokenizerVariant::kK25, 163605, "media_pad", "<|media_pad|>"},
      {KimiTokenizerVariant::kK2Base, 163605, "reserved_token_21", "<|reserved_token_21|>"},
      {KimiTokenizerVariant::kK2Thinking, 163602, "reserved_token_18", "<|reserved_token_18|>"},
      {KimiTokenizerVariant::kK25, 163602, "media_begin", "<|media_begin|>"},
      {KimiTokenizerVariant::kK2Thinking, 163607, "</think>", "</think>"},
  };
  for (const VariantNameCase& c : cases) {
    SCOPED_TRACE(c.spelling);
    const KimiTokenizer& tokenizer = kimi(c.variant);
    EXPECT_EQ(tokenizer.decode_special(c.id), c.bare_name);
    EXPECT_EQ(tokenizer.special_spelling(c.id), c.spelling);
    EXPECT_EQ(tokenizer.encode_special(c.bare_name), c.id);
    EXPECT_EQ(tokenizer.encode_special(c.spelling), c.id);
    EXPECT_EQ(tokenizer.decode(std::vector<Rank>{c.id}), c.spelling);
  }
}

// A Han run is its own piece, so text that runs straight from Han into Latin letters encodes as
// the two halves do separately. "12345" splits as "123" then "45".
TEST_F(Kimi, HanRunsSplitFromLatinLetters) {
  const KimiTokenizer& tokenizer = kimi(KimiTokenizerVariant::kK25);
  const std::string han = "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C";  // 你好世界
  EXPECT_EQ(encode(tokenizer, han + "world"),
            concat_ids({encode(tokenizer, han), encode(tokenizer, "world")}));
  EXPECT_EQ(encode(tokenizer, han + "World's"),
            concat_ids({encode(tokenizer, han), encode(tokenizer, "World's")}));
  // Digits in runs of at most three.
  EXPECT_EQ(encode(tokenizer, "12345"),
            concat_ids({encode(tokenizer, "123"), encode(tokenizer, "45")}));
}

// Decoding fails on 163840, which lies past every special, and the engine's status is nested in
// the decoding error's text. The round trip mixes CJK, digits, blank lines and an embedded special
// spelling.
TEST_F(Kimi, DecodingFailuresAndRoundTrip) {
  const KimiTokenizer& tokenizer = kimi(KimiTokenizerVariant::kK2Base);
  auto bad = tokenizer.decode_bytes(std::vector<Rank>{100, 163840});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 163840");
  const std::string text = "K2 \xE6\x80\x9D\xE8\x80\x83 it's 2025!\n\n  <|im_end|> done";
  auto ids = tokenizer.encode_with_special_tokens(text);
  ASSERT_TRUE(ids);
  EXPECT_EQ(tokenizer.decode_strict(*ids), text);
  EXPECT_TRUE(debug_string(tokenizer).starts_with("KimiTokenizer { inner: RegexCoreBPE"));
}

// ---- Loading from damaged inputs.

struct KimiInputs {
  std::string metadata;
  std::string compressed_ranks;
};

// Read once. Each case copies the inputs before damaging them, so no damage carries over to the
// next case.
const KimiInputs& shipped_inputs() {
  static const KimiInputs inputs = [] {
    KimiInputs in;
    in.metadata = read_file(std::string(OSSEL_VOCAB_DIR) + "/kimi_special_tokens.json").value();
    in.compressed_ranks = read_file(std::string(OSSEL_VOCAB_DIR) + "/kimi.tiktoken.gz").value();
    return in;
  }();
  return inputs;
}

// input change, message, contexts, code
struct KimiFailureCase {
  const char* name;
  std::function<void(KimiInputs&)> damage;
  StatusCanonical code;
  std::string message;
  std::vector<std::string> contexts;
};

// Metadata faults report kDataLoss with a metadata context. A bad gzip CRC gives kInvalidArgument
// and a truncated stream gives kInternal, both with the decompression context. Rank-count and
// rank-line faults carry no context.
TEST_F(Kimi, DamagedInput__code__message__contexts) {
  const std::string kMetadataContext = "parsing embedded Kimi special-token metadata";
  const std::string kGzipContext = "decompressing embedded Kimi tiktoken ranks";
  const std::vector<KimiFailureCase> cases = {
      {"truncated metadata",
       [](KimiInputs& in) { in.metadata.resize(100); },
       StatusCanonical::kDataLoss,
       "EOF while parsing a string at line 1 column 100",
       {kMetadataContext}},
      {"missing member",
       [](KimiInputs& in) { in.metadata = R"({"bos_token":"[BOS]","eos_token":"[EOS]"})"; },
       StatusCanonical::kDataLoss,
       "missing field `variants`",
       {kMetadataContext}},
      {"repeated member",
       [](KimiInputs& in) { in.metadata.insert(1, R"("bos_token":"x",)"); },
       StatusCanonical::kDataLoss,
       "duplicate field `bos_token`",
       {kMetadataContext}},
      {"wrong type",
       [](KimiInputs& in) { in.metadata = R"({"bos_token":5,"eos_token":"[EOS]","variants":{}})"; },
       StatusCanonical::kDataLoss,
       "invalid type: integer `5`, expected a string",
       {kMetadataContext}},
      {"id key",
       [](KimiInputs& in) {
         in.metadata = R"({"bos_token":"[BOS]","eos_token":"[EOS]","variants":)"
                       R"({"k2_base":{"x1":"a"},"k2_thinking":{},"k2_5":{}}})";
       },
       StatusCanonical::kDataLoss,
       "invalid type: string \"x1\", expected u32",
       {kMetadataContext}},
      {"crc",
       [](KimiInputs& in) { in.compressed_ranks[in.compressed_ranks.size() - 8] ^= 1; },
       StatusCanonical::kInvalidArgument,
       "incorrect data check",
       {kGzipContext}},
      {"truncated gzip",
       [](KimiInputs& in) { in.compressed_ranks.resize(in.compressed_ranks.size() / 2); },
       StatusCanonical::kInternal,
       "unexpected end of file",
       {kGzipContext}},
      {"rank count",
       [](KimiInputs& in) {
         // Decompresses the real ranks, keeps the first 1000 lines and recompresses them, so
         // decompression succeeds and only the count check fails.
         in.compressed_ranks = testing::gzip_compress(
             testing::first_lines(gunzip(in.compressed_ranks).value(), 1000));
       },
       StatusCanonical::kDataLoss,
       "Kimi ranks contain 1000 entries, expected 163584",
       {}},
      {"rank line",
       [](KimiInputs& in) { in.compressed_ranks = testing::gzip_compress("IQ== 0\nIg==\n"); },
       StatusCanonical::kInvalidArgument,
       "BPE vocab line 1 missing rank",
       {}},
  };
  for (const KimiFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    KimiInputs inputs = shipped_inputs();
    c.damage(inputs);
    auto loaded = load_kimi_tokenizer_from(inputs.metadata, inputs.compressed_ranks,
                                           KimiTokenizerVariant::kK2Base);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().canonical(), c.code);
    EXPECT_EQ(loaded.error().message(), c.message);
    std::vector<std::string> contexts;
    for (const ContextEntry& entry : loaded.error().contexts()) {
      contexts.push_back(entry.message);
      // Each context entry records a source location under src/ossel/tokenizers/.
      EXPECT_TRUE(entry.location.starts_with("src/ossel/tokenizers/")) << entry.location;
    }
    EXPECT_EQ(contexts, c.contexts);
  }
}

}  // namespace
}  // namespace ossel
