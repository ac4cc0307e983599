// V0Parser on the real o200k chat tokenizer: the event stream of a sampled turn, messages of
// every author and kind, headerless calls, the tool-call payload checks, unfinished streams and
// the tokens each error carries.
#include "ossel/formats/v0/v0_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "v0_test_util.h"

namespace ossel {
namespace {

using testing::Piece;
using testing::special;

// Each Piece names one of the format's special tokens; testing::sample turns a list of such
// pieces, mixed with plain text pieces, into the ids a model would have sampled.
const Piece kUser = special("message_user");
const Piece kModel = special("message_model");
const Piece kTool = special("message_tool");
const Piece kText = special("content_text");
const Piece kThinking = special("content_thinking");
const Piece kToolError = special("content_tool_error");
const Piece kCallJson = special("content_invoke_tool_json");
const Piece kCallText = special("content_invoke_tool_text");
const Piece kImage = special("content_image");
const Piece kEnd = special("end_message");
const Piece kEndSampling = special("content_model_end_sampling");
// Used only as a stray token between messages, which the parser passes over without an error.
const Piece kAudioEnd = special("audio_end");

// The events of feeding `ids` and then finishing, straight from a V0Parser; an error stops it.
struct Fed {
  // Every event emitted before the error or the end, including those that finish produced.
  std::vector<Update> updates;
  // Set by the first failing feed or by finish; a feed error stops the loop, so no later id is
  // seen.
  std::optional<ParseError> error;
  // Stays false after a failing feed because the early return skips the read; after a failing
  // finish it is still read.
  bool is_complete = false;
};
// Uses a fresh parser on each call, so no state carries over between cases. finish always runs
// after the last id, so an unfinished stream either completes its open message or reports an
// error.
Fed feed_all(const SharedTokenizer& tokenizer, const std::vector<Rank>& ids) {
  V0Parser parser(tokenizer);
  Fed fed;
  for (Rank id : ids) {
    // The parser appends to fed.updates in place, so events from the ids before a failing one stay
    // in the result.
    if (auto r = parser.feed(id, fed.updates); !r) {
      fed.error = r.error();
      return fed;
    }
  }
  // finish flushes whatever block is still open, and its error goes into the same field as a feed
  // error.
  if (auto r = parser.finish(fed.updates); !r) fed.error = r.error();
  fed.is_complete = parser.is_complete();
  return fed;
}

// The streamed text of the AppendContent events.
std::string streamed(const std::vector<Update>& updates) {
  // Only AppendContent events add text; header and completion events are skipped.
  std::string text;
  for (const Update& u : updates) {
    if (const auto* chunk = u.append_content()) {
      // Every streamed chunk in these tests must belong to the message's first content.
      EXPECT_EQ(chunk->content_index, 0u);
      text += chunk->content.text();
    }
  }
  return text;
}

TEST(V0Parser, ModelTurnStreamsThenCompletes) {
  OSSEL_O200K_OR_SKIP(tok);
  // Model header, text block, 'hello', end_message, then end of sampling, which becomes a message
  // of its own.
  const auto ids = testing::sample(*tok, {kModel, kText, "hello", kEnd, kEndSampling});
  const Fed fed = feed_all(tok, ids);
  ASSERT_FALSE(fed.error.has_value()) << fed.error->message();
  EXPECT_TRUE(fed.is_complete);
  // At least four updates: a header, one chunk and two completions. 'hello' may span several
  // tokens, so there can be more chunks.
  ASSERT_GE(fed.updates.size(), 4u);
  const auto* header = fed.updates.front().new_message();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(*header, (StreamingMessageHeader{Author{AuthorKind::kModel, std::nullopt}, std::nullopt}));
  EXPECT_EQ(streamed(fed.updates), "hello");
  // Every update between the header and the two trailing completions must be a text chunk; the
  // bound i + 2 < size stops before the last two.
  for (std::size_t i = 1; i + 2 < fed.updates.size(); ++i) {
    ASSERT_NE(fed.updates[i].append_content(), nullptr) << i;
    EXPECT_TRUE(std::holds_alternative<Text>(fed.updates[i].append_content()->content.as_variant()));
  }
  // The text message completes at end_message, and the end-of-sampling token then completes a
  // second, separate message.
  const Message* text = fed.updates[fed.updates.size() - 2].complete();
  const Message* end = fed.updates.back().complete();
  ASSERT_NE(text, nullptr);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(testing::v0_summary(*text), "Model:text:hello");
  EXPECT_EQ(testing::v0_summary(*end), "Model:end");
}

TEST(V0Parser, NamedAuthorAndThinkingChunks) {
  OSSEL_O200K_OR_SKIP(tok);
  // Ordinary text between a user header and the content token becomes the author's name, here Ann.
  const Fed fed = feed_all(tok, testing::sample(*tok, {kUser, "Ann", kText, "hi", kEnd}));
  ASSERT_FALSE(fed.error.has_value()) << fed.error->message();
  ASSERT_NE(fed.updates.front().new_message(), nullptr);
  EXPECT_EQ(fed.updates.front().new_message()->author, (Author{AuthorKind::kUser, "Ann"}));
  EXPECT_EQ(streamed(fed.updates), "hi");
  // There is no end of sampling here, so the last update is the completion of the text message.
  ASSERT_NE(fed.updates.back().complete(), nullptr);
  EXPECT_EQ(testing::v0_summary(*fed.updates.back().complete()), "User(Ann):text:hi");

  // Thinking streams like text: the update right after the header is already a chunk, and it holds
  // Thinking rather than Text.
  const Fed thought = feed_all(tok, testing::sample(*tok, {kModel, kThinking, "hmm", kEnd}));
  ASSERT_FALSE(thought.error.has_value());
  ASSERT_GE(thought.updates.size(), 3u);
  ASSERT_NE(thought.updates[1].append_content(), nullptr);
  EXPECT_TRUE(
      std::holds_alternative<Thinking>(thought.updates[1].append_content()->content.as_variant()));
}

// Kinds other than text and thinking stream nothing; a tool message keeps its author name.
TEST(V0Parser, NonStreamingKindsCompleteAtEndMessage) {
  OSSEL_O200K_OR_SKIP(tok);
  // Ordinary text after a tool header is its name. Tool-error content does not stream, so there
  // are exactly two updates: the header and the completion.
  const Fed fed = feed_all(tok, testing::sample(*tok, {kTool, "calc", kToolError, "boom", kEnd}));
  ASSERT_FALSE(fed.error.has_value());
  ASSERT_EQ(fed.updates.size(), 2u);
  EXPECT_EQ(testing::v0_summary(*fed.updates[1].complete()), "Tool(calc):tool_error:boom");
}

TEST(V0Parser, completion__messages) {
  OSSEL_O200K_OR_SKIP(tok);
  struct Case {
    std::string label;
    std::vector<Piece> pieces;
    std::vector<std::string> messages;
  };
  // Rules these cases show: leading noise is dropped; stray end_message and audio_end between
  // messages are ignored; a block with no header is a model message; inside an open block another
  // special token is kept as its <|name|> text, so only end_message closes it. Depth example: the
  // payload object, the args object and 126 arrays make 128 levels, which is accepted; the error
  // test's 127 arrays make 129, which is refused.
  const Case cases[] = {
      {"leading ordinary tokens are dropped", {"noise", kModel, kText, "a", kEnd, kEndSampling},
       {"Model:text:a", "Model:end"}},
      {"stray end_message and audio_end between messages",
       {kEnd, kAudioEnd, kModel, kText, "a", kEnd, kAudioEnd, kEnd, kEndSampling},
       {"Model:text:a", "Model:end"}},
      {"headerless structured call gets an id from the driver",
       {kCallJson, R"({"name":"f","args":{"x":1,"y":"a"}})", kEnd, kEndSampling},
       {"Model:call:f(x=1, y=\"a\")", "Model:end"}},
      {"call payload with white space and nested values",
       {kModel, kCallJson, " {\"name\": \"f\", \"args\": {\"o\": {\"b\": 1, \"a\": [1, 2.50]}}}\n",
        kEnd},
       {"Model:call:f(o={\"b\":1,\"a\":[1,2.5]})"}},
      {"integer beyond 64 bits keeps its digits",
       {kCallJson, R"({"name":"f","args":{"n":123456789012345678901234567890}})", kEnd},
       {"Model:call:f(n=123456789012345678901234567890)"}},
      {"a payload 128 levels deep",
       {kCallJson,
        R"({"name":"f","args":{"d":)" + std::string(126, '[') + std::string(126, ']') + "}}", kEnd},
       {"Model:call:f(d=" + std::string(126, '[') + std::string(126, ']') + ")"}},
      {"raw text call", {kModel, kCallText, "do it", kEnd}, {"Model:raw_call:do it"}},
      {"a special token inside text is text",
       {kModel, kText, "a", kText, "b", kEnd},
       {"Model:text:a<|content_text|>b"}},
      {"end of sampling inside a block is payload",
       {kModel, kText, "a", kEndSampling, kEnd},
       {"Model:text:a<|content_model_end_sampling|>"}},
      {"unfinished model text completes with what was read",
       {kModel, kText, "hel"}, {"Model:text:hel"}},
      {"unfinished headerless thinking completes", {kThinking, "hm"}, {"Model:thinking:hm"}},
  };
  const V0Renderer renderer(tok);
  for (const Case& c : cases) {
    auto parsed = testing::parse_ids(renderer, testing::sample(*tok, c.pieces));
    ASSERT_TRUE(parsed.has_value()) << c.label << ": " << parsed.error().message();
    EXPECT_EQ(testing::v0_summaries(*parsed), c.messages) << c.label;
    // Every structured call comes out with headerless false, even one that was sampled without a
    // header. When it has no text it gets the id functions.f:0. The raw call has text, so its id
    // is not checked.
    for (const Message& m : *parsed) {
      if (const auto* call = m.content->get_if<InvokeTool>()) {
        EXPECT_FALSE(call->headerless) << c.label;
        if (!call->text.has_value()) {
          EXPECT_EQ(call->tool_call_id, "functions.f:0") << c.label;
        }
      }
    }
  }
}

// The kind of each failure, its text and the sampled tokens it carries (`own`: the tokens of the
// pieces from index `own_from`; otherwise every sampled token).
TEST(V0Parser, completion__error) {
  OSSEL_O200K_OR_SKIP(tok);
  struct Case {
    std::string label;
    std::vector<Piece> pieces;
    std::string message;
    std::optional<std::size_t> own_from;  // first piece of the error's own tokens
    std::size_t own_to = 0;               // one past the last
  };
  // Wraps a payload as a headerless structured call, so the payload is piece 1 and end_message is
  // piece 2, which matches own_from 1 and own_to 2 below.
  auto call = [](std::string payload) {
    return std::vector<Piece>{kCallJson, std::move(payload), kEnd};
  };
  // The expected text ends right after the heading, so no output is printed after it in message().
  const auto content_error = [](std::string kind, std::string detail) {
    return "Error: " + kind + "\nDetail: " + detail +
           "\n\nModel output that failed to parse:\n";
  };
  // Cases without own_from expect the error to carry every sampled token; the image case carries
  // only the tokens of 'pixels'. After a header, the next special token is read as the content
  // kind, even end_message or end of sampling, so those are reported as unknown content types.
  std::vector<Case> cases = {
      {"only ordinary tokens", {"just text"}, "Sampling completed without message content"},
      {"header then end_message opens a block of that name",
       {kTool, kEnd, kEnd}, content_error("unknown_content_type", "unknown content type: end_message")},
      {"header then end of sampling", {kModel, kEndSampling, kEnd},
       content_error("unknown_content_type", "unknown content type: model_end_sampling")},
      {"image block", {kUser, kImage, "pixels", kEnd},
       content_error("unknown_content_type", "unknown content type: image"), 2, 3},
      {"stream ends in a header", {kModel},
       content_error("unterminated_structure",
                     "stream ended before the message structure was complete")},
      {"stream ends in a named header's name", {kUser, "Ann"},
       content_error("unterminated_structure",
                     "stream ended before the message structure was complete")},
      {"stream ends in a tool error", {kModel, kToolError, "x"},
       content_error("unterminated_content", "stream ended before the message content was complete")},
      {"stream ends in a named model text", {kModel, "Bob", kText, "x"},
       content_error("unterminated_content", "stream ended before the message content was complete")},
      {"stream ends in an empty text block", {kModel, kText},
       content_error("unterminated_content", "stream ended before the message content was complete")},
  };
  // A repeated name or args key is reported as the payload not being a dictionary, while repeated
  // keys inside args get their own error naming q. Among several unknown fields the error names
  // alpha, not zeta, which comes first in the text. 127 brackets make 129 levels and fail as
  // json_syntax.
  const std::pair<std::string, std::string> payloads[] = {
      {R"({"name":"f","args":{)", "json_incomplete"},
      {R"({"name":"f","args":{}} {})", "json_syntax"},
      {R"([1])", "payload should be dictionary"},
      {R"("f")", "payload should be dictionary"},
      {R"({"name":"f","name":"g","args":{}})", "payload should be dictionary"},
      {R"({"name":"f","args":{},"args":{}})", "payload should be dictionary"},
      {R"({"name":"f","args":{},"id":"c1"})", "unsupported tool-call field `id`"},
      {R"({"zeta":1,"alpha":2,"name":3})", "unsupported tool-call field `alpha`"},
      {R"({"args":{}})", "missing field: name"},
      {R"({"name":null,"args":{}})", "missing field: name"},
      {R"({"name":3,"args":{}})", "name should be string"},
      {R"({"name":"f"})", "missing field: args"},
      {R"({"name":"f","args":[]})", "args should be dictionary"},
      {R"({"name":"f","args":{"q":1,"p":0,"q":2,"p":1}})", "invalid args.q: duplicate argument name"},
      {R"({"name":"","args":{}})", "invalid name: structured tool name must not be empty"},
      {R"({"name":"f","args":{"d":)" + std::string(127, '[') + std::string(127, ']') + "}}",
       "json_syntax"},
  };
  for (const auto& [payload, want] : payloads) {
    std::string message;
    if (want == "json_incomplete" || want == "json_syntax") {
      message = want;  // the reader's text follows; checked by prefix below
    } else if (want.starts_with("unsupported")) {
      message = want;
    } else {
      // The kind follows the detail's first word: missing gives tool_schema_missing_field, invalid
      // gives tool_schema_invalid_value, and anything else gives tool_schema_wrong_type.
      // Unsupported-field errors are compared as bare text with no frame.
      const std::string kind = want.starts_with("missing")    ? "tool_schema_missing_field"
                               : want.starts_with("invalid")  ? "tool_schema_invalid_value"
                                                              : "tool_schema_wrong_type";
      message = content_error(kind, want);
    }
    // Every payload case owns only the payload piece's tokens, pieces 1 up to 2.
    cases.push_back({"payload " + payload, call(payload), message, 1, 2});
  }

  const V0Renderer renderer(tok);
  for (const Case& c : cases) {
    const auto ids = testing::sample(*tok, c.pieces);
    auto parsed = testing::parse_ids(renderer, ids);
    ASSERT_FALSE(parsed.has_value()) << c.label;
    const std::string got = parsed.error().message();
    // The JSON reader's own detail text is not fixed, so only the framed prefix is compared, plus
    // one phrase for the depth case and one for the EOF case.
    if (c.message == "json_incomplete" || c.message == "json_syntax") {
      EXPECT_TRUE(got.starts_with("Error: " + c.message + "\nDetail: ")) << c.label << ": " << got;
      // Only the 127-bracket payload's label contains '[[['.
      if (c.label.find("[[[") != std::string::npos) {
        EXPECT_NE(got.find("recursion limit exceeded"), std::string::npos) << got;
      }
      if (c.message == "json_incomplete") {
        EXPECT_NE(got.find("EOF while parsing"), std::string::npos) << c.label;
      }
    } else {
      EXPECT_EQ(got, c.message) << c.label;
    }
    if (c.own_from.has_value()) {
      const std::vector<Piece> own(c.pieces.begin() + static_cast<std::ptrdiff_t>(*c.own_from),
                                   c.pieces.begin() + static_cast<std::ptrdiff_t>(c.own_to));
      // The expected tokens are the sample of the owned pieces taken alone.
      EXPECT_EQ(parsed.error().sampled_tokens(), testing::sample(*tok, own)) << c.label;
    } else {
      EXPECT_EQ(parsed.error().sampled_tokens(), ids) << c.label;
    }
  }
}

// Bytes that do not complete a character: at end_message the held tokens are the error's; in a
// name the name's tokens are.
TEST(V0Parser, BrokenUtf8) {
  OSSEL_O200K_OR_SKIP(tok);
  // Each id is looked up by its exact bytes. In UTF-8, lead starts a multi-byte character and
  // stray can never occur.
  const Rank lead = testing::id_with_bytes(*tok, "\xE4");
  const Rank stray = testing::id_with_bytes(*tok, "\xFF");
  ASSERT_NE(lead, 0xFFFFFFFFu);
  ASSERT_NE(stray, 0xFFFFFFFFu);
  const V0Renderer renderer(tok);

  std::vector<Rank> ids = testing::sample(*tok, {kModel, kText, "a"});
  // 'a' decodes, then the lead byte is held waiting for continuation bytes; end_message arrives
  // while it is still held.
  ids.push_back(lead);
  ids.push_back(*tok->encode_special("end_message"));
  auto cut = testing::parse_ids(renderer, ids);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(),
            "Error: internal_state_error\nDetail: Incomplete UTF-8 sequence at end of message: 1 "
            "tokens remaining\n\nModel output that failed to parse:\n");
  // Only the held token belongs to the error, not the whole block; the message's '1 tokens
  // remaining' counts that one token.
  EXPECT_EQ(cut.error().sampled_tokens(), std::vector<Rank>{lead});

  std::vector<Rank> name = testing::sample(*tok, {kUser, "A"});
  name.push_back(stray);
  const std::vector<Rank> text = testing::sample(*tok, {kText, "hi", kEnd});
  // The stray byte falls inside the name 'A', before the content token, so the error is
  // utf8_content rather than an error at end_message.
  name.insert(name.end(), text.begin(), text.end());
  auto bad_name = testing::parse_ids(renderer, name);
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_TRUE(bad_name.error().message().starts_with(
      "Error: utf8_content\nDetail: Could not decode content as UTF-8: "))
      << bad_name.error().message();
  // The name's tokens are A's first id followed by the stray id.
  EXPECT_EQ(bad_name.error().sampled_tokens(),
            (std::vector<Rank>{*tok->encode_ordinary("A")->begin(), stray}));

  // Held bytes at the end of an unfinished text: the text so far completes, but the parse is
  // not complete.
  std::vector<Rank> open = testing::sample(*tok, {kModel, kText, "ab"});
  // No end_message follows, so the block is still open when finish runs.
  open.push_back(lead);
  V0Parser parser(tok);
  std::vector<Update> updates;
  for (Rank id : open) ASSERT_TRUE(parser.feed(id, updates));
  // finish completes the text from its decoded part 'ab', yet is_complete stays false because
  // bytes were still held.
  ASSERT_TRUE(parser.finish(updates));
  ASSERT_NE(updates.back().complete(), nullptr);
  EXPECT_EQ(testing::v0_summary(*updates.back().complete()), "Model:text:ab");
  EXPECT_FALSE(parser.is_complete());
}

TEST(V0Parser, ResetReturnsToIdle) {
  OSSEL_O200K_OR_SKIP(tok);
  V0Parser parser(tok);
  std::vector<Update> updates;
  for (Rank id : testing::sample(*tok, {kUser, "Ann", kText, "x"})) {
    ASSERT_TRUE(parser.feed(id, updates));
  }
  // The stream stops inside the text block.
  EXPECT_EQ(parser.state(), V0Parser::State::kContentBlock);
  // reset drops the open message without emitting it. updates is cleared next, so the later check
  // sees only the second message.
  parser.reset();
  EXPECT_EQ(parser.state(), V0Parser::State::kIdle);
  // After reset the parser is idle, and an idle parser reports complete.
  EXPECT_TRUE(parser.is_complete());
  updates.clear();
  for (Rank id : testing::sample(*tok, {kModel, kText, "y", kEnd})) {
    ASSERT_TRUE(parser.feed(id, updates));
  }
  EXPECT_EQ(testing::v0_summary(*updates.back().complete()), "Model:text:y");
}

}  // namespace
}  // namespace ossel
