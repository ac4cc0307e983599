// Tests of the fixed encoders: build failures, special-token handling per scanner kind, NFC,
// and the bare-name rule.
#include "ossel/tokenizers/fixed_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ossel/base/panic.h"
#include "ossel/bpe/o200k_scanner.h"
#include "test_vocab.h"

namespace ossel {
namespace {

// A GPT-2-like split pattern (regex engine path) and a trained vocabulary on top of 256 bytes.
constexpr std::string_view kSplit =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+"
    "[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// Trained once on first use and shared by every test; ordinary ranks are indices into this list,
// so its size is the first id free for special tokens.
const std::vector<std::string>& vocab() {
  static const std::vector<std::string> tokens = testing::train_bpe(testing::kTrainingSample, 120);
  return tokens;
}

// Specials are numbered from here so they never collide with an ordinary rank: list index 1
// ("<|im_end|>") gets base_id() + 1.
Rank base_id() { return static_cast<Rank>(vocab().size()); }

// The scanner byte selects how spellings are found in text: 0 finds none, 1 uses the engine's own
// search, 2 uses longest match. Normalization 1 is NFC, as the debug form checked further down
// shows. The expected rank count is set to the trained vocabulary's size so that check passes.
FixedEncoderConfig config(std::uint8_t scanner, std::uint8_t normalization = 0,
                          bool expose = true) {
  FixedEncoderConfig c;
  c.expected_rank_count = vocab().size();
  c.name = "Test";
  c.split_pattern = kSplit;
  c.eos_token = "im_end";
  c.bos_token = "";
  c.normalization = normalization;
  c.expose_special_spelling = expose;
  c.special_scanner = scanner;
  return c;
}

// "<S>" and "<S>b" share a start to exercise longest match, and "<||>" has an empty bare name; ids
// run from base_id() in list order, ending at base_id() + 5.
SpecialList specials() {
  const std::vector<std::string_view> spellings = {"<|im_start|>", "<|im_end|>", "<S>",
                                                   "<S>b",         "<think>",    "<||>"};
  return numbered_specials(spellings, base_id());
}

// Aborts after recording the failure because the helper returns an encoder by value and has
// nothing it could return instead.
FixedCoreBPEEncoder build(const FixedEncoderConfig& c, SpecialList list = specials()) {
  auto built = build_fixed_encoder(c, testing::rank_text_of(vocab()), std::move(list));
  if (!built) {
    ADD_FAILURE() << built.error().to_string();
    std::abort();
  }
  return std::move(*built);
}

std::vector<Rank> concat(std::initializer_list<std::vector<Rank>> parts) {
  std::vector<Rank> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Only a spelling wrapped in both "<|" and "|>" loses them: "<|>" is too short for both wrappers,
// so it stays whole, and "<||>" reduces to the empty name.
TEST(BareName, Rule) {
  struct Case {
    std::string_view spelling, bare;
  };
  for (const Case& c : std::vector<Case>{{"<|im_end|>", "im_end"},
                                         {"<think>", "<think>"},
                                         {"<s>", "<s>"},
                                         {"[MASK]", "[MASK]"},
                                         {"<||>", ""},
                                         {"<|>", "<|>"},
                                         {"<|x", "<|x"}}) {
    EXPECT_EQ(bare_name(c.spelling), c.bare) << c.spelling;
  }
}

// encode_special accepts either the full spelling or the bare name, so "think" fails because
// "<think>" has no wrapper to strip. decode_special answers with the bare name, decode emits the
// full spelling, and the byte length of 10 is the length of "<|im_end|>". Rank 5 is ordinary, so
// every special lookup on it comes back empty.
TEST(FixedEncoder, SpecialNamesAndSpellings) {
  const FixedCoreBPEEncoder t = build(config(2));
  const Rank im_end = base_id() + 1;
  EXPECT_EQ(t.encode_special("<|im_end|>"), im_end);
  EXPECT_EQ(t.encode_special("im_end"), im_end);
  EXPECT_EQ(t.encode_special("<think>"), base_id() + 4);
  EXPECT_EQ(t.encode_special(""), base_id() + 5);  // bare name of "<||>"
  EXPECT_EQ(t.encode_special("think").error().to_string(), "Special token not found: think");
  EXPECT_EQ(t.decode_special(im_end), "im_end");
  EXPECT_EQ(t.decode_special(base_id() + 4), "<think>");
  EXPECT_EQ(t.decode_special(5), std::nullopt);
  EXPECT_TRUE(t.is_special_token(im_end));
  EXPECT_FALSE(t.is_special_token(5));
  EXPECT_EQ(t.special_spelling(im_end), "<|im_end|>");
  EXPECT_EQ(t.special_spelling(5), std::nullopt);
  EXPECT_EQ(t.special_tokens(),
            (std::vector<std::string>{"im_start", "im_end", "<S>", "<S>b", "<think>", ""}));
  EXPECT_EQ(t.eos_token(), "im_end");
  EXPECT_EQ(t.bos_token(), "");
  EXPECT_EQ(t.token_byte_len(im_end), 10u);
  EXPECT_EQ(t.token_byte_len('a'), 1u);
  const Rank ids[] = {im_end, 'a'};
  EXPECT_EQ(t.decode(ids), "<|im_end|>a");

  // Without exposed spellings nothing is answered, special or not.
  const FixedCoreBPEEncoder hidden = build(config(0, 0, /*expose=*/false));
  EXPECT_EQ(hidden.special_spelling(im_end), std::nullopt);
  EXPECT_EQ(hidden.special_spelling('a'), std::nullopt);
}

// In "x<S>by" both "<S>" and "<S>b" match at offset 1; the longer one is taken, which leaves only
// "y" for ordinary encoding.
TEST(FixedEncoder, LongestMatchScanner) {
  const FixedCoreBPEEncoder t = build(config(2));
  auto ordinary = [&](std::string_view s) { return *t.encode_ordinary(s); };
  const Rank s_id = base_id() + 2, sb_id = base_id() + 3;
  // S and Sb: the longest spelling wins.
  EXPECT_EQ(t.encode_with_special_tokens("x<S>by"),
            concat({ordinary("x"), {sb_id}, ordinary("y")}));
  EXPECT_EQ(t.encode_with_special_tokens("x<S>y"), concat({ordinary("x"), {s_id}, ordinary("y")}));
  // A text that is only a spelling gives exactly its id.
  EXPECT_EQ(t.encode_with_special_tokens("<|im_end|>"), (std::vector<Rank>{base_id() + 1}));
  // Adjacent spellings give adjacent ids, with no ordinary piece between them.
  EXPECT_EQ(t.encode_with_special_tokens("<|im_start|>hi<|im_end|><|im_end|>"),
            concat({{base_id()}, ordinary("hi"), {base_id() + 1, base_id() + 1}}));
  EXPECT_EQ(t.encode_with_special_tokens(""), std::vector<Rank>{});
  // Ordinary encoding ignores spellings.
  EXPECT_GT(t.encode_ordinary("<|im_end|>")->size(), 1u);
}

// Scanner 1 finds spellings in mid-text as well. Scanner 0 is expected to encode a spelling
// exactly as encode_ordinary would.
TEST(FixedEncoder, CoreBpeAndDisabledScanners) {
  const FixedCoreBPEEncoder core = build(config(1));
  auto ordinary = [&](std::string_view s) { return *core.encode_ordinary(s); };
  EXPECT_EQ(core.encode_with_special_tokens("a<|im_end|>b"),
            concat({ordinary("a"), {base_id() + 1}, ordinary("b")}));
  // The engine's search also prefers the longer of two spellings sharing a start.
  EXPECT_EQ(core.encode_with_special_tokens("x<S>by"),
            concat({ordinary("x"), {base_id() + 3}, ordinary("y")}));

  const FixedCoreBPEEncoder disabled = build(config(0));
  EXPECT_EQ(disabled.encode_with_special_tokens("a<|im_end|>b"),
            disabled.encode_ordinary("a<|im_end|>b"));
}

// The decomposed "e" followed by U+0301 composes under NFC to U+00E9, which is the two bytes C3 A9
// in the composed string, so an NFC encoder must give both strings the same ids.
TEST(FixedEncoder, NfcBeforeEncoding) {
  const std::string decomposed =
      "caf"
      "e\xCC\x81";  // e + U+0301
  const std::string composed = "caf\xC3\xA9";
  const FixedCoreBPEEncoder nfc = build(config(2, /*normalization=*/1));
  EXPECT_FALSE(nfc.encodes_verbatim());
  EXPECT_EQ(nfc.encode_ordinary(decomposed), nfc.encode_ordinary(composed));
  EXPECT_EQ(nfc.encode_with_special_tokens(decomposed + "<think>"),
            nfc.encode_with_special_tokens(composed + "<think>"));

  const FixedCoreBPEEncoder verbatim = build(config(2, /*normalization=*/0));
  EXPECT_TRUE(verbatim.encodes_verbatim());
  EXPECT_NE(verbatim.encode_ordinary(decomposed), verbatim.encode_ordinary(composed));

  // nfc_for_encoding yields a string only when NFC would change the text. Already composed text,
  // empty text and kNone all give nullopt.
  EXPECT_EQ(nfc_for_encoding(Normalization::kNfc, composed), std::nullopt);
  EXPECT_EQ(nfc_for_encoding(Normalization::kNfc, ""), std::nullopt);
  EXPECT_EQ(nfc_for_encoding(Normalization::kNone, decomposed), std::nullopt);
  EXPECT_EQ(nfc_for_encoding(Normalization::kNfc, decomposed), composed);
}

TEST(FixedEncoder, BuildFailures) {
  struct Case {
    std::string_view label;
    FixedEncoderConfig config;
    std::string rank_text;
    SpecialList specials;
    std::string_view message;
    std::string_view context;
  };
  FixedEncoderConfig count = config(0);
  count.expected_rank_count = 10;
  count.name = "Qwen3";
  FixedEncoderConfig bad_pattern = config(0);
  bad_pattern.name = "GLM";
  bad_pattern.split_pattern = "(unclosed";
  const std::vector<std::string> bytes = testing::byte_tokens();
  const std::vector<std::string> nine(bytes.begin(), bytes.begin() + 9);
  const std::vector<Case> cases = {
      {"count",
       count,
       testing::rank_text_of(nine),
       {},
       "Qwen3 ranks contain 9 entries, expected 10",
       ""},
      {"rank text", config(0), "YQ== 0\nYg==\n", {}, "BPE vocab line 1 missing rank", ""},
      {"empty spelling", config(2), testing::rank_text_of(vocab()),
       numbered_specials(std::vector<std::string_view>{"<a>", ""}, base_id()),
       "special-token matcher requires non-empty spellings", ""},
      {"empty list",
       config(2),
       testing::rank_text_of(vocab()),
       {},
       "special-token matcher requires non-empty spellings",
       ""},
      {"duplicate", config(2), testing::rank_text_of(vocab()),
       numbered_specials(std::vector<std::string_view>{"<a>", "<a>"}, base_id()),
       "special-token matcher contains duplicate spellings", ""},
  };
  for (const Case& c : cases) {
    auto built = build_fixed_encoder(c.config, c.rank_text, c.specials);
    ASSERT_FALSE(built.has_value()) << c.label;
    EXPECT_EQ(built.error().canonical(), StatusCanonical::kInvalidArgument) << c.label;
    EXPECT_EQ(built.error().message(), c.message) << c.label;
    EXPECT_TRUE(built.error().contexts().empty()) << c.label;
  }
  // An invalid split pattern keeps the regex engine's own message and adds one context naming the
  // configured encoder. The test only checks that this message is non-empty.
  auto pattern = build_fixed_encoder(bad_pattern, testing::rank_text_of(vocab()), specials());
  ASSERT_FALSE(pattern.has_value());
  EXPECT_EQ(pattern.error().contexts().size(), 1u);
  EXPECT_EQ(pattern.error().contexts()[0].message, "failed to build GLM tokenizer");
  EXPECT_FALSE(pattern.error().message().empty());
}

// numbered_specials gives consecutive ids, starting at the base it is passed, in list order.
TEST(FixedEncoder, NumberedSpecialsAndDebugForm) {
  const std::vector<std::string_view> spellings = {"<|a|>", "<b>"};
  EXPECT_EQ(numbered_specials(spellings, 7), (SpecialList{{7, "<|a|>"}, {8, "<b>"}}));
  const FixedCoreBPEEncoder t = build(config(2, 1));
  std::string debug;
  t.fmt(debug);
  // rfind(prefix, 0) == 0 is a starts-with test. "patterns: 6" matches the six spellings from
  // specials().
  EXPECT_EQ(debug.rfind("FixedCoreBPEEncoder { normalization: Nfc, special_scanner: "
                        "LongestMatch(SpecialMatcher { patterns: 6, ",
                        0),
            0u)
      << debug;
  EXPECT_NE(debug.find("eos_token: \"im_end\", bos_token: \"\", inner: PublicCoreBPEEncoder {"),
            std::string::npos);
  // The debug map holds both the spelling and the bare name as keys, each pointing to the same id.
  EXPECT_NE(debug.find("\"<|im_end|>\": " + std::to_string(base_id() + 1) + ", \"im_end\": "),
            std::string::npos);
}

}  // namespace
}  // namespace ossel
