// The Kimi response parser on the real K2 vocabulary: the events it streams, the messages of
// sampled turns (thinking, text, tool-call sections, ids, turns after im_end, stops without
// im_end) and every parse failure with its text and the tokens it names.
#include <gtest/gtest.h>

#include "kimi_test_util.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/formats/kimi/kimi_parser.h"

namespace ossel {
namespace {

using namespace ossel::testing;
using kimi::KimiParser;

// Tests KimiParser, which turns sampled token ids into streamed updates and complete messages. It
// is driven both directly through feed, finish, phase and reset, and inside CompletionParser,
// which runs it over a whole token list and reports ParseError values. Inputs mix special markers
// and text pieces that sample() encodes with the shared K2 tokenizer, and each test skips when
// that vocabulary is missing. The starts_in_thinking flag picks the first phase: in thinking the
// first </think> switches to text, while in text think markers are ordinary text.
const Piece kThink = special("<think>");
const Piece kThinkEnd = special("</think>");
const Piece kImEnd = special("im_end");
const Piece kSectionBegin = special("tool_calls_section_begin");
const Piece kSectionEnd = special("tool_calls_section_end");
const Piece kCallBegin = special("tool_call_begin");
const Piece kArgs = special("tool_call_argument_begin");
const Piece kCallEnd = special("tool_call_end");

// Returns nullptr instead of failing when the vocabulary cannot be loaded, which the macro below
// turns into a skip.
SharedTokenizer k2_tokenizer() {
  auto tok = shared_kimi_k2_thinking_tokenizer();
  return tok ? SharedTokenizer(*tok) : nullptr;
}

// Must be used at the top of a test body, since GTEST_SKIP returns from the enclosing function.
#define KIMI_TOKENIZER_OR_SKIP(var)              \
  const SharedTokenizer var = k2_tokenizer();    \
  if (var == nullptr) GTEST_SKIP() << "Kimi K2 vocabulary unavailable"

ParseResult<std::vector<Message>> parse(const SharedTokenizer& tok, bool starts_in_thinking,
                                        const std::vector<Piece>& pieces) {
  // A new CompletionParser per call, so cases share no parser state.
  CompletionParser parser(std::make_unique<KimiParser>(tok, starts_in_thinking));
  return parser.parse_tokens(sample(*tok, pieces));
}

TEST(KimiParser, StreamedEvents) {
  KIMI_TOKENIZER_OR_SKIP(tok);
  // true starts in the thinking phase, so the leading <think> is dropped rather than kept as text.
  KimiParser parser(tok, true);
  std::vector<Update> events;
  // Each token is accepted and none completes the turn; the tool section is still open when the
  // loop ends.
  for (Rank id : sample(*tok, {kThink, "r", kThinkEnd, "a", kSectionBegin, kCallBegin, "c", kArgs,
                               "{}", kCallEnd, kSectionEnd})) {
    ASSERT_TRUE(parser.feed(id, events));
    EXPECT_FALSE(parser.is_complete());
  }
  const Update header =
      StreamingMessageHeader{Author{AuthorKind::kModel, std::nullopt}, std::nullopt};
  // Only the header and two content deltas, at indices 0 and 1, are streamed; the call is held
  // back until the turn completes.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], header);
  EXPECT_EQ(events[1], Update(StreamingContent{0, Thinking{"r"}}));
  EXPECT_EQ(events[2], Update(StreamingContent{1, Text{"a"}}));
  EXPECT_EQ(parser.phase(), KimiParser::Phase::kToolSection);
  events.clear();
  // im_end completes the turn: the events carry the finished messages, including the call named
  // and identified by "c", and the phase returns to thinking for the next turn.
  ASSERT_TRUE(parser.feed(*tok->encode_special("im_end"), events));
  EXPECT_TRUE(parser.is_complete());
  EXPECT_EQ(parser.phase(), KimiParser::Phase::kThinking);
  std::vector<Message> completed;
  for (const Update& u : events) completed.push_back(*u.complete());
  EXPECT_EQ(kimi_summaries(completed),
            (std::vector<std::string>{"thinking:r", "text:a", "call:c#c()", "end"}));

  // A turn of only im_end: a header and the end-of-turn message.
  events.clear();
  // A second turn runs on the same parser without reset, since completing the first already
  // restored the start phase.
  ASSERT_TRUE(parser.feed(*tok->encode_special("im_end"), events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], header);
  EXPECT_TRUE(events[1].complete()->content->is<ModelEndSampling>());

  // Starting in text, the text has index 0 and think markers are text.
  KimiParser text_parser(tok, false);
  events.clear();
  // In text mode the think markers change nothing, so the last delta is the text of </think>,
  // still at content index 0.
  for (Rank id : sample(*tok, {kThink, "a", kThinkEnd})) ASSERT_TRUE(text_parser.feed(id, events));
  EXPECT_EQ(events.back(), Update(StreamingContent{0, Text{"</think>"}}));
  EXPECT_EQ(text_parser.phase(), KimiParser::Phase::kText);
  // After reset the parser counts as complete, and finish emits nothing because no turn is open.
  text_parser.reset();
  EXPECT_TRUE(text_parser.is_complete());
  events.clear();
  ASSERT_TRUE(text_parser.finish(events));
  EXPECT_TRUE(events.empty());
}

TEST(KimiParser, SampledTurns__start__tokens) {
  KIMI_TOKENIZER_OR_SKIP(tok);
  struct Case {
    const char* name;
    bool starts_in_thinking;
    std::vector<Piece> pieces;
    std::vector<std::string> messages;
  };
  // Ids of the form "functions.NAME:N" give NAME as the tool name, while other ids are the name
  // themselves; "end*" marks an end made up because sampling stopped without im_end.
  const Case cases[] = {
      {"a repeated leading <think> is dropped", true,
       {kThink, "r", kThinkEnd, "a", kImEnd}, {"thinking:r", "text:a", "end"}},
      {"a later <think> is thinking text", true,
       {"r", kThink, "s", kThinkEnd, "a", kImEnd}, {"thinking:r<think>s", "text:a", "end"}},
      {"thinking without </think>: no text message", true, {"r r", kImEnd},
       {"thinking:r r", "end"}},
      {"without im_end the end is synthetic", true, {"r", kThinkEnd, "a"},
       {"thinking:r", "text:a", "end*"}},
      {"stopped inside thinking", true, {"r"}, {"thinking:r", "end*"}},
      {"empty thinking and text make no message", true,
       {kThinkEnd, kSectionBegin, kCallBegin, "functions.get_weather:0", kArgs,
        R"({"city": "Paris", "days": 3})", kCallEnd, kSectionEnd, kImEnd},
       {"call:get_weather#functions.get_weather:0(city=\"Paris\", days=3)", "end"}},
      {"text before the section is kept with its line breaks", true,
       {"r", kThinkEnd, "\n\nLet me check.\n", kSectionBegin, kCallBegin, "lookup", kArgs, "{}",
        kCallEnd, kCallBegin, "functions.f", kArgs, " { } ", kCallEnd, kSectionEnd, kImEnd},
       {"thinking:r", "text:\n\nLet me check.\n", "call:lookup#lookup()",
        "call:functions.f#functions.f()", "end"}},
      {"an empty section gives no call", false, {"a", kSectionBegin, kSectionEnd, kImEnd},
       {"text:a", "end"}},
      {"starting in text, think markers are text", false,
       {kThink, "r", kThinkEnd, "a", kImEnd}, {"text:<think>r</think>a", "end"}},
      {"arguments keep member order, quotes and big integers", false,
       {kSectionBegin, kCallBegin, "functions.f:1", kArgs,
        R"({"z": "x", "a": 123456789012345678901234567890, "o": {"b": [1, 2.50], "a": null}})",
        kCallEnd, kSectionEnd, kImEnd},
       {"call:f#functions.f:1(z=\"x\", a=123456789012345678901234567890, "
        "o={\"b\":[1,2.5],\"a\":null})",
        "end"}},
      {"an empty name before the colon", false,
       {kSectionBegin, kCallBegin, "functions.:2", kArgs, "{}", kCallEnd, kSectionEnd, kImEnd},
       {"call:#functions.:2()", "end"}},
      {"a token after im_end starts a new turn", false, {"a", kImEnd, "b", kImEnd},
       {"text:a", "end", "text:b", "end"}},
      {"markers spelled out in text are text", false,
       {"<|im_end|> and <|tool_calls_section_begin|>", kImEnd},
       {"text:<|im_end|> and <|tool_calls_section_begin|>", "end"}},
  };
  // The case name goes into each failure message so a broken row can be found.
  for (const Case& c : cases) {
    auto messages = parse(tok, c.starts_in_thinking, c.pieces);
    ASSERT_TRUE(messages) << c.name << ": " << messages.error().message();
    EXPECT_EQ(kimi_summaries(*messages), c.messages) << c.name;
  }
  // Only im_end: the completion parser reports an empty response.
  auto empty = parse(tok, true, {kImEnd});
  // The parser yields only the end message here, which CompletionParser rejects as a response with
  // no content.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Sampling completed without message content");
}

TEST(KimiParser, Failures__tokens) {
  KIMI_TOKENIZER_OR_SKIP(tok);
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string message;
  };
  // Token positions in "expected Kimi tool call at token N" count from after the section begin:
  // the stray "x" is token 0, and the "\n" is token 5, after the five tokens of the first call.
  const Case cases[] = {
      {"tokens after the section end", {kSectionBegin, kSectionEnd, "x", kImEnd},
       "Kimi tool section did not close"},
      {"a section begin alone", {"a", kSectionBegin, kImEnd}, "Kimi tool section did not close"},
      {"a section end alone after its begin is needed", {kSectionBegin, kCallBegin, kImEnd},
       "Kimi tool section did not close"},
      {"text before the first call", {kSectionBegin, "x", kCallBegin, "c", kArgs, "{}", kCallEnd,
                                      kSectionEnd, kImEnd},
       "expected Kimi tool call at token 0"},
      {"text between calls",
       {kSectionBegin, kCallBegin, "c", kArgs, "{}", kCallEnd, "\n", kCallBegin, "d", kArgs, "{}",
        kCallEnd, kSectionEnd, kImEnd},
       "expected Kimi tool call at token 5"},
      {"a call that does not close",
       {kSectionBegin, kCallBegin, "c", kArgs, "{}", kSectionEnd, kImEnd},
       "Kimi tool call did not close"},
      {"a call without delimiter", {kSectionBegin, kCallBegin, "c", kCallEnd, kSectionEnd, kImEnd},
       "Kimi tool call has no argument delimiter"},
      {"a delimiter after the call end does not count",
       {kSectionBegin, kCallBegin, "c", kCallEnd, kArgs, kSectionEnd, kImEnd},
       "Kimi tool call has no argument delimiter"},
      {"arguments that are an array", {kSectionBegin, kCallBegin, "c", kArgs, "[1]", kCallEnd,
                                       kSectionEnd, kImEnd},
       "Kimi tool arguments must be a JSON object"},
      {"a section closed by finish is still checked", {kSectionBegin, kCallBegin},
       "Kimi tool section did not close"},
  };
  for (const Case& c : cases) {
    // ids is the whole completion, compared below with the tokens the error names.
    const std::vector<Rank> ids = sample(*tok, c.pieces);
    auto messages = parse(tok, false, c.pieces);
    ASSERT_FALSE(messages) << c.name;
    EXPECT_EQ(messages.error().message(), c.message) << c.name;
    // Every structural failure in this table has the OtherParseError class, with a fixed message.
    EXPECT_EQ(messages.error().python_class_name(), "OtherParseError") << c.name;
    // Fixed texts name no tokens of their own: the completion parser gives all sampled ones.
    EXPECT_EQ(messages.error().sampled_tokens(), ids) << c.name;
  }
}

TEST(KimiParser, ArgumentErrorsNameTheArgumentTokens) {
  KIMI_TOKENIZER_OR_SKIP(tok);
  // Inside the object {"a": ...} these 129 arrays make 130 levels, over the 128 limit. Column 134
  // is the six characters of {"a": plus 128 brackets, where the depth is first exceeded.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  struct Case {
    const char* name;
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"empty arguments", "",
       "invalid Kimi tool arguments: EOF while parsing a value at line 1 column 0"},
      {"a bare word", "nope", "invalid Kimi tool arguments: expected ident at line 1 column 2"},
      {"nesting beyond 128", "{\"a\": " + deep + "}",
       "invalid Kimi tool arguments: recursion limit exceeded at line 1 column 134"},
  };
  for (const Case& c : cases) {
    // The arguments text sits alone between the delimiter and the call end, so for non-empty
    // arguments the named tokens are just its own.
    auto messages = parse(tok, false, {kSectionBegin, kCallBegin, "c", kArgs, c.arguments, kCallEnd,
                                       kSectionEnd, kImEnd});
    ASSERT_FALSE(messages) << c.name;
    EXPECT_EQ(messages.error().message(), c.message) << c.name;
    // Empty arguments have no tokens of their own, so the error falls back to every sampled token:
    // the same list with the empty piece left out.
    const std::vector<Rank> argument_tokens =
        c.arguments.empty() ? sample(*tok, {kSectionBegin, kCallBegin, "c", kArgs, kCallEnd,
                                            kSectionEnd, kImEnd})
                            : sample(*tok, {c.arguments});
    EXPECT_EQ(messages.error().sampled_tokens(), argument_tokens) << c.name;
  }
  // 128 levels are read.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  // 127 arrays inside the object make exactly 128 levels, which parse.
  auto read = parse(tok, false, {kSectionBegin, kCallBegin, "c", kArgs, "{\"a\": " + ok + "}",
                                 kCallEnd, kSectionEnd, kImEnd});
  EXPECT_TRUE(read) << read.error().message();
}

TEST(KimiParser, Utf8Failures) {
  KIMI_TOKENIZER_OR_SKIP(tok);
  // A token holding the first byte of a three-byte character.
  const Rank lead = id_with_bytes(*tok, "\xe4");
  ASSERT_NE(lead, 0xFFFFFFFFu);
  const Rank think_end = *tok->encode_special("</think>");
  const Rank im_end = *tok->encode_special("im_end");
  const Rank section_begin = *tok->encode_special("tool_calls_section_begin");
  struct Case {
    const char* name;
    bool starts_in_thinking;
    std::vector<Rank> ids;
    std::string detail;
    std::vector<Rank> named;
  };
  // A marker right after the lone lead byte ends a message on an incomplete character; the error
  // names only the lead token.
  const Case cases[] = {
      {"a marker inside a character of thinking", true, {lead, think_end, im_end},
       "incomplete UTF-8 sequence at message boundary", {lead}},
      {"im_end inside a character of text", false, {lead, im_end},
       "incomplete UTF-8 sequence at message boundary", {lead}},
      {"the section begin inside a character", false, {lead, section_begin, im_end},
       "incomplete UTF-8 sequence at message boundary", {lead}},
  };
  for (const Case& c : cases) {
    CompletionParser parser(std::make_unique<KimiParser>(tok, c.starts_in_thinking));
    auto messages = parser.parse_tokens(c.ids);
    ASSERT_FALSE(messages) << c.name;
    const ContentParseError* content = messages.error().content_error();
    ASSERT_NE(content, nullptr) << c.name << ": " << messages.error().message();
    EXPECT_EQ(content->kind_name(), "utf8_content") << c.name;
    EXPECT_EQ(content->detail(), c.detail) << c.name;
    EXPECT_EQ(messages.error().sampled_tokens(), c.named) << c.name;
  }
  // A broken character in a call id fails the final decoding, naming the id's tokens.
  CompletionParser parser(std::make_unique<KimiParser>(tok, false));
  // Here the lead byte sits in the call id rather than in streamed content, so the detail differs
  // from the cases above while the error still names only that token.
  std::vector<Rank> ids = sample(*tok, {kSectionBegin, kCallBegin});
  ids.push_back(lead);
  for (Rank id : sample(*tok, {kArgs, "{}", kCallEnd, kSectionEnd, kImEnd})) ids.push_back(id);
  auto messages = parser.parse_tokens(ids);
  ASSERT_FALSE(messages);
  ASSERT_NE(messages.error().content_error(), nullptr) << messages.error().message();
  EXPECT_TRUE(messages.error().content_error()->detail().starts_with(
      "Could not decode content as UTF-8: "))
      << messages.error().content_error()->detail();
  EXPECT_EQ(messages.error().sampled_tokens(), std::vector<Rank>{lead});
}

TEST(KimiParser, CompletionParserIdsAndReuse) {
  KIMI_TOKENIZER_OR_SKIP(tok);
  CompletionParser parser(std::make_unique<KimiParser>(tok, true));
  // Reserving the prompt's calls marks "functions.f:0" as taken before parsing.
  parser.reserve_prompt_tool_call_ids(std::vector{call_id("f", "functions.f:0")});
  // A sampled id already used in the prompt is replaced; a blank one too.
  auto messages = parser.parse_tokens(sample(
      *tok, {kThinkEnd, kSectionBegin, kCallBegin, "functions.f:0", kArgs, "{}", kCallEnd,
             kCallBegin, " ", kArgs, "{}", kCallEnd, kSectionEnd, kImEnd}));
  ASSERT_TRUE(messages) << messages.error().message();
  // The sampled "functions.f:0" becomes "functions.f:1", and the blank id " " becomes "functions.
  // :2", keeping " " as the name; the replacements are numbered 1 and 2 in order.
  EXPECT_EQ(kimi_summaries(*messages),
            (std::vector<std::string>{"call:f#functions.f:1()", "call: #functions. :2()", "end"}));
  // The parser is ready for the next completion.
  auto again = parser.parse_tokens(sample(*tok, {"x", kThinkEnd, "y", kImEnd}));
  // The parser was built starting in thinking, and the second parse starts there again, so "x"
  // before </think> is thinking.
  ASSERT_TRUE(again);
  EXPECT_EQ(kimi_summaries(*again), (std::vector<std::string>{"thinking:x", "text:y", "end"}));
}

}  // namespace
}  // namespace ossel
