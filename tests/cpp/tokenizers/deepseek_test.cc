// Tests of the DeepSeek tokenizer: bare names, the special lists of the five variants, the staged
// splitter (against a list-building reference), special spellings in text, decoding, and loading
// failures on damaged inputs.
#include "ossel/tokenizers/deepseek.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "family_test_util.h"
#include "ossel/base/utf8.h"
#include "ossel/tokenizers/cells.h"
#include "ossel/tokenizers/deepseek_splitter.h"
#include "ossel/tokenizers/gzip.h"

namespace ossel {
namespace {

using testing::encode;

using testing::concat_ids;
using Variant = DeepSeekTokenizerVariant;

// Indexes a table of getters by the variant's integer value, so its order must follow the enum's
// order kV3, kR1, kV31, kV4, kV41; each getter gets empty wait hooks. Because a reference has to
// be returned, a failed load records the failure and then aborts the process.
const DeepSeekTokenizer& deepseek(Variant variant) {
  using Getter = StatusOr<std::shared_ptr<const DeepSeekTokenizer>> (*)(const CellWaitHooks&);
  constexpr Getter kGetters[] = {shared_deepseek_v3_tokenizer, shared_deepseek_r1_tokenizer,
                                 shared_deepseek_v31_tokenizer, shared_deepseek_v4_tokenizer,
                                 shared_deepseek_v41_tokenizer};
  auto tokenizer = kGetters[static_cast<int>(variant)]({});
  if (!tokenizer) {
    ADD_FAILURE() << tokenizer.error().to_string();
    std::abort();
  }
  return **tokenizer;  // the cell keeps it alive
}

// Every DeepSeek test but the bare-name one needs the embedded DeepSeek files; without them the
// tests skip.
class DeepSeek : public ::testing::Test {
 protected:
  // Only the V3 getter is probed: a not-found error saying the vocabulary is absent from this
  // build skips the test, and any other error fails it.
  void SetUp() override {
    auto tokenizer = shared_deepseek_v3_tokenizer();
    if (!tokenizer && testing::is_absent_from_build(tokenizer.error())) {
      GTEST_SKIP() << tokenizer.error().message();
    }
    ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  }
};

// Bare names drop a full "<|...|>" or "<｜...｜>" wrapper and turn ▁ into _; anything without both
// ends stays as it is. "<||>" and "<｜｜>" wrap nothing and give empty names, while "<|>" at 3 bytes
// and "<｜>" at 5 bytes are shorter than the 4 and 8 bytes the two wrappers need. "<｜/table>｜" ends
// in ">｜", not "｜>", so it is kept whole.
TEST(DeepSeekBareName, Spelling__bareName) {
  const std::pair<const char*, const char*> cases[] = {
      {"<｜begin▁of▁sentence｜>", "begin_of_sentence"},
      {"<｜▁pad▁｜>", "_pad_"},
      {"<|EOT|>", "EOT"},
      {"<|place_holder_mm_span_0021|>", "place_holder_mm_span_0021"},
      {"<|a▁b|>", "a_b"},
      {"<think>", "<think>"},
      {"｜DSML｜", "｜DSML｜"},
      {"<dsml:", "<dsml:"},
      {"<｜/table>｜", "<｜/table>｜"},
      {"<||>", ""},
      {"<|>", "<|>"},
      {"<｜｜>", ""},
      {"<｜>", "<｜>"},  // 5 bytes: too short for both wrappers
  };
  for (const auto& [spelling, bare] : cases) {
    EXPECT_EQ(deepseek_bare_name(spelling), bare) << spelling;
  }
}

// variant, name (full spelling or bare), id
struct SpecialIdCase {
  Variant variant;
  const char* name;
  Rank id;
};

// The same id is reached by full spelling or by bare name (User and <｜User｜>, EOT and <|EOT|>),
// and is_special_token must agree for each. The failing lookups show that the lists differ by
// variant: V3 has no <think>, and in R1 id 128798 is <think>, so place_holder_no_798 is absent
// there.
TEST_F(DeepSeek, Variant__name__id) {
  const SpecialIdCase cases[] = {
      {Variant::kV3, "end_of_sentence", 1},
      {Variant::kV3, "begin_of_sentence", 0},
      {Variant::kV3, "<｜User｜>", 128803},
      {Variant::kV3, "User", 128803},
      {Variant::kV3, "EOT", 128805},
      {Variant::kV3, "<|EOT|>", 128805},
      {Variant::kV3, "tool_calls_begin", 128806},
      {Variant::kV3, "place_holder_no_5", 128005},
      {Variant::kV3, "place_holder_no_799", 128799},
      {Variant::kR1, "<think>", 128798},
      {Variant::kR1, "place_holder_no_797", 128797},
      {Variant::kV31, "search_begin", 128796},
      {Variant::kV4, "<think>", 128821},
      {Variant::kV4, "place_holder_mm_span_0021", 128847},
      {Variant::kV4, "<｜/table>｜", 129265},
      {Variant::kV4, "｜DSML｜", 128825},
      {Variant::kV41, "System", 128799},
      {Variant::kV41, "place_holder_mm_span_0436", 129265},
  };
  for (const SpecialIdCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DeepSeekTokenizer& tokenizer = deepseek(c.variant);
    EXPECT_EQ(tokenizer.encode_special(c.name), c.id);
    EXPECT_TRUE(tokenizer.is_special_token(c.id));
  }
  EXPECT_EQ(deepseek(Variant::kV3).encode_special("<think>").error().to_string(),
            "Special token not found: <think>");
  EXPECT_EQ(deepseek(Variant::kR1).encode_special("place_holder_no_798").error().kind(),
            TokenizerError::Kind::kSpecialTokenNotFound);
}

// V3, R1 and V3.1 share 818 specials ending at id 128814; V4 and V4.1 share 1283 ending at 129279.
// Id 0 is the 29-byte begin spelling, the first id past the end has no bytes, and id 3 has no
// special name. Stepping by 997 samples both the ordinary and the special ranges.
TEST_F(DeepSeek, IdLayoutPerVariant) {
  // variant, number of specials, largest id + 1
  const std::tuple<Variant, std::size_t, std::size_t> cases[] = {
      {Variant::kV3, 818, 128815},  {Variant::kR1, 818, 128815},   {Variant::kV31, 818, 128815},
      {Variant::kV4, 1283, 129280}, {Variant::kV41, 1283, 129280},
  };
  for (const auto& [variant, special_count, id_count] : cases) {
    SCOPED_TRACE(static_cast<int>(variant));
    const DeepSeekTokenizer& tokenizer = deepseek(variant);
    EXPECT_EQ(tokenizer.special_tokens().size(), special_count);
    EXPECT_EQ(tokenizer.id_count(), id_count);
    EXPECT_EQ(tokenizer.token_byte_len(0), 29u);  // "<｜begin▁of▁sentence｜>"
    EXPECT_EQ(tokenizer.token_byte_len(static_cast<Rank>(id_count)), 0u);
    EXPECT_EQ(tokenizer.decode_special(3), std::nullopt);
    EXPECT_EQ(tokenizer.eos_token(), "end_of_sentence");
    EXPECT_EQ(tokenizer.bos_token(), "begin_of_sentence");
    // Every id below the end is ordinary or special, and has bytes.
    for (Rank id = 0; id < id_count; id += 997) EXPECT_GT(tokenizer.token_byte_len(id), 0u);
  }
}

// The last id, 129279, differs by variant: V4.1 spells it with an ASCII wrapper, V4 with a
// fullwidth one; decode_special gives the bare name and special_spelling the full text. A spelling
// without a complete wrapper, such as <｜/table>｜, is its own bare name.
TEST_F(DeepSeek, SpellingsOfTheLastId) {
  const DeepSeekTokenizer& v41 = deepseek(Variant::kV41);
  EXPECT_EQ(v41.decode_special(129279), "place_holder_mm_span_0442");
  EXPECT_EQ(v41.special_spelling(129279), "<|place_holder_mm_span_0442|>");
  const DeepSeekTokenizer& v4 = deepseek(Variant::kV4);
  EXPECT_EQ(v4.decode_special(129279), "image");
  EXPECT_EQ(v4.special_spelling(129279), "<｜image｜>");
  EXPECT_EQ(v4.decode_special(129265), "<｜/table>｜");
}

// Each text is cut by the chained split stages, and encoding the whole text must equal encoding
// each piece and joining the results, so no merge crosses a piece boundary. Digits come in runs of
// at most three ("12345" gives "123" and "45"), in "x   y" the last space joins "y", and empty
// text gives no pieces.
TEST_F(DeepSeek, StagedSplit) {
  const DeepSeekTokenizer& tokenizer = deepseek(Variant::kV3);
  // text, final pieces
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"12345", {"123", "45"}},
      {"abc12345def", {"abc", "123", "45", "def"}},
      {"hello你好world", {"hello", "你好", "world"}},
      {"日本語のテキスト and カタカナ", {"日本語のテキスト", " and", " ", "カタカナ"}},
      {"(foo) bar!\n\nbaz", {"(foo", ")", " bar", "!\n\n", "baz"}},
      {"x   y", {"x", "  ", " y"}},
      {"", {}},
  };
  for (const auto& [text, pieces] : cases) {
    SCOPED_TRACE(text);
    auto split = staged_split(tokenizer.split_stages(), text);
    ASSERT_TRUE(split);
    EXPECT_EQ(std::vector<std::string>(split->begin(), split->end()), pieces);
    std::vector<Rank> expected;
    for (const std::string& piece : pieces) {
      const std::vector<Rank> ids = encode(tokenizer, piece);
      expected.insert(expected.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(encode(tokenizer, text), expected);
  }
}

// Long pieces take the backtracking encoder of the prebuilt tables; their ids must be the
// engine's own merge of each piece (runs of letters, of one letter, of spaces, of Han
// characters and of punctuation, alone and side by side, and the corpus's worst-case file).
TEST_F(DeepSeek, LongPiecesEncodeAsTheEngineMerges) {
  const DeepSeekTokenizer& tokenizer = deepseek(Variant::kV3);
  // A fixed seed makes the random texts the same on every run.
  std::mt19937 rng(3);
  std::string letters, han, punctuation;
  for (int i = 0; i < 3000; ++i) letters += static_cast<char>('a' + rng() % 26);
  for (int i = 0; i < 1000; ++i) {
    // Code points run from 0x4E00 to 0x9DFF, all below 0x10000, so each one takes three UTF-8
    // bytes: 1110 plus the top four bits, then two continuation bytes of six bits each. For
    // example, 0x4E00 becomes E4 B8 80.
    const std::uint32_t cp = 0x4E00 + rng() % 0x5000;
    han += static_cast<char>(0xE0 | (cp >> 12));
    han += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    han += static_cast<char>(0x80 | (cp & 0x3F));
  }
  // The index is taken modulo 21, the number of characters in the literal, so the terminating NUL
  // is never picked.
  for (int i = 0; i < 2000; ++i) punctuation += "!#$%&*+-./:;<=>?@^_|~"[rng() % 21];
  std::vector<std::string> texts = {letters, std::string(4000, 'a'), std::string(3000, ' '),
                                    han, punctuation,
                                    letters + " " + han + "\n" + punctuation + "42" + letters};
  // The worst-case corpus file is added only when it can be read; the generated texts are tested
  // either way.
  if (auto worst = read_file(std::string(OSSEL_CORPUS_DIR) + "/worst.txt")) {
    texts.push_back(std::move(*worst));
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    auto split = staged_split(tokenizer.split_stages(), text);
    ASSERT_TRUE(split);
    std::vector<Rank> expected;
    std::size_t longest = 0;
    for (std::string_view piece : *split) {
      // The expected ids come from the core engine piece by piece, bypassing the tokenizer's own
      // encoding path that the final check exercises.
      auto ids = tokenizer.core().encode_ordinary(piece);
      ASSERT_TRUE(ids);
      expected.insert(expected.end(), ids->begin(), ids->end());
      longest = std::max(longest, piece.size());
    }
    // Guards that each text really yields a piece of at least 256 bytes, so the case covers long
    // pieces and not only short ones.
    EXPECT_GE(longest, 256u);
    EXPECT_EQ(encode(tokenizer, text), expected);
  }
}

// The straightforward form: one list of pieces per stage.
std::vector<std::string_view> reference_split(std::span<const Regex> stages,
                                              std::string_view text) {
  // Starts from the whole text as one piece; each stage splits every piece into its matches and
  // the gaps between them, keeping each gap as a piece of its own so no byte is lost. For example,
  // a stage matching digit runs turns "ab12c" into "ab", "12" and "c". Match offsets are relative
  // to the piece being split.
  std::vector<std::string_view> pieces = {text};
  for (const Regex& stage : stages) {
    std::vector<std::string_view> next;
    for (std::string_view piece : pieces) {
      std::size_t end = 0;
      auto done = stage.for_each_match(piece, [&](const Match& m) {
        if (m.begin > end) next.push_back(piece.substr(end, m.begin - end));
        next.push_back(m.in(piece));
        end = m.end;
      });
      EXPECT_TRUE(done);
      if (end < piece.size()) next.push_back(piece.substr(end));
    }
    pieces = std::move(next);
  }
  return pieces;
}

TEST_F(DeepSeek, StagedSplitAgreesWithTheReferenceOnTheCorpus) {
  const DeepSeekTokenizer& tokenizer = deepseek(Variant::kV3);
  int files = 0;
  for (const char* name : {"en.txt", "zh.txt", "ja.txt", "ko.txt", "ru.txt", "code_py.txt",
                           "code_c.txt", "mixed.txt", "worst.txt"}) {
    auto text = read_file(std::string(OSSEL_CORPUS_DIR) + "/" + name);
    if (!text) continue;
    ++files;
    SCOPED_TRACE(name);
    // The excerpt is capped at 40,000 bytes and then moved back to a character boundary, so the
    // cut never splits a multi-byte character; strict decoding of its ids must then return the
    // excerpt exactly.
    std::size_t len = std::min<std::size_t>(text->size(), 40'000);
    while (!utf8::is_char_boundary(*text, len)) --len;
    const std::string_view excerpt = std::string_view(*text).substr(0, len);
    auto split = staged_split(tokenizer.split_stages(), excerpt);
    ASSERT_TRUE(split);
    EXPECT_EQ(*split, reference_split(tokenizer.split_stages(), excerpt));
    auto ids = tokenizer.encode_ordinary(excerpt);
    ASSERT_TRUE(ids);
    EXPECT_EQ(tokenizer.decode_strict(*ids), excerpt);
  }
  // The skip comes only after every name is tried, so a single missing file is just passed over.
  if (files == 0) GTEST_SKIP() << "no corpus files";
}

TEST_F(DeepSeek, SpecialSpellingsInText) {
  const DeepSeekTokenizer& tokenizer = deepseek(Variant::kV3);
  // The spellings become the single ids 128803 and 128804, and the text between them is encoded
  // ordinarily.
  EXPECT_EQ(tokenizer.encode_with_special_tokens("<｜User｜>hi<｜Assistant｜>"),
            concat_ids({{128803}, encode(tokenizer, "hi"), {128804}}));
  // Ordinary encoding treats spellings as text.
  for (Rank id : encode(tokenizer, "<｜User｜>")) EXPECT_GE(id, 3u);
  // Leftmost-longest: "<｜tool▁calls▁begin｜>" wins over nothing shorter at the same start.
  EXPECT_EQ(tokenizer.encode_with_special_tokens("a<｜tool▁calls▁begin｜><｜tool▁call▁begin｜>"),
            concat_ids({encode(tokenizer, "a"), {128806, 128808}}));
}

// V4 and V4.1 hold 1,283 spellings, too many for one pattern alternation: the engine holds them
// all, and its own special search and the tokenizer's matcher find each as exactly its id,
// alone and run together.
TEST_F(DeepSeek, EngineHoldsEverySpelling) {
  // For each id that has a spelling, the core engine and the tokenizer must both encode the
  // spelling alone as that one id, and the core must decode it back. Then all spellings joined in
  // id order must give exactly the id list, so neighbouring spellings are never merged or cut into
  // one another.
  for (Variant variant : {Variant::kV3, Variant::kV4, Variant::kV41}) {
    const DeepSeekTokenizer& tokenizer = deepseek(variant);
    SCOPED_TRACE(static_cast<int>(variant));
    const bpe::CoreBPE& core = tokenizer.core();
    EXPECT_EQ(core.special_tokens().size(), tokenizer.special_tokens().size());
    if (variant != Variant::kV3) {
      EXPECT_EQ(core.special_tokens().size(), 1283u);
    }
    std::string all;
    std::vector<Rank> all_ids;
    for (Rank id = 0; id < tokenizer.id_count(); ++id) {
      std::optional<std::string_view> spelling = tokenizer.special_spelling(id);
      if (!spelling) continue;
      ASSERT_EQ(core.encode_with_special_tokens(*spelling), std::vector<Rank>{id}) << *spelling;
      ASSERT_EQ(tokenizer.encode_with_special_tokens(*spelling), std::vector<Rank>{id});
      ASSERT_EQ(core.decode_bytes(std::vector<Rank>{id}), std::string(*spelling));
      all += *spelling;
      all_ids.push_back(id);
    }
    EXPECT_EQ(core.encode_with_special_tokens(all), all_ids);
    EXPECT_EQ(tokenizer.encode_with_special_tokens(all), all_ids);
  }
}

// 129280 is V4's id count, one past its last id, and V3's first invalid id is 128815; both
// failures carry the engine's message as the payload. The four-byte character must encode to more
// than one id, so that its first id alone is a cut character.
TEST_F(DeepSeek, Decoding) {
  const DeepSeekTokenizer& tokenizer = deepseek(Variant::kV4);
  EXPECT_EQ(tokenizer.decode_bytes(std::vector<Rank>{0, 128821}), "<｜begin▁of▁sentence｜><think>");
  auto bad = tokenizer.decode(std::vector<Rank>{0, 129280});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 129280");
  EXPECT_EQ(deepseek(Variant::kV3).decode_bytes(std::vector<Rank>{128815}).error().payload(),
            "INVALID_ARGUMENT: Invalid token for decoding: 128815");
  // A multi-byte character cut in half: strict decoding refuses, lossy decoding replaces.
  const std::vector<Rank> ids = encode(tokenizer, "\xF0\x9F\xA6\x80");
  ASSERT_GT(ids.size(), 1u);
  const std::vector<Rank> first(ids.begin(), ids.begin() + 1);
  EXPECT_EQ(tokenizer.decode_token(first[0]).error().kind(), TokenizerError::Kind::kInvalidUtf8);
  EXPECT_TRUE(tokenizer.decode(first)->starts_with("\xEF\xBF\xBD"));
  // Text that is not UTF-8 is refused, not split.
  EXPECT_EQ(tokenizer.encode_ordinary("ab\xFF").error().kind(),
            TokenizerError::Kind::kEncodingError);
  // The tokenizer's debug form wraps the core's own form.
  EXPECT_TRUE(debug_string(tokenizer).starts_with("DeepSeekTokenizer { inner: RegexCoreBPE"));
}

// ---- Loading from damaged inputs.

struct DeepSeekInputs {
  std::string compressed_ranks;
  std::string metadata;
  std::string split_patterns;
};

// The shipped files are read once, on the first call, into a function-local static; each case
// works on its own copy.
const DeepSeekInputs& shipped_inputs() {
  static const DeepSeekInputs inputs = [] {
    const std::string dir = OSSEL_VOCAB_DIR;
    return DeepSeekInputs{read_file(dir + "/deepseek.tiktoken.gz").value(),
                          read_file(dir + "/deepseek_special_tokens.json").value(),
                          read_file(dir + "/deepseek_split_patterns.json").value()};
  }();
  return inputs;
}

// Metadata with the V3 list `v3` and the other four lists empty.
std::string metadata_with_v3(std::string_view v3) {
  // All five lists are present because the loader requires every key, as the missing-list case
  // shows.
  return "{\"v3\":" + std::string(v3) + ",\"r1\":[],\"v3_1\":[],\"v4\":[],\"v41\":[]}";
}

// The rank text with line `index` (rank index + 3) given the rank `rank`.
std::string ranks_with_line(std::string_view compressed, std::size_t index, std::string rank) {
  // Walks `index` line feeds to reach the line's start, replaces the text between that line's
  // first space and its line feed, which is the rank field, and compresses the text again.
  std::string text = gunzip(compressed).value();
  std::size_t begin = 0;
  for (std::size_t i = 0; i < index; ++i) begin = text.find('\n', begin) + 1;
  const std::size_t blank = text.find(' ', begin);
  const std::size_t end = text.find('\n', begin);
  text.replace(blank + 1, end - blank - 1, rank);
  return testing::gzip_compress(text);
}

// input change, code, message, contexts
struct DeepSeekFailureCase {
  const char* name;
  std::function<void(DeepSeekInputs&)> damage;
  StatusCanonical code;
  std::string message;
  std::vector<std::string> contexts;
};

// Each case damages a fresh copy of the shipped inputs and loads V3; the canonical code, the
// message and the chain of context messages must all match.
TEST_F(DeepSeek, DamagedInput__code__message__contexts) {
  const std::string kMetadata = "parsing embedded DeepSeek special-token metadata";
  const std::vector<DeepSeekFailureCase> cases = {
      {"crc",
       [](DeepSeekInputs& in) { in.compressed_ranks[in.compressed_ranks.size() - 6] ^= 1; },
       StatusCanonical::kInvalidArgument,
       "incorrect data check",
       {"decompressing embedded DeepSeek tiktoken ranks"}},
      {"too few ranks",
       [](DeepSeekInputs& in) { in.compressed_ranks = testing::gzip_compress("IQ== 3\nIg== 4\n"); },
       StatusCanonical::kDataLoss,
       "DeepSeek V3 ranks do not have the expected id layout",
       {}},
      {"shifted ranks",
       [](DeepSeekInputs& in) {
         // The first line's rank moves to 128000, which no longer fits the expected id layout.
         in.compressed_ranks = ranks_with_line(in.compressed_ranks, 0, "128000");
       },
       StatusCanonical::kDataLoss,
       "DeepSeek V3 ranks do not have the expected id layout",
       {}},
      {"repeated rank",
       [](DeepSeekInputs& in) {
         in.compressed_ranks = ranks_with_line(in.compressed_ranks, 5, "4");
       },
       StatusCanonical::kDataLoss,
       "DeepSeek V3 ranks contain duplicate ids",
       {}},
      {"metadata json",
       [](DeepSeekInputs& in) { in.metadata = "{\"v3\":["; },
       StatusCanonical::kDataLoss,
       "EOF while parsing a list at line 1 column 7",
       {kMetadata}},
      {"missing list",
       [](DeepSeekInputs& in) { in.metadata = R"({"v3":[],"r1":[]})"; },
       StatusCanonical::kDataLoss,
       "missing field `v3_1`",
       {kMetadata}},
      {"missing content",
       [](DeepSeekInputs& in) { in.metadata = metadata_with_v3(R"([{"id":0}])"); },
       StatusCanonical::kDataLoss,
       "missing field `content`",
       {kMetadata}},
      {"id beyond u32",
       [](DeepSeekInputs& in) {
         // 4294967296 is 2^32, one past the largest u32, so parsing fails before any id checks.
         in.metadata = metadata_with_v3(R"([{"id":4294967296,"content":"<a>"}])");
       },
       StatusCanonical::kDataLoss,
       "invalid value: integer `4294967296`, expected u32",
       {kMetadata}},
      {"ordinary id",
       [](DeepSeekInputs& in) { in.metadata = metadata_with_v3(R"([{"id":5,"content":"<a>"}])"); },
       StatusCanonical::kDataLoss,
       "DeepSeek token id 5 is both ordinary and special",
       {}},
      {"repeated spelling",
       [](DeepSeekInputs& in) {
         // Two ids with the same full spelling are refused.
         in.metadata = metadata_with_v3(R"([{"id":0,"content":"<a>"},{"id":1,"content":"<a>"}])");
       },
       StatusCanonical::kDataLoss,
       "duplicate DeepSeek special spelling <a>",
       {}},
      {"alias conflict",
       [](DeepSeekInputs& in) {
         // The ASCII and fullwidth wrappers give the same bare name x_y for two different ids, so
         // the alias would be ambiguous.
         in.metadata =
             metadata_with_v3(R"([{"id":0,"content":"<|x▁y|>"},{"id":1,"content":"<｜x▁y｜>"}])");
       },
       StatusCanonical::kDataLoss,
       "DeepSeek special-token alias x_y maps to both 0 and 1",
       {}},
      {"repeated id",
       [](DeepSeekInputs& in) {
         // One id with two spellings is refused as well.
         in.metadata = metadata_with_v3(R"([{"id":0,"content":"<a>"},{"id":0,"content":"<b>"}])");
       },
       StatusCanonical::kDataLoss,
       "duplicate DeepSeek special id 0",
       {}},
      {"split json",
       [](DeepSeekInputs& in) { in.split_patterns = R"({"v3":"x"})"; },
       StatusCanonical::kDataLoss,
       "invalid type: string \"x\", expected a sequence",
       {"parsing embedded DeepSeek split patterns"}},
      {"split pattern",
       [](DeepSeekInputs& in) { in.split_patterns = R"({"v3":["a","(b"]})"; },
       StatusCanonical::kDataLoss,
       "missing closing parenthesis at offset 2",
       {"compiling DeepSeek split patterns"}},
      {"empty special list",
       [](DeepSeekInputs& in) { in.metadata = metadata_with_v3("[]"); },
       StatusCanonical::kInvalidArgument,
       "special-token matcher requires non-empty spellings",
       {}},
      {"empty spelling",
       [](DeepSeekInputs& in) { in.metadata = metadata_with_v3(R"([{"id":0,"content":""}])"); },
       StatusCanonical::kInvalidArgument,
       "special-token matcher requires non-empty spellings",
       {}},
  };
  for (const DeepSeekFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying first keeps each case's damage from leaking into the next one.
    DeepSeekInputs inputs = shipped_inputs();
    c.damage(inputs);
    auto loaded = load_deepseek_tokenizer_from(inputs.compressed_ranks, inputs.metadata,
                                               inputs.split_patterns, Variant::kV3);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().canonical(), c.code);
    EXPECT_EQ(loaded.error().message(), c.message);
    std::vector<std::string> contexts;
    // Only the context messages are compared, in the order the error holds them.
    for (const ContextEntry& entry : loaded.error().contexts()) contexts.push_back(entry.message);
    EXPECT_EQ(contexts, c.contexts);
  }
}

TEST_F(DeepSeek, SmallMetadataLoads) {
  const DeepSeekInputs& inputs = shipped_inputs();
  // The special ids leave a gap: 200000 raises id_count to 200001, an id inside the gap such as
  // 150000 has no bytes, and b_c is found by its bare name.
  auto loaded = load_deepseek_tokenizer_from(
      inputs.compressed_ranks,
      metadata_with_v3(R"([{"id":0,"content":"<|a|>"},{"id":200000,"content":"<｜b▁c｜>"}])"),
      inputs.split_patterns, Variant::kV3);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->encode_special("b_c"), 200000u);
  EXPECT_EQ(loaded->id_count(), 200001u);
  EXPECT_EQ(loaded->token_byte_len(150000), 0u);  // neither ordinary nor special
  EXPECT_EQ(loaded->encode_with_special_tokens("x<|a|>"), concat_ids({encode(*loaded, "x"), {0}}));
}

}  // namespace
}  // namespace ossel
