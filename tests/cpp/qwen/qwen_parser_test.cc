// The Qwen-family response parser on the real Qwen3, Qwen3.5 and Nemotron 3 tokenizers: sampled
// completions to messages for every flavor, the event stream of a worked turn, line-break
// handling around think blocks, and every failure.
#include "ossel/formats/qwen/qwen_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ossel/chat/completion_parser.h"
#include "qwen_test_util.h"
#include "support/parser_events.h"

namespace ossel::qwen {
namespace {

using testing::kCall;
using testing::kCallEnd;
using testing::kImEnd;
using testing::kThink;
using testing::kThinkEnd;
using testing::events;
using testing::Piece;
using testing::sample;
using testing::summaries;
using Tag = QwenFlavor::Tag;

// Builds a parser or stops the whole test binary. ADD_FAILURE records why, and abort follows
// because no test here can go on without a parser.
QwenParser make_parser(SharedTokenizer tokenizer, bool starts_in_thinking, Tag flavor,
                       StringParamsByTool string_parameters = {}) {
  auto parser = QwenParser::create(std::move(tokenizer), starts_in_thinking, flavor,
                                   std::move(string_parameters));
  if (!parser) {
    ADD_FAILURE() << parser.error().message();
    std::abort();
  }
  return std::move(*parser);
}

// Wraps a fresh QwenParser in the CompletionParser, which owns it through the unique_ptr.
// parse_tokens then turns a whole sampled completion into messages or one error.
CompletionParser completion_parser(SharedTokenizer tokenizer, bool starts_in_thinking,
                                   Tag flavor, StringParamsByTool string_parameters = {}) {
  return CompletionParser(std::make_unique<QwenParser>(
      make_parser(std::move(tokenizer), starts_in_thinking, flavor, std::move(string_parameters))));
}

class QwenParserTest : public ::testing::Test {
 protected:
  // Every family's rows run, or the test skips naming the missing vocabulary.
  void SetUp() override {
    // Skipping here names the first absent vocabulary, so families_ is never a silently shortened
    // list. The tests that read families_.front() rely on it holding at least the Qwen3 family.
    if (auto missing = testing::missing_qwen_vocabulary()) GTEST_SKIP() << *missing;
    families_ = testing::family_tokenizers();
  }
  // One entry per family tokenizer, each with the flavors that share it; the loops below run every
  // flavor against its own tokenizer.
  std::vector<testing::FamilyTokenizer> families_;
};

// The call get_weather(city="Paris", days=3) in each body form, around the markers.
std::vector<Piece> weather_call(Tag flavor) {
  // JSON-body flavors and XML-body flavors spell the same call, so both forms must summarize to
  // the same call text.
  if (testing::uses_json_calls(flavor)) {
    return {kCall, "\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\", \"days\": 3}}\n",
            kCallEnd};
  }
  return {kCall,
          "\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n<parameter=days>\n3\n"
          "</parameter>\n</function>\n",
          kCallEnd};
}

// Concatenates piece lists in the order given, so a case can splice the flavor's call between
// plain pieces.
std::vector<Piece> join(std::initializer_list<std::vector<Piece>> parts) {
  std::vector<Piece> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(QwenParserTest, SampledCompletion__messages_ForEveryFlavor) {
  const std::string kCallSummary = "call:get_weather(city=\"Paris\", days=3)";
  struct Case {
    std::string what;
    bool starts_in_thinking;
    // A function of the flavor rather than a fixed list, so the call cases get the body form that
    // flavor parses; the captureless lambdas below convert to this pointer type.
    std::vector<Piece> (*pieces)(Tag);
    std::vector<std::string> messages;
  };
  // In "text, two calls" the single line feed between the calls is not after a think block, so it
  // survives as its own text message. In "empty think block" the lone line feed inside thinking
  // yields no thinking message, and the two after the closing marker are dropped before "Hi".
  const std::vector<Case> cases = {
      {"answer only", false, [](Tag) { return std::vector<Piece>{"Hello there.", kImEnd}; },
       {"text:Hello there.", "end"}},
      {"hybrid thinking then answer", false,
       [](Tag) {
         return std::vector<Piece>{kThink, "\nLet me think.\n", kThinkEnd, "\n\nIt is 4.", kImEnd};
       },
       {"thinking:Let me think.", "text:It is 4.", "end"}},
      {"opened thinking then answer", true,
       [](Tag) {
         return std::vector<Piece>{"Two and two.\n\n", kThinkEnd, "\n\nFour.", kImEnd};
       },
       {"thinking:Two and two.", "text:Four.", "end"}},
      {"opened thinking, tool call", true,
       [](Tag f) {
         return join({{"I need the weather.\n", kThinkEnd, "\n\n"}, weather_call(f), {kImEnd}});
       },
       {"thinking:I need the weather.", kCallSummary, "end"}},
      {"text, two calls", false,
       [](Tag f) {
         return join({{"Checking."}, weather_call(f), {"\n"}, weather_call(f), {kImEnd}});
       },
       {"text:Checking.", kCallSummary, "text:\n", kCallSummary, "end"}},
      {"empty think block", true,
       [](Tag) { return std::vector<Piece>{"\n", kThinkEnd, "\n\nHi", kImEnd}; },
       {"text:Hi", "end"}},
      {"markers spelled in text stay text", false,
       [](Tag) { return std::vector<Piece>{"a <think> b </tool_call>", kImEnd}; },
       {"text:a <think> b </tool_call>", "end"}},
      {"multilingual text", false,
       [](Tag) { return std::vector<Piece>{"Grüße, 世界 🌍!", kImEnd}; },
       {"text:Grüße, 世界 🌍!", "end"}},
  };
  for (const auto& family : families_) {
    for (Tag flavor : family.flavors) {
      for (const Case& c : cases) {
        // The flavor enum is printed as its integer value, because the trace only needs to tell
        // the rows apart.
        SCOPED_TRACE(family.name + " flavor " + std::to_string(static_cast<int>(flavor)) + ": " +
                     c.what);
        CompletionParser parser = completion_parser(family.tokenizer, c.starts_in_thinking, flavor);
        // sample turns plain strings into ordinary text ids and special pieces into marker ids.
        // That is why marker spellings inside a plain string stay text.
        auto messages = parser.parse_tokens(sample(*family.tokenizer, c.pieces(flavor)));
        ASSERT_TRUE(messages) << messages.error().message();
        EXPECT_EQ(summaries(*messages), c.messages);
      }
    }
  }
}

// Drives the QwenParser directly, so its raw update stream is visible rather than the messages the
// completion parser builds from it.
TEST_F(QwenParserTest, WorkedTurn__events) {
  // Thinking mode 2: the parser starts inside the think block with its header pending.
  for (const auto& family : families_) {
    for (Tag flavor : family.flavors) {
      SCOPED_TRACE(family.name + " flavor " + std::to_string(static_cast<int>(flavor)));
      QwenParser parser = make_parser(family.tokenizer, true, flavor);
      const auto ids = sample(*family.tokenizer,
                              join({{"The user wants the weather in Paris.", kThinkEnd, "\n\n"},
                                    weather_call(flavor),
                                    {kImEnd}}));
      // The second "new" is the text header left pending after the closing think marker. The two
      // line breaks that follow are dropped, so it never gets an append and is followed directly
      // by the call's header.
      EXPECT_EQ(events(parser, ids),
                (std::vector<std::string>{"new", "append:0:thinking:The user wants the weather in Paris.",
                                          "thinking:The user wants the weather in Paris.", "new",
                                          "new", "call:get_weather(city=\"Paris\", days=3)",
                                          "end"}));
      EXPECT_TRUE(parser.is_complete());
      // The index ends at 2, matching the two contents that completed, thinking and the call; the
      // empty header opened after the closing marker does not count.
      EXPECT_EQ(parser.content_index(), 2u);
    }
  }
}

TEST_F(QwenParserTest, LineBreaks__events) {
  // Line-break handling is checked on the first family with the Qwen3 flavor only.
  const auto& family = families_.front();
  struct Case {
    std::string what;
    bool starts_in_thinking;
    std::vector<Piece> pieces;
    std::vector<std::string> events;
  };
  // Across these cases, trailing line breaks are held rather than streamed. Text that follows
  // releases them in the same append, as "one\n\ntwo" shows. A closing think marker or im_end
  // drops them. Line breaks right after an opening or closing think marker are dropped. A
  // completion of only im_end yields "end" alone, whichever block the parser starts in.
  const std::vector<Case> cases = {
      {"two line breaks and a word after </think> stream the word only", true,
       {"a", kThinkEnd, "\n\nword", kImEnd},
       {"new", "append:0:thinking:a", "thinking:a", "new", "append:1:text:word", "text:word", "end"}},
      {"line breaks in their own tokens after </think>", true,
       {"a", kThinkEnd, "\n", "\n", "\n", "word", kImEnd},
       {"new", "append:0:thinking:a", "thinking:a", "new", "append:1:text:word", "text:word", "end"}},
      {"leading line breaks of text not after a think block stay", false,
       {"\n\nword", kImEnd},
       {"new", "append:0:text:\n\nword", "text:\n\nword", "end"}},
      {"thinking ending in line breaks completes without them", true,
       {"idea\n\n", kThinkEnd, "x", kImEnd},
       {"new", "append:0:thinking:idea", "thinking:idea", "new", "append:1:text:x", "text:x", "end"}},
      {"a line break inside thinking is released with the next text", true,
       {"one\n", "\n", "two", kThinkEnd, kImEnd},
       {"new", "append:0:thinking:one\n\ntwo", "thinking:one\n\ntwo", "end"}},
      {"the line break after <think> goes", false,
       {kThink, "\n", "\nidea", kThinkEnd, kImEnd},
       {"new", "append:0:thinking:idea", "thinking:idea", "end"}},
      {"thinking of line breaks only completes nothing", false,
       {kThink, "\n\n\n", kThinkEnd, "x", kImEnd},
       {"new", "new", "append:0:text:x", "text:x", "end"}},
      {"im_end inside thinking completes it without its held line breaks", true,
       {"idea\n", kImEnd},
       {"new", "append:0:thinking:idea", "thinking:idea", "end"}},
      {"text followed by <tool_call> completes before the call's header", false,
       {"Let me check.", kCall, "{\"name\": \"f\", \"arguments\": {}}", kCallEnd, kImEnd},
       {"new", "append:0:text:Let me check.", "text:Let me check.", "new", "call:f()", "end"}},
      {"a completion of only im_end", false, {kImEnd}, {"end"}},
      {"an opened completion of only im_end", true, {kImEnd}, {"end"}},
      {"</think> right away, then text: the pending header comes with the text", true,
       {kThinkEnd, "x", kImEnd},
       {"new", "append:0:text:x", "text:x", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag picks the starting block: true opens inside thinking with its header pending until
    // text or a marker arrives.
    QwenParser parser = make_parser(family.tokenizer, c.starts_in_thinking, Tag::kQwen3);
    EXPECT_EQ(events(parser, sample(*family.tokenizer, c.pieces)), c.events);
  }
}

// The tool body is buffered whole and parsed only at the closing marker, so partial JSON never
// produces an update.
TEST_F(QwenParserTest, ToolCallBodyProducesNoEventsUntilItCloses) {
  const auto& family = families_.front();
  QwenParser parser = make_parser(family.tokenizer, false, Tag::kQwen3);
  const auto body = sample(*family.tokenizer, {"{\"name\": \"f\", \"arguments\": {\"a\": [1, 2]}}"});
  // More than five ids ensures the loop below really feeds a body split across several tokens.
  ASSERT_GT(body.size(), 5u);
  std::vector<Update> out;
  ASSERT_TRUE(parser.feed(*family.tokenizer->encode_special("<tool_call>"), out));
  EXPECT_EQ(out.size(), 1u);  // the header
  out.clear();
  for (Rank id : body) {
    ASSERT_TRUE(parser.feed(id, out));
    // Each body token must leave the output empty; any update would mean the body streamed early.
    EXPECT_TRUE(out.empty());
  }
  ASSERT_TRUE(parser.feed(*family.tokenizer->encode_special("</tool_call>"), out));
  ASSERT_EQ(out.size(), 1u);
  // The argument value is re-written compact, so "[1, 2]" in the body becomes "[1,2]".
  EXPECT_EQ(testing::summary(*out[0].complete()), "call:f(a=[1,2])");
}

// Declaring "code" as a string parameter of f keeps its "42" quoted, while the undeclared "n" with
// the same text is typed as the number 42. JSON-body flavors are skipped because the declaration
// is checked here only for XML bodies.
TEST_F(QwenParserTest, StringParametersTypeXmlArguments) {
  for (const auto& family : families_) {
    for (Tag flavor : family.flavors) {
      if (testing::uses_json_calls(flavor)) continue;
      CompletionParser parser =
          completion_parser(family.tokenizer, false, flavor, {{"f", {"code"}}});
      auto messages = parser.parse_tokens(sample(
          *family.tokenizer,
          {kCall, "<function=f><parameter=code>42</parameter><parameter=n>42</parameter></function>",
           kCallEnd, kImEnd}));
      ASSERT_TRUE(messages) << messages.error().message();
      EXPECT_EQ(summaries(*messages), (std::vector<std::string>{"call:f(code=\"42\", n=42)", "end"}));
    }
  }
}

TEST_F(QwenParserTest, CompletionParserGivesCallsIds) {
  const auto& family = families_.front();
  CompletionParser parser = completion_parser(family.tokenizer, false, Tag::kQwen3);
  auto messages = parser.parse_tokens(sample(
      *family.tokenizer, join({weather_call(Tag::kQwen3), weather_call(Tag::kQwen3), {kImEnd}})));
  ASSERT_TRUE(messages) << messages.error().message();
  // Two calls and the end message.
  ASSERT_EQ(messages->size(), 3u);
  for (int i = 0; i < 2; ++i) {
    // std::get throws if the content is not a tool call, which fails the test rather than reading
    // a wrong field.
    const auto& call = std::get<InvokeTool>((*messages)[i].content->as_variant());
    // The completion parser numbers calls from 0 in completion order after "functions.<name>:", so
    // the second identical call gets ":1".
    EXPECT_EQ(call.tool_call_id, "functions.get_weather:" + std::to_string(i));
  }
}

// ----------------------------------------------------------------------------------- failures

TEST_F(QwenParserTest, Failure__error) {
  const auto& family = families_.front();
  const ChatTokenizer& tokenizer = *family.tokenizer;
  // 0xE4 is a UTF-8 lead byte of a three-byte character, so a token of it alone leaves a character
  // held. 0xFF never occurs in UTF-8.
  const Rank lead_byte = testing::id_with_bytes(tokenizer, "\xe4");
  const Rank invalid_byte = testing::id_with_bytes(tokenizer, "\xff");
  ASSERT_NE(lead_byte, 0xFFFFFFFFu);
  ASSERT_NE(invalid_byte, 0xFFFFFFFFu);
  const std::string unterminated =
      "Error: unterminated_content\nDetail: stream ended before the message content was complete";
  const std::string incomplete_utf8 =
      "Error: utf8_content\nDetail: incomplete UTF-8 sequence at message boundary";
  struct Case {
    std::string what;
    bool starts_in_thinking;
    std::vector<Piece> pieces;
    // A raw tail is needed because byte tokens and the held-character cases cannot be written as
    // sampled string pieces.
    std::vector<Rank> raw_tail;  // ids appended after the pieces
    std::string message;         // as the completion parser reports it
    // False for the UTF-8 failures, where the error carries only the held byte token, not the
    // whole completion.
    bool carries_all_tokens = true;
  };
  // Suffix the completion parser adds to an error that carries the sampled tokens; the
  // parser-level messages above are reported without it.
  const std::string with_tokens = "\n\nModel output that failed to parse:\n";
  const std::vector<Case> cases = {
      {"a token after im_end", false, {"Hi", kImEnd, "more"}, {},
       "Qwen3 parser received tokens after im_end"},
      {"<think> inside thinking", false, {kThink, "a", kThink}, {}, "nested Qwen3 thinking block"},
      {"<think> inside a tool call", false, {kCall, "{", kThink}, {}, "nested Qwen3 thinking block"},
      {"<tool_call> inside a tool call", false, {kCall, "{", kCall}, {}, "nested Qwen3 tool block"},
      {"<tool_call> inside opened thinking", true, {"a", kCall}, {}, "nested Qwen3 tool block"},
      {"</tool_call> in plain text", false, {"text", kCallEnd}, {},
       "unexpected Qwen3 tool closing marker"},
      {"</think> in plain text", false, {"text", kThinkEnd}, {},
       "unexpected Qwen3 thinking closing marker"},
      {"</think> inside a tool call", false, {kCall, "x", kThinkEnd}, {},
       "unexpected Qwen3 thinking closing marker"},
      {"a second </think>", true, {"a", kThinkEnd, kThinkEnd}, {},
       "unexpected Qwen3 thinking closing marker"},
      {"a malformed JSON body", false, {kCall, "[1]", kCallEnd}, {},
       "Malformed Qwen tool call: [1]. Expected object."},
      {"im_end inside a tool call", false, {kCall, "{", kImEnd}, {}, unterminated + with_tokens},
      {"finish inside a tool call", false, {kCall, "{"}, {}, unterminated + with_tokens},
      {"finish inside thinking", false, {kThink, "a"}, {}, unterminated + with_tokens},
      {"finish inside opened thinking", true, {"a"}, {}, unterminated + with_tokens},
      {"finish after text without im_end", false, {"cut off"}, {}, unterminated + with_tokens},
      {"a marker while a character is held", false, {"a"}, {lead_byte, 0}, incomplete_utf8 + with_tokens,
       false},
      {"im_end while a character is held", false, {"a"}, {lead_byte, 1}, incomplete_utf8 + with_tokens,
       false},
      {"finish while a character is held", false, {"a"}, {lead_byte}, incomplete_utf8 + with_tokens,
       false},
      {"a byte that is never UTF-8", false, {"a"}, {invalid_byte},
       "Error: utf8_content\nDetail: invalid streamed UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 0" + with_tokens,
       false},
  };
  const Rank think_id = *tokenizer.encode_special("<think>");
  const Rank im_end_id = *tokenizer.encode_special("im_end");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Rank> ids = sample(tokenizer, c.pieces);
    for (Rank id : c.raw_tail) {
      // 0 and 1 in the tail stand for a marker and im_end.
      ids.push_back(id == 0 ? think_id : id == 1 ? im_end_id : id);
    }
    // Every failure case runs on the first family with the Qwen3 flavor, whose error texts name
    // Qwen3.
    CompletionParser parser = completion_parser(family.tokenizer, c.starts_in_thinking, Tag::kQwen3);
    auto messages = parser.parse_tokens(ids);
    ASSERT_FALSE(messages);
    EXPECT_EQ(messages.error().message(), c.message);
    if (c.carries_all_tokens) {
      // On these failures the error hands back the exact ids it was given, including the raw tail.
      EXPECT_EQ(messages.error().sampled_tokens(), ids);
    } else {
      // The decoder names only the tokens it held.
      EXPECT_EQ(messages.error().sampled_tokens(),
                std::vector<Rank>{c.raw_tail[0] == invalid_byte ? invalid_byte : lead_byte});
    }
    // The parser is reset: the same object parses a good completion next.
    auto next = parser.parse_tokens(sample(tokenizer, {"ok", kImEnd}));
    ASSERT_TRUE(next) << next.error().message();
    // The good completion starts in the same block as the failed one, so "ok" is thinking when the
    // parser starts in thinking.
    EXPECT_EQ(summaries(*next), (std::vector<std::string>{
                                    c.starts_in_thinking ? "thinking:ok" : "text:ok", "end"}));
  }
}

// The last flavor of each family decides the body form. Qwen3's last flavor takes JSON bodies and
// is skipped, so the XML families run.
TEST_F(QwenParserTest, EveryXmlBodyErrorReachesTheCaller) {
  for (const auto& family : families_) {
    if (testing::uses_json_calls(family.flavors.back())) continue;
    CompletionParser parser = completion_parser(family.tokenizer, false, family.flavors.back());
    auto messages = parser.parse_tokens(
        sample(*family.tokenizer, {kCall, "<function=f><parameter=a>1</function>", kCallEnd, kImEnd}));
    ASSERT_FALSE(messages);
    // The XML body errors name Qwen3.5 whichever XML flavor raised them, Nemotron included.
    EXPECT_EQ(messages.error().message(), "Unterminated Qwen3.5 parameter");
  }
}

// The bare QwenParser accepts a completion of only im_end and emits just "end". The completion
// parser turns that contentless result into this error.
TEST_F(QwenParserTest, OnlyImEndIsAnEmptyResponse) {
  const auto& family = families_.front();
  CompletionParser parser = completion_parser(family.tokenizer, false, Tag::kQwen3);
  auto messages = parser.parse_tokens(sample(*family.tokenizer, {kImEnd}));
  ASSERT_FALSE(messages);
  EXPECT_EQ(messages.error().message(), "Sampling completed without message content");
}

TEST_F(QwenParserTest, TokenizerWithoutThinkMarkerReadsItAsText) {
  const auto& family = families_.front();
  // The wrapper hides the "<think>" special token from the parser while the real tokenizer keeps
  // it.
  auto hiding = std::make_shared<testing::HidingTokenizer>(
      family.tokenizer, std::set<std::string, std::less<>>{"<think>"});
  // The ids of the real "<think>" token now decode to its spelling as text.
  QwenParser parser = make_parser(hiding, false, Tag::kQwen3);
  // Sampling with the real tokenizer gives the genuine marker id, which the parser can only decode
  // as text.
  const auto ids = sample(*family.tokenizer, {kThink, "a", kImEnd});
  const auto seen = events(parser, ids);
  // Four updates: header, one append, the completed text and end. The append is left unchecked.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "new");
  EXPECT_EQ(seen[2], "text:<think>a");
  EXPECT_EQ(seen[3], "end");
}

TEST_F(QwenParserTest, TokenizerWithoutImEndCannotMakeAParser) {
  const auto& family = families_.front();
  auto hiding = std::make_shared<testing::HidingTokenizer>(
      family.tokenizer, std::set<std::string, std::less<>>{"im_end"});
  // Without im_end a parser can never complete, so create refuses; the failure is an
  // OtherParseError naming the token.
  auto parser = QwenParser::create(hiding, false, Tag::kQwen3, {});
  ASSERT_FALSE(parser);
  EXPECT_TRUE(std::holds_alternative<OtherParseError>(parser.error().kind()));
  EXPECT_EQ(parser.error().message(), "Special token not found: im_end");
}

TEST_F(QwenParserTest, ResetReturnsToTheStartingState) {
  const auto& family = families_.front();
  for (bool starts_in_thinking : {false, true}) {
    // Both starting blocks are checked, since reset must restore the chosen one rather than a
    // fixed default.
    QwenParser parser = make_parser(family.tokenizer, starts_in_thinking, Tag::kQwen3);
    const auto ids = sample(*family.tokenizer, {"x", kThinkEnd, "y", kImEnd});
    const auto first = events(parser, ids);
    parser.reset();
    EXPECT_FALSE(parser.is_complete());
    EXPECT_EQ(parser.block(),
              starts_in_thinking ? QwenParser::Block::kThinking : QwenParser::Block::kNone);
    EXPECT_EQ(parser.content_index(), 0u);
    // A reset parser replays the same ids to the same events, so no state leaks from the first
    // turn.
    EXPECT_EQ(events(parser, ids), first);
  }
}

TEST_F(QwenParserTest, FinishWithoutTokensIsComplete) {
  const auto& family = families_.front();
  QwenParser parser = make_parser(family.tokenizer, false, Tag::kQwen3);
  std::vector<Update> out;
  // Finishing with no tokens counts as complete and yields no updates, unlike finishing after text
  // without im_end, which fails as unterminated.
  ASSERT_TRUE(parser.finish(out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(parser.is_complete());
}

}  // namespace
}  // namespace ossel::qwen
