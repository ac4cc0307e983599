// The completion parser on the fake format: the parse protocol, its errors and the tokens they
// carry, the update-stream checks, tool-call ids with prompt reservations, and random ids.
#include "ossel/chat/completion_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fake_format.h"
#include "ossel/serial/serial.h"

namespace ossel {
namespace {

using testing::FakeFormat;
using testing::FakeTokenizer;

// Fixture around one FakeFormat; the tests take their parsers and special ids from it, and a test
// may reuse one parser across many parses.
class CompletionParserTest : public ::testing::Test {
 protected:
  // Builds a parser for `prompt`, which is empty by default; the prompt's tool-call ids become
  // reservations, as the tool-call id test shows.
  std::unique_ptr<CompletionParser> parser(std::span<const Message> prompt = {}) {
    auto made = format_.parser_for_prompt(prompt);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }
  Rank start() const { return format_.id("im_start"); }
  Rank end() const { return format_.id("im_end"); }
  // The fake parser ends a message as a tool call when it sees the "audio" special.
  Rank call() const { return format_.id("audio"); }
  Rank think() const { return format_.id("<think>"); }

  // <im_start> text <audio>: a tool call named by `text` ("name#id" gives an id).
  std::vector<Rank> tool_call(std::string_view text) const {
    std::vector<Rank> ids = {start()};
    // Each character becomes the id equal to its byte value, which the fake tokenizer decodes back
    // to that byte ('h' gives "h" below). The unsigned char cast keeps bytes of 0x80 and above
    // from turning negative before widening.
    for (char c : text) ids.push_back(static_cast<unsigned char>(c));
    ids.push_back(call());
    return ids;
  }

  FakeFormat format_;
};

// Fills an ImageAssetPointerTokenSpan, with both virtual sizes unset unless given, and returns it
// as a Span.
Span image_span(std::string location, std::uint32_t width, std::uint32_t height,
                std::uint32_t num_tokens, ImageFormat format = ImageFormat::kPng,
                std::optional<std::uint32_t> virtual_width = std::nullopt,
                std::optional<std::uint32_t> virtual_height = std::nullopt) {
  ImageAssetPointerTokenSpan span;
  span.location = std::move(location);
  span.format = format;
  span.width = width;
  span.height = height;
  span.num_tokens = num_tokens;
  span.virtual_width = virtual_width;
  span.virtual_height = virtual_height;
  return span;
}

Span dmel_span(Rank target) {
  DmelTokenSpan span;
  span.target_audio_token = target;
  return span;
}

// Joins the id lists in order, so several tool calls and an end marker form one sampled stream.
std::vector<Rank> concat(std::initializer_list<std::vector<Rank>> parts) {
  std::vector<Rank> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Parsing the same ids twice on one parser shows that each parse_tokens call starts from a clean
// state. Here <think> before any text makes "hm" a Thinking message, each <im_end> adds a
// ModelEndSampling message, and 0xC3 0xA9 are the two UTF-8 bytes of é, fed as separate ids and
// joined by the decoder.
TEST_F(CompletionParserTest, ParsesMessagesAndResetsAfterEachParse) {
  auto p = parser();
  const std::vector<Rank> ids = {start(), think(), 'h', 'm', end(), start(), 0xC3, 0xA9, end()};
  for (int round = 0; round < 2; ++round) {
    auto messages = p->parse_tokens(ids);
    ASSERT_TRUE(messages.has_value()) << messages.error().message();
    ASSERT_EQ(messages->size(), 4u);
    EXPECT_EQ((*messages)[0].content->get_if<Thinking>()->text, "hm");
    EXPECT_TRUE((*messages)[1].content->is<ModelEndSampling>());
    EXPECT_EQ((*messages)[2].content->get_if<Text>()->text, "é");
    EXPECT_TRUE(p->sampled_tokens().empty());
  }
  // Finishing with nothing fed gives nothing and fails nothing.
  auto nothing = p->parse_tokens({});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
}

// feed appends updates to `out` one token at a time: <im_start> yields a new-message header and
// 'h' yields an append of "h".
TEST_F(CompletionParserTest, StreamingFeedKeepsOutputOnError) {
  auto p = parser();
  std::vector<Update> out;
  ASSERT_TRUE(p->feed(start(), out).has_value());
  ASSERT_TRUE(p->feed('h', out).has_value());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].new_message(), nullptr);
  EXPECT_EQ(out[1].append_content()->content.text(), "h");
  // A second header after content: the stream check fails, the header is not appended.
  auto failed = p->feed(start(), out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Error: internal_state_error\nDetail: parser emitted a second message header before "
            "completing the first\n\nModel output that failed to parse:\n");
  // The error carries every token fed so far, including the header that failed, and the parser's
  // own record is then cleared.
  EXPECT_EQ(failed.error().sampled_tokens(), (std::vector<Rank>{start(), 'h', start()}));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(p->sampled_tokens().empty());
}

// One failing input: the ids, the expected message without the failed-output tail, and the tokens
// the error should carry.
struct ErrorCase {
  const char* name;
  std::vector<Rank> ids;
  const char* message;
  std::vector<Rank> error_tokens;  // empty: every sampled token
};

// One parser serves every case, so each case also proves that the previous failure left no state
// behind.
TEST_F(CompletionParserTest, ErrorsCarryTheSampledTokens) {
  const std::string failed_output = "\n\nModel output that failed to parse:\n";
  // A lone tool call closes its message but never sets the turn complete, since only <im_end>
  // does. A bare <im_end> yields only an end marker, and 'x' is id 120 with no special name. 0xE2
  // opens a multi-byte sequence that 0xFF or <im_end> cuts short, so those errors name only the
  // bytes still held by the decoder, not the 'o' and 'k' already emitted.
  const std::vector<ErrorCase> cases = {
      {"end marker never came",
       tool_call("f"),
       "Error: unterminated_structure\nDetail: stream ended before the message structure was "
       "complete",
       {}},
      {"turn ends before any content", {end()}, "Sampling completed without message content", {}},
      {"message with empty text",
       {start(), end()},
       "Sampling completed without message content",
       {}},
      {"content cut off",
       {start(), 'h', 'i'},
       "Error: unterminated_content\nDetail: stream ended before the message content was "
       "complete",
       {}},
      {"no header",
       {'x'},
       "Error: missing_message_header\nDetail: expected message header, got "
       "token 120",
       {}},
      {"bad byte names only the decoder's tokens",
       {start(), 'o', 'k', 0xE2, 0xFF},
       "Error: utf8_content\nDetail: invalid streamed UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 0",
       {0xE2, 0xFF}},
      {"held bytes at the end marker",
       {start(), 'o', 0xE2, end()},
       "Error: utf8_content\nDetail: incomplete UTF-8 sequence at message boundary",
       {0xE2}},
  };
  auto p = parser();
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = p->parse_tokens(c.ids);
    ASSERT_FALSE(parsed.has_value());
    // Structure and content errors announce the failed output; EmptyResponse does not.
    const bool is_detailed = std::string_view(c.message).starts_with("Error: ");
    EXPECT_EQ(parsed.error().message(), c.message + (is_detailed ? failed_output : ""));
    // An empty error_tokens list means the error must carry all of the case's ids.
    EXPECT_EQ(parsed.error().sampled_tokens(), c.error_tokens.empty() ? c.ids : c.error_tokens);
    EXPECT_TRUE(p->sampled_tokens().empty());
  }

  // The partial message travels with the unterminated-content error.
  auto cut = p->parse_tokens(std::vector<Rank>{start(), 'h', 'i'});
  ASSERT_FALSE(cut.has_value());
  // The fake parser's finish builds this partial message from the text streamed so far.
  const auto& unterminated =
      std::get<ContentParseError::UnterminatedContent>(cut.error().content_error()->value);
  ASSERT_TRUE(unterminated.partial_message.has_value());
  EXPECT_EQ(unterminated.partial_message->content->get_if<Text>()->text, "hi");
}

// parse takes spans and stops at the first non-text span. The error shows that span's debug text
// and carries only the text tokens before it, here <im_start> and 'h'.
TEST_F(CompletionParserTest, NonTextSpanFailsWithTheTokensBeforeIt) {
  auto p = parser();
  const std::vector<Span> spans = {Span::text({start(), 'h'}), image_span("img.png", 4, 2, 3),
                                   Span::text({end()})};
  auto parsed = p->parse(spans);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(),
            "Parser only supports text tokens, got ImageAssetPointerTokenSpan("
            "ImageAssetPointerTokenSpan { location: \"img.png\", format: Png, width: 4, height: 2, "
            "num_tokens: 3, virtual_width: None, virtual_height: None })");
  EXPECT_EQ(parsed.error().sampled_tokens(), (std::vector<Rank>{start(), 'h'}));

  // Text spans alone parse.
  const std::vector<Span> text = {Span::text({start(), 'h'}), Span::text({'i', end()})};
  // Text split across spans still joins into one message: 'h' from the first span and 'i' from the
  // second give "hi".
  auto ok = p->parse(text);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->front().content->get_if<Text>()->text, "hi");
}

// Python hands spans over as TokenSpan values; the error names the span inside its TokenSpan.
TEST_F(CompletionParserTest, NonTextTokenSpanIsNamedAsATokenSpan) {
  auto p = parser();
  // The padding span, wrapped in a TokenSpan, is the one that fails; the error text shows the
  // TokenSpan wrapper around it.
  const std::vector<TokenSpan> spans = {{Span::text({start(), 'h'})}, {Span::padding(3)}};
  auto parsed = p->parse(spans);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(),
            "Parser only supports text tokens, got TokenSpan { span: "
            "PaddingTokenSpan(PaddingTokenSpan { num_tokens: 3 }) }");
  EXPECT_EQ(parsed.error().sampled_tokens(), (std::vector<Rank>{start(), 'h'}));
  EXPECT_TRUE(p->sampled_tokens().empty());

  const std::vector<TokenSpan> text = {{Span::text({start(), 'h'})}, {Span::text({'i', end()})}};
  auto ok = p->parse(text);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->front().content->get_if<Text>()->text, "hi");
}

// span_debug_text must match serial::debug_text for every span kind, including a location whose
// quote and newline need escaping.
TEST(SpanDebugText, AgreesWithTheSerialDebugText) {
  std::vector<Span> spans = {Span::text({1, 2}),
                             image_span("a\"b\n", 1, 2, 3, ImageFormat::kWebp, 5, 6), dmel_span(9),
                             Span::padding(4)};
  for (const Span& span : spans) EXPECT_EQ(span_debug_text(span), serial::debug_text(span));

  const Span long_location = image_span(std::string(1000, 'x'), 1, 1, 1);
  // With a limit of 256, the 1000-character location is shown as 256 'x' characters followed by
  // "..." and the closing quote.
  const std::string shown = span_debug_text(long_location, 256);
  EXPECT_NE(shown.find(std::string(256, 'x') + "...\""), std::string::npos);
  EXPECT_EQ(shown.find(std::string(257, 'x')), std::string::npos);
}

TEST_F(CompletionParserTest, ToolCallIdsSkipPromptReservationsAndDuplicates) {
  // Only the non-blank ids count as reservations: "p1" from a call and "functions.f:3" from
  // metadata. The blank ones, " \t" and "  ", are not reserved, which gives a count of 2.
  std::vector<Message> prompt(4);
  prompt[0].content = testing::tool_call_content("f", "p1");
  prompt[1].content = testing::tool_call_content("f", " \t");
  prompt[2].content = Text{"result"};
  prompt[2].message_metadata.emplace().tool_call_id = "functions.f:3";
  prompt[3].content = Text{"no id"};
  prompt[3].message_metadata.emplace().tool_call_id = "  ";
  auto p = parser(prompt);
  EXPECT_EQ(p->tool_call_ids().reserved_count(), 2u);

  // "g#p1" asks for a reserved id, "g#x" asks twice for the same free id, "#  " has an empty name
  // and a blank id, and "h# k " asks for " k ".
  const std::vector<Rank> ids = concat({tool_call("f"),
                                        tool_call("f"),
                                        tool_call("g#p1"),
                                        tool_call("g#x"),
                                        tool_call("g#x"),
                                        tool_call("#  "),
                                        tool_call("h# k "),
                                        {end()}});
  const std::vector<std::string> expected = {
      "functions.f:2",        // numbering starts after the prompt's two calls
      "functions.f:4",        // 3 is reserved by the prompt's metadata
      "functions.g:5",        // p1 is reserved by the prompt
      "x",                    // a free id is kept and consumes number 6
      "functions.g:7",        // the same id again
      "functions.unknown:8",  // blank id, empty name
      " k ",                  // kept untrimmed
  };
  // Collects the ids of tool-call messages only, skipping the trailing end marker.
  const auto call_ids = [](const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const Message& m : messages) {
      if (const auto* call = m.content->get_if<InvokeTool>()) out.push_back(*call->tool_call_id);
    }
    return out;
  };
  auto first = p->parse_tokens(ids);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(call_ids(*first), expected);

  // A failed parse in between: the next parse numbers from the reservations again.
  ASSERT_FALSE(p->parse_tokens(concat({tool_call("f"), {'x'}})).has_value());
  // Getting the same ids again shows that the failed parse's allocations were dropped.
  auto again = p->parse_tokens(ids);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(call_ids(*again), expected);
}

// The update shares kept's content. The first assign keeps the free id "mine" and takes it. The
// second assign finds "mine" taken and renames it to functions.f:1, writing to a copy, so kept
// still reads "mine" and no longer shares content with the update.
TEST(ToolCallIdAllocator, AssignCopiesSharedContent) {
  ToolCallIdAllocator allocator;
  Message kept;
  kept.content = testing::tool_call_content("f", "mine");
  std::vector<Update> updates = {Update(kept)};
  allocator.assign(updates);
  allocator.assign(updates);  // the same id again is taken now
  EXPECT_EQ(*kept.content->get_if<InvokeTool>()->tool_call_id, "mine");
  EXPECT_EQ(*updates[0].complete()->content->get_if<InvokeTool>()->tool_call_id, "functions.f:1");
  EXPECT_FALSE(updates[0].complete()->content.shares_with(kept.content));
}

TEST(UpdateStreamValidator, CheckBatch) {
  const auto complete = [](SharedContent content) {
    Message m;
    m.author.kind = AuthorKind::kModel;
    m.content = std::move(content);
    return Update(std::move(m));
  };
  const Update header = StreamingMessageHeader{};
  const Update chunk = StreamingContent{0, Text{"x"}};
  const Update empty_chunk = StreamingContent{0, Thinking{""}};
  using Phase = UpdateStreamValidator::Phase;
  // Each case gives the tokens counted before the check, the batch, whether the batch is accepted,
  // and the validator state after an accepted batch.
  struct Case {
    const char* name;
    std::size_t fed_tokens;
    std::vector<Update> batch;
    bool is_ok;
    Phase phase;  // after an accepted batch
    bool content_seen;
  };
  // An empty Thinking chunk is not content, so a second header may follow it. An end marker first
  // is rejected only after tokens were counted. Empty text, an empty tool error and an empty raw
  // call are rejected even with no tokens counted, while a structured call without a name counts
  // as content.
  const std::vector<Case> cases = {
      {"empty batch", 1, {}, true, Phase::kBetweenMessages, false},
      {"two headers without content", 1, {header, header}, true, Phase::kHeaderOpen, false},
      {"header then content", 1, {header, chunk}, true, Phase::kContentOpen, true},
      {"second header after content", 1, {header, chunk, header}, false, {}, {}},
      {"content without header", 1, {chunk}, true, Phase::kBetweenMessages, true},
      {"empty chunk is nothing", 1, {header, empty_chunk, header}, true, Phase::kHeaderOpen, false},
      {"end marker first, tokens fed", 1, {complete(ModelEndSampling{})}, false, {}, {}},
      {"end marker first, no tokens fed",
       0,
       {complete(ModelEndSampling{})},
       true,
       Phase::kBetweenMessages,
       false},
      {"end marker after content",
       1,
       {chunk, complete(ModelEndSampling{})},
       true,
       Phase::kBetweenMessages,
       true},
      {"empty text", 0, {complete(Text{""})}, false, {}, {}},
      {"empty tool error", 0, {complete(ToolError{""})}, false, {}, {}},
      {"raw call with empty text", 0, {complete(InvokeTool::raw(""))}, false, {}, {}},
      {"structured call with empty name counts",
       1,
       {complete(InvokeTool{})},
       true,
       Phase::kBetweenMessages,
       true},
      {"image counts", 1, {header, complete(ImagePointer{})}, true, Phase::kBetweenMessages, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateStreamValidator validator;
    // Counting tokens stands in for the parser having fed them.
    for (std::size_t i = 0; i < c.fed_tokens; ++i) validator.count_token();
    auto checked = validator.check_batch(c.batch);
    ASSERT_EQ(checked.has_value(), c.is_ok);
    if (!c.is_ok) {
      // Errors from the validator carry no tokens of their own.
      EXPECT_TRUE(checked.error().sampled_tokens().empty());
      continue;
    }
    EXPECT_EQ(validator.phase(), c.phase);
    EXPECT_EQ(validator.content_seen(), c.content_seen);
    // finish succeeds only when no token was counted or content was seen; for example "empty
    // batch" with one token counted fails here.
    EXPECT_EQ(validator.finish().has_value(), c.fed_tokens == 0 || c.content_seen);
  }
}

// Random ids over the fake format's alphabet: every parse ends in messages or in an error whose
// tokens are a run of the fed ids, and parsing the same ids again gives the same outcome.
TEST_F(CompletionParserTest, RandomIdsEndInMessagesOrErrors) {
  // Mixes specials, ASCII, pieces of multi-byte and invalid UTF-8, the fake tokenizer's named ids,
  // and larger ids.
  const std::vector<Rank> alphabet = {start(),
                                      end(),
                                      call(),
                                      think(),
                                      'a',
                                      'b',
                                      '#',
                                      ' ',
                                      0xC3,
                                      0xA9,
                                      0xE2,
                                      0x82,
                                      0xAC,
                                      0xFF,
                                      FakeTokenizer::kAb,
                                      FakeTokenizer::kNoBytes,
                                      999,
                                      70000};
  // A fixed seed makes every run draw the same sequences.
  std::mt19937 rng(12345);
  std::vector<Message> prompt(1);
  // Reserves functions.a:1, so random calls named "a" must number around it.
  prompt[0].content = testing::tool_call_content("a", "functions.a:1");
  auto p = parser(prompt);
  std::size_t parsed_ok = 0;
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 23 ids, so empty input is covered too.
    std::vector<Rank> ids(rng() % 24);
    for (Rank& id : ids) id = alphabet[rng() % alphabet.size()];
    auto first = p->parse_tokens(ids);
    // The second parse on the same parser must match the first, showing that no state carries
    // across parses.
    auto second = p->parse_tokens(ids);
    ASSERT_EQ(first.has_value(), second.has_value());
    if (first) {
      ++parsed_ok;
      EXPECT_EQ(*first, *second);
    } else {
      EXPECT_EQ(first.error(), second.error());
      const auto& tokens = first.error().sampled_tokens();
      ASSERT_FALSE(tokens.empty());
      // The error's tokens must appear as one contiguous run inside the fed ids.
      EXPECT_NE(std::search(ids.begin(), ids.end(), tokens.begin(), tokens.end()), ids.end());
      EXPECT_FALSE(first.error().message().empty());
    }
    EXPECT_TRUE(p->sampled_tokens().empty());
  }
  // At least one round must succeed, so the success branch is really exercised.
  EXPECT_GT(parsed_ok, 0u);
}

}  // namespace
}  // namespace ossel
