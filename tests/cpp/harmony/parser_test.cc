// The Harmony response parser fed real token ids: events of each phase, recipients and channels,
// tool-call arguments, the end of the turn and finish, and every failure with its tokens.
#include <gtest/gtest.h>

#include "harmony_test_util.h"
#include "ossel/formats/harmony/harmony_parser.h"

namespace ossel {
namespace {

using namespace ossel::testing;
using harmony::HarmonyParser;

// Control tokens as special pieces; sample() turns them into ids with the Harmony tokenizer.
const Piece kStartTok = special("start");
const Piece kChannelTok = special("channel");
const Piece kMessageTok = special("message");
const Piece kEndTok = special("end");
const Piece kCallTok = special("call");
const Piece kReturnTok = special("return");

// One line per event: "new", "+thinking:T", "+text:T", then the completed messages as
// "thinking:T", "text:T", "call:NAME(a=V)", "end" (no metadata, channel ""), "end:main" (the
// end-of-turn message of finish, no metadata) or "end:synthetic" (weight 0.0, synthetic).
std::string describe(const Update& update) {
  // A new message header must carry the model author with no name and no channel set.
  if (const auto* header = update.new_message()) {
    EXPECT_EQ(header->author, (Author{AuthorKind::kModel, std::nullopt}));
    EXPECT_FALSE(header->channel.has_value());
    return "new";
  }
  // Every chunk in these tests targets content index 0. A chunk whose content alternative is index
  // 1 is labelled thinking and any other is labelled text.
  if (const auto* chunk = update.append_content()) {
    EXPECT_EQ(chunk->content_index, 0u);
    return std::string(chunk->content.index() == 1 ? "+thinking:" : "+text:") +
           chunk->content.text();
  }
  const Message& message = *update.complete();
  // An end-sampling message on channel "main" with no metadata is the plain end of turn added by
  // finish. With metadata it must equal the metadata of end_sampling_message(true).
  if (message.content->is<ModelEndSampling>() && message.channel == "main") {
    if (!message.message_metadata.has_value()) return "end:main";
    EXPECT_EQ(message.message_metadata, end_sampling_message(true).message_metadata);
    return "end:synthetic";
  }
  return summary(message);
}

// The described events in order, plus the first error if there was one.
struct Fed {
  std::vector<std::string> events;
  std::optional<ParseError> error;
};

// Feeds the pieces' ids to `parser`, then finishes when `finish`; stops at the first error.
Fed feed(HarmonyParser& parser, const std::vector<Piece>& pieces, bool finish = true) {
  Fed fed;
  std::vector<Update> out;
  for (Rank id : sample(*harmony_tokenizer(), pieces)) {
    // Updates pile up in out across feed and finish and are described only afterwards, so events
    // produced before a failure still appear.
    ParseResult<void> step = parser.feed(id, out);
    if (!step) {
      fed.error = step.error();
      break;
    }
  }
  // finish runs only if every id was accepted; with finish false, the parser is left mid-stream.
  if (!fed.error && finish) {
    ParseResult<void> done = parser.finish(out);
    if (!done) fed.error = done.error();
  }
  for (const Update& update : out) fed.events.push_back(describe(update));
  return fed;
}

// Declares a HarmonyParser named var on the shared tokenizer, or skips the test when the
// vocabulary file is missing.
#define OSSEL_HARMONY_PARSER_OR_SKIP(var)                                                  \
  if (!harmony_tokenizer()) GTEST_SKIP() << "o200k_base.tiktoken is not in the vocabulary folder"; \
  HarmonyParser var(harmony_tokenizer())

using Events = std::vector<std::string>;

// end closes the thinking message, start begins a new header, and return closes the answer and the
// turn with a plain "end". Body text streams as one chunk per event before each message completes.
TEST(HarmonyParser, ThinkingThenAnswerEndsTheTurnAtReturn) {
  OSSEL_HARMONY_PARSER_OR_SKIP(p);
  Fed fed = feed(p, {kChannelTok, "analysis", kMessageTok, "Let me think", kEndTok, kStartTok,
                     "assistant", kChannelTok, "final", kMessageTok, "Hi there", kReturnTok});
  ASSERT_FALSE(fed.error) << fed.error->message();
  EXPECT_EQ(fed.events, (Events{"new", "+thinking:Let", "+thinking: me", "+thinking: think",
                                "thinking:Let me think", "new", "+text:Hi", "+text: there",
                                "text:Hi there", "end"}));
}

// With the recipient in the header, the arguments are not streamed. The call completes at call
// with parsed arguments: 2.50 is shown as 2.5 and the 30-digit integer stays digit for digit. The
// turn then ends with "end:main".
TEST(HarmonyParser, ToolCallFromTheHeaderIsNotStreamed) {
  OSSEL_HARMONY_PARSER_OR_SKIP(p);
  Fed fed = feed(p, {" to=functions.get_weather", kChannelTok, "commentary json", kMessageTok,
                     "{\"city\": \"Paris\", \"days\": 3, \"opts\": {\"a\": [1, 2.50]}, "
                     "\"big\": 123456789012345678901234567890}",
                     kCallTok});
  ASSERT_FALSE(fed.error) << fed.error->message();
  EXPECT_EQ(fed.events,
            (Events{"new",
                    "call:get_weather(city=\"Paris\", days=3, opts={\"a\":[1,2.5]}, "
                    "big=123456789012345678901234567890)",
                    "end:main"}));
}

// A recipient in the channel text works like one in the header, and when both are given the
// channel's wins (c over h). "functions." with no name, plain "commentary" and unknown channels
// all give text. The channel word is read up to the ideographic space. An analysis body streams
// thinking yet still completes as a call. A start mid-body drops the partial "dropped" message, so
// only "kept" completes. Whitespace around the arguments is ignored.
TEST(HarmonyParser, ChannelsAndRecipients__completion__events) {
  OSSEL_HARMONY_PARSER_OR_SKIP(p);
  const std::vector<std::pair<std::vector<Piece>, Events>> cases = {
      {{kChannelTok, "final", kMessageTok, "ok", kReturnTok}, {"new", "+text:ok", "text:ok", "end"}},
      {{kChannelTok, "commentary to=functions.f json", kMessageTok, "{}", kCallTok},
       {"new", "call:f()", "end:main"}},
      {{" to=functions.h", kChannelTok, "commentary to=functions.c", kMessageTok, "{}", kCallTok},
       {"new", "call:c()", "end:main"}},
      {{kChannelTok, "commentary to=functions. json", kMessageTok, "x", kEndTok},
       {"new", "+text:x", "text:x", "end:synthetic"}},
      {{kChannelTok, "commentary", kMessageTok, "note", kEndTok},
       {"new", "+text:note", "text:note", "end:synthetic"}},
      {{kChannelTok, "other stuff", kMessageTok, "x", kEndTok},
       {"new", "+text:x", "text:x", "end:synthetic"}},
      {{kChannelTok, " analysis\u3000extra", kMessageTok, "x", kEndTok},
       {"new", "+thinking:x", "thinking:x", "end:synthetic"}},
      {{" to=functions.f", kChannelTok, "analysis", kMessageTok, "{\"a\": \"b\"}", kCallTok},
       {"new", "+thinking:{\"", "+thinking:a", "+thinking:\":", "+thinking: \"", "+thinking:b",
        "+thinking:\"}", "call:f(a=\"b\")", "end:main"}},
      {{kChannelTok, "final", kMessageTok, kEndTok}, {"new", "end:synthetic"}},
      {{kChannelTok, "final", kMessageTok, "dropped", kStartTok, "assistant", kChannelTok, "final",
        kMessageTok, "kept", kReturnTok},
       {"new", "+text:d", "+text:ropped", "new", "+text:ke", "+text:pt", "text:kept", "end"}},
      {{" to=functions.f", kChannelTok, "commentary json", kMessageTok, " \n {\"a\": 1}\n ",
        kCallTok},
       {"new", "call:f(a=1)", "end:main"}},
      // return outside a body still ends the turn; end after it leaves the ended phase, so
      // finish adds the synthetic end of turn.
      {{kChannelTok, "final", kMessageTok, "a", kEndTok, kReturnTok, kEndTok},
       {"new", "+text:a", "text:a", "end", "end:synthetic"}},
      {{kEndTok, "junk", kCallTok}, {"end:main"}},
      {{}, {}},
  };
  for (const auto& [pieces, events] : cases) {
    // Resetting between cases makes each completion start from a fresh turn.
    p.reset();
    Fed fed = feed(p, pieces);
    EXPECT_FALSE(fed.error) << (fed.error ? fed.error->message() : "");
    EXPECT_EQ(fed.events, events) << ::testing::PrintToString(events);
  }
}

TEST(HarmonyParser, BoundaryAndEndedStates) {
  OSSEL_HARMONY_PARSER_OR_SKIP(p);
  // A fresh parser is complete. After channel it is incomplete, and start makes it complete again.
  // After return it is incomplete while in kEnded, and finish makes it complete and leaves no
  // sampled tokens.
  EXPECT_TRUE(p.is_complete());
  std::vector<Update> out;
  const ChatTokenizer& tok = *harmony_tokenizer();
  ASSERT_TRUE(p.feed(*tok.encode_special("channel"), out));
  EXPECT_FALSE(p.is_complete());
  ASSERT_TRUE(p.feed(*tok.encode_special("start"), out));
  EXPECT_TRUE(p.is_complete());
  ASSERT_TRUE(p.feed(*tok.encode_special("return"), out));
  EXPECT_FALSE(p.is_complete());
  EXPECT_EQ(p.phase(), HarmonyParser::Phase::kEnded);
  ASSERT_TRUE(p.finish(out));
  EXPECT_TRUE(p.is_complete());
  EXPECT_TRUE(p.sampled_tokens().empty());
}

TEST(HarmonyParser, Failures__completion__error) {
  OSSEL_HARMONY_PARSER_OR_SKIP(p);
  // 200 nested levels exceed the argument parser's recursion limit; column 129 is where the 129th
  // '[' sits.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::vector<Piece> pieces;
    std::string message;
  };
  // Tokens after return, non-object arguments and malformed JSON all fail at feed or finish. A
  // stream ending inside a body gives json_incomplete, and one ending in a header or channel text
  // gives unterminated_structure.
  const std::vector<Case> cases = {
      {{kChannelTok, "final", kMessageTok, "a", kReturnTok, "more"},
       "Harmony received token {last} after the turn ended"},
      {{" to=functions.f", kChannelTok, "commentary", kMessageTok, "[1, 2]", kCallTok},
       "Error: tool_schema_wrong_type\nDetail: arguments should be object"},
      {{" to=functions.f", kChannelTok, "commentary", kMessageTok, "{", kCallTok},
       "Error: json_incomplete\nDetail: Harmony tool arguments: EOF while parsing an object at "
       "line 1 column 1"},
      {{" to=functions.f", kChannelTok, "commentary", kMessageTok, "{\"a\": nope}", kCallTok},
       "Error: json_syntax\nDetail: Harmony tool arguments: expected ident at line 1 column 8"},
      {{" to=functions.f", kChannelTok, "commentary", kMessageTok, deep, kCallTok},
       "Error: json_syntax\nDetail: Harmony tool arguments: recursion limit exceeded at line 1 "
       "column 129"},
      {{" to=functions.f", kChannelTok, "commentary", kMessageTok}, "Error: json_incomplete"},
      {{kChannelTok}, "Error: unterminated_structure\nDetail: stream ended before the message "
                      "structure was complete"},
      {{"assistant"}, "Error: unterminated_structure"},
  };
  for (const Case& c : cases) {
    p.reset();
    // The ids are taken separately so the error's recorded tokens can be compared whole, and so
    // {last} can become the id that arrived after the turn ended.
    const std::vector<Rank> ids = sample(*harmony_tokenizer(), c.pieces);
    Fed fed = feed(p, c.pieces);
    std::string message = c.message;
    if (auto at = message.find("{last}"); at != std::string::npos) {
      // "{last}" is six characters long and is replaced by the decimal form of the final id.
      message.replace(at, 6, std::to_string(ids.back()));
    }
    ASSERT_TRUE(fed.error) << message;
    EXPECT_TRUE(fed.error->message().starts_with(message)) << fed.error->message();
    // The error must carry every id fed, up to and including the one that failed.
    EXPECT_EQ(fed.error->sampled_tokens(), ids) << c.message;
  }
}

TEST(HarmonyParser, UndecodableIdsFailWithEveryToken) {
  OSSEL_HARMONY_PARSER_OR_SKIP(p);
  const ChatTokenizer& tok = *harmony_tokenizer();
  // 0xE4 is a UTF-8 lead byte that needs two continuation bytes, so on its own it cannot finish a
  // character.
  const Rank lead_byte = id_with_bytes(tok, "\xE4");
  ASSERT_NE(lead_byte, 0xFFFFFFFFu);
  const std::vector<Rank> prefix = sample(tok, {kChannelTok, "final", kMessageTok, "ok"});
  // A character cut by the end of the body.
  std::vector<Update> out;
  std::vector<Rank> ids = prefix;
  ids.push_back(lead_byte);
  // The body ends right after the lone lead byte, so the character is cut at the message boundary.
  ids.push_back(*tok.encode_special("end"));
  std::optional<ParseError> error;
  for (Rank id : ids) {
    if (auto step = p.feed(id, out); !step) {
      error = step.error();
      break;
    }
  }
  ASSERT_TRUE(error);
  EXPECT_NE(error->message().find("incomplete UTF-8 sequence at message boundary"),
            std::string::npos)
      << error->message();
  // The recorded tokens include the end id that triggered the failure.
  EXPECT_EQ(error->sampled_tokens(), ids);
  // Ids outside the vocabulary, in a header, a channel text and a body.
  for (const std::vector<Rank>& bad : {std::vector<Rank>{4'000'000'000u, 200005, 200008, 200007},
                                       std::vector<Rank>{200005, 300000, 200008},
                                       std::vector<Rank>{200005, 200008, 250000}}) {
    p.reset();
    out.clear();
    std::optional<ParseError> failed;
    for (Rank id : bad) {
      if (auto step = p.feed(id, out); !step) {
        failed = step.error();
        break;
      }
    }
    // If no feed was refused, finish is tried, so the failure may come from either step.
    if (!failed) {
      auto done = p.finish(out);
      if (!done) failed = done.error();
    }
    ASSERT_TRUE(failed) << bad.size();
    // Whatever step fails, at least one sampled id must be recorded with the error.
    EXPECT_FALSE(failed->sampled_tokens().empty());
  }
}

TEST(HarmonyParser, ThroughTheRendererCompletionParser) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, harmony::ReasoningEffort::kLow);
  // The prompt's last call has id "functions.f:0", and the parser built for it numbers the next
  // call "functions.f:1".
  auto parser = r.parser_for_prompt(std::vector<Message>{call_with_id("f", {}, "functions.f:0")});
  ASSERT_TRUE(parser);
  const std::vector<Rank> ids = sample(r_tok, {" to=functions.f", kChannelTok, "commentary json",
                                               kMessageTok, "{\"a\": 1}", kCallTok});
  auto messages = (*parser)->parse_tokens(ids);
  ASSERT_TRUE(messages) << messages.error().message();
  // The call completion gives the call followed by end_sampling_message(false).
  ASSERT_EQ(messages->size(), 2u);
  const InvokeTool* call = (*messages)[0].content->get_if<InvokeTool>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->tool_call_id, "functions.f:1");
  EXPECT_TRUE((*messages)[1].content->is<ModelEndSampling>());
  EXPECT_EQ((*messages)[1], end_sampling_message(false));
  // A completion without content.
  auto empty = (*parser)->parse_tokens(sample(r_tok, {kReturnTok}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Sampling completed without message content");
}

}  // namespace
}  // namespace ossel
