// Tests of CoreBPE construction, variants, decoding and encoding errors.
#include "ossel/bpe/core_bpe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tokenizers/test_vocab.h"
#include "ossel/base/panic.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/tokenizers/rank_text.h"

namespace ossel::bpe {
namespace {

// Turns tokens in rank order (token i has rank i) into a RankMap through the rank-text format, so
// the same parser that reads rank files is exercised; a failed parse is reported through
// EXPECT_TRUE.
RankMap ranks_of(const std::vector<std::string>& tokens) {
  auto map = parse_rank_text(testing::rank_text_of(tokens));
  EXPECT_TRUE(map.has_value());
  return std::move(*map);
}

// Every engine here shares one vocabulary, trained from the sample text with 60 merges, and
// differs only in pattern, specials and options. A failed construction is reported and then aborts
// the test binary, since there is no engine to return.
CoreBPE build(std::string_view pattern, SpecialTokensEncoder specials = {},
              TokenizerOpts opts = {}) {
  auto core = CoreBPE::new_with_opts(ranks_of(testing::train_bpe(testing::kTrainingSample, 60)),
                                     std::move(specials), pattern, opts);
  if (!core) {
    ADD_FAILURE() << core.error().message;
    std::abort();
  }
  return std::move(*core);
}

// Returns the text of the Panic that call throws, or "no panic" when it returns normally, so tests
// can compare the exact assertion message; any other exception type propagates.
std::string panic_message(auto&& call) {
  try {
    call();
  } catch (const Panic& panic) {
    return panic.what();
  }
  return "no panic";
}

// The variant follows the exact text of the split pattern: only the unchanged o200k constant
// selects the scanner, which has no compiled regex. Any other string, even one with a single
// trailing blank, goes to the regex engine.
TEST(CoreBPE, VariantFollowsTheSplitPattern) {
  const CoreBPE fast = build(kO200kSplitPattern);
  EXPECT_EQ(fast.variant(), CoreBPE::Variant::kO200KFastParser);
  EXPECT_EQ(fast.split_regex(), nullptr);
  // Pins the constant's length at 274 bytes, so any edit to the pattern is noticed here.
  EXPECT_EQ(kO200kSplitPattern.size(), 274u);

  const std::string trailing_blank = std::string(kO200kSplitPattern) + " ";
  const CoreBPE regex = build(trailing_blank);
  EXPECT_EQ(regex.variant(), CoreBPE::Variant::kRegexCoreBPE);
  ASSERT_NE(regex.split_regex(), nullptr);
  EXPECT_EQ(regex.split_regex()->pattern(), trailing_blank);

  // The pattern without the blank through the regex engine splits exactly as the scanner.
  const std::string same_pieces = std::string(kO200kSplitPattern) + "|(?!)";
  // "|(?!)" adds an alternative that can never match, so the pieces stay the same while the text
  // no longer equals the constant, which forces the regex variant. Equal ids below then show that
  // the scanner and the regex split alike.
  const CoreBPE regex_o200k = build(same_pieces);
  // The texts mix contractions in both cases, CRLF and blank runs, digits, punctuation runs and
  // multi-byte UTF-8, where two pre-tokenizers are most likely to diverge.
  for (std::string_view text :
       {"Hello world, I'M here: 12345 don't\r\n\r\n  x", "\xC2\xA1Hola!!!/\n/bar   ",
        "caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82 \xCC\x81"
        "5"}) {
    EXPECT_EQ(fast.encode_ordinary(text), regex_o200k.encode_ordinary(text)) << text;
  }
}

TEST(CoreBPE, ConstructionFailures) {
  // An unbalanced group fails at compile time and comes back as an error value of kind kCompile,
  // not as a panic.
  auto bad = CoreBPE::create(ranks_of(testing::byte_tokens()), {}, "(unclosed");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, RegexErrorKind::kCompile);
  EXPECT_FALSE(bad.error().message.empty());

  // Special spellings are escaped, so regex syntax in them is literal.
  auto specials = CoreBPE::create(ranks_of(testing::byte_tokens()), {{"(*[x", 300}, {"a|b", 301}},
                                  kO200kSplitPattern);
  ASSERT_TRUE(specials.has_value());
  // Both spellings are allowed. The text splits into 301 then 300, which shows that "|", "(", "*"
  // and "[" were matched literally.
  EXPECT_EQ(specials->encode_with_special_tokens("a|b(*[x"), (std::vector<Rank>{301, 300}));

  std::vector<std::string> tokens = testing::byte_tokens();
  std::string text = testing::rank_text_of(tokens) + "YWI= 5\n";  // "ab" shares rank 5
  // A rank shared by two byte strings makes the encoder and decoder sizes differ. Construction
  // panics with this assertion instead of returning an error.
  EXPECT_EQ(
      panic_message([&] { (void)CoreBPE::create(*parse_rank_text(text), {}, kO200kSplitPattern); }),
      "assertion failed: encoder.len() == decoder.len()");
  // The largest 32-bit rank is reserved to mark absent entries, so a rank file that uses it is
  // rejected by a panic.
  EXPECT_EQ(panic_message([&] {
              (void)CoreBPE::create(*parse_rank_text("YQ== 4294967295\n"), {}, kO200kSplitPattern);
            }),
            "assertion failed: token rank 4294967295 is reserved for absent entries");
}

TEST(CoreBPE, Decoding) {
  // "<|a|>" takes the id 'a' (97), which the ordinary vocabulary also uses, so the case below can
  // check which table decoding prefers.
  const CoreBPE core = build(kO200kSplitPattern, {{"<|end|>", 1000}, {"<|a|>", 'a'}});
  EXPECT_EQ(core.decode_bytes({}), "");
  const Rank with_special[] = {'h', 'i', 1000};
  EXPECT_EQ(core.decode_bytes(with_special), "hi<|end|>");
  EXPECT_EQ(core.decode(with_special), "hi<|end|>");
  // An id that is both ordinary and special decodes to its ordinary bytes.
  const Rank both[] = {'a'};
  EXPECT_EQ(core.decode_bytes(both), "a");
  // One unknown id in the middle fails the whole decode. No partial bytes are returned, and the
  // error carries no context frames.
  const Rank unknown[] = {'h', 999999, 'i'};
  auto failed = core.decode_bytes(unknown);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "INVALID_ARGUMENT: Invalid token for decoding: 999999");
  EXPECT_EQ(core.decode(unknown).error().to_string(),
            "INVALID_ARGUMENT: Invalid token for decoding: 999999");
  EXPECT_TRUE(failed.error().contexts().empty());
  // A character cut in half decodes lossily.
  const Rank half[] = {'a', 0xC3};
  EXPECT_EQ(core.decode(half), "a\xEF\xBF\xBD");
  EXPECT_EQ(core.decode_bytes(half), "a\xC3");
}

TEST(CoreBPE, VocabularyQueries) {
  const CoreBPE core = build(kO200kSplitPattern, {{"<|z|>", 5000}, {"<|y|>", 5001}});
  const std::size_t n = testing::train_bpe(testing::kTrainingSample, 60).size();
  // The two specials, at ids 5000 and 5001, add nothing to the ordinary count.
  EXPECT_EQ(core.ordinary_vocab_size(), n);  // specials do not count
  ASSERT_EQ(core.special_tokens().size(), 2u);
  EXPECT_EQ(core.special_tokens()[0].first, "<|z|>");
  EXPECT_EQ(core.special_token_id("<|y|>"), 5001u);
  EXPECT_EQ(core.special_token_id("<|x|>"), std::nullopt);

  // An empty RankMap still builds. Asking for its size panics, while encoding empty text yields no
  // ids.
  auto empty = CoreBPE::create(RankMap(), {}, kO200kSplitPattern);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(panic_message([&] { (void)empty->ordinary_vocab_size(); }),
            "the ordinary vocabulary of a BPE engine is empty");
  EXPECT_EQ(empty->encode_ordinary(""), std::vector<Rank>{});
}

TEST(CoreBPE, OptionsAndDebugForm) {
  const CoreBPE with = build(kO200kSplitPattern);
  EXPECT_NE(with.backtrack_bpe(), nullptr);
  // Designated initializers must follow the field order: rank map, adaptive, backtracking.
  TokenizerOpts no_backtrack{
      .use_rank_map = true, .use_adaptive_bpe = true, .use_backtrack_bpe = false};
  const CoreBPE without = build("(?s).+", {{"<|e|>", 900}}, no_backtrack);
  EXPECT_EQ(without.backtrack_bpe(), nullptr);
  EXPECT_EQ(no_backtrack.debug_string(),
            "TokenizerOpts { use_rank_map: true, use_adaptive_bpe: true, "
            "use_backtrack_bpe: false }");

  const std::string debug = without.debug_string();
  // rfind(s, 0) == 0 checks only that the debug form starts with s.
  EXPECT_EQ(debug.rfind("RegexCoreBPE(RegexCoreBPE { core: CoreBPECommon { encoder: {<", 0), 0u)
      << debug;
  EXPECT_NE(debug.find("special_tokens_encoder: {\"<|e|>\": 900}"), std::string::npos);
  EXPECT_NE(debug.find("special_tokens_decoder: {900: \"<|e|>\"}"), std::string::npos);
  EXPECT_NE(debug.find("backtrack_bpe: None, opts: TokenizerOpts {"), std::string::npos);
  EXPECT_NE(debug.find("regex_tls: [\"(?s).+\"; 128] })"), std::string::npos) << debug;
  EXPECT_NE(with.debug_string().find("backtrack_bpe: Some(BacktrackBpe(tokens="),
            std::string::npos);
}

TEST(CoreBPE, EncodeErrors) {
  // Nested quantifiers make the regex engine exceed its match limit.
  const CoreBPE core = build("(a+)+b|.");
  const std::string text(40, 'a');
  auto ids = core.encode_ordinary(text);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().text_len, 40u);
  EXPECT_EQ(ids.error().to_string().rfind("Regex error on text of length 40: ", 0), 0u)
      << ids.error().to_string();
  // The next call starts afresh.
  EXPECT_EQ(core.encode_ordinary("b"), (std::vector<Rank>{'b'}));

  // Invalid UTF-8 is reported by the regex paths, never matched.
  const CoreBPE regex = build("\\p{L}+|.", {{"<|e|>", 900}});
  // The 0xFF byte sits at index 2 of a 5-byte text, as the expected message reports.
  const std::string invalid =
      "ab\xFF"
      "cd";
  auto bad = regex.encode_ordinary(invalid);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "Regex error on text of length 5: invalid utf-8 sequence of 1 bytes from index 2");
  // The special-token path fails on the same invalid text as well.
  EXPECT_FALSE(regex.encode_with_special_tokens(invalid).has_value());
  // The scanner treats invalid bytes as characters and encodes them byte for byte.
  const CoreBPE fast = build(kO200kSplitPattern);
  auto scanned = fast.encode_ordinary(invalid);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(fast.decode_bytes(*scanned), invalid);

  // Built directly from a message and a length, so the message format is pinned without running
  // any engine.
  CoreBPEEncodeError error{"match limit exceeded", 12};
  EXPECT_EQ(error.to_string(), "Regex error on text of length 12: match limit exceeded");
}

}  // namespace
}  // namespace ossel::bpe
