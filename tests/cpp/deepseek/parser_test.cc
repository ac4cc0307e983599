// DeepSeekParser on the real tokenizers, driven through the CompletionParser the renderer hands
// out: thinking, text and both call grammars from sampled ids, the boundaries, what may follow
// end_of_sentence, and every failure with the tokens it carries.
#include "ossel/formats/deepseek/deepseek_parser.h"

#include <gtest/gtest.h>

#include "deepseek_test_util.h"

namespace ossel {
namespace {

using namespace ossel::testing;
using V = DeepSeekVariant;

ParseResult<std::vector<Message>> parse(const DeepSeekRenderer& r,
                                        const std::vector<Piece>& pieces) {
  auto parser = r.create_parser();
  EXPECT_TRUE(parser);
  return (*parser)->parse_tokens(sample(*r.tokenizer(), pieces));
}

std::vector<std::string> parsed(const DeepSeekRenderer& r, const std::vector<Piece>& pieces,
                                const std::string& label = "") {
  auto messages = parse(r, pieces);
  EXPECT_TRUE(messages) << label << ": " << messages.error().message();
  return messages ? describe_all(*messages) : std::vector<std::string>{"<error>"};
}

// The error of a parse that must fail.
ParseError failure(const DeepSeekRenderer& r, const std::vector<Piece>& pieces,
                   const std::string& label = "") {
  auto messages = parse(r, pieces);
  EXPECT_FALSE(messages) << label;
  return messages ? ParseError::other("<parsed>") : messages.error();
}

std::vector<std::string> v(std::initializer_list<std::string> items) { return items; }

TEST(DeepSeekParser, ThinkingAndAnswer__variant) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  {
    OSSEL_DEEPSEEK_RENDERER(r1, V::kR1);
    EXPECT_EQ(parsed(r1, {"T1", " T2", kThinkEnd, "A1", " A2", kEos}),
              v({"thinking:T1 T2", "text:A1 A2"}));
    // Without </think> the open block at end_of_sentence is the answer.
    EXPECT_EQ(parsed(r1, {"T1", " T2", "A1", kEos}), v({"text:T1 T2A1"}));
    // The turn is complete at </think> and at end_of_sentence, not in between.
    auto made = deepseek::DeepSeekParser::create(r1.tokenizer(), V::kR1);
    ASSERT_TRUE(made);
    std::vector<Update> events;
    for (const Piece& piece : std::vector<Piece>{"T", kThinkEnd}) {
      for (Rank id : sample(r1_tok, {piece})) ASSERT_TRUE(made->feed(id, events));
    }
    EXPECT_TRUE(made->is_complete());
    ASSERT_TRUE(made->feed(sample(r1_tok, {"A"})[0], events));
    EXPECT_FALSE(made->is_complete());
    ASSERT_TRUE(made->feed(sample(r1_tok, {kEos})[0], events));
    EXPECT_TRUE(made->is_complete());
    EXPECT_EQ(events.size(), 2u);
  }
  {
    // V3.1 chat does not start in thinking: the text before </think> is answer text.
    OSSEL_DEEPSEEK_RENDERER(chat, V::kV31Chat);
    EXPECT_EQ(parsed(chat, {"T1", kThinkEnd, "A1", kEos}), v({"text:T1", "text:A1"}));
    EXPECT_EQ(parsed(chat, {kThink, "t", kThinkEnd, "a", kEos}), v({"thinking:t", "text:a"}));
  }
  {
    OSSEL_DEEPSEEK_RENDERER(think, V::kV31Thinking);
    EXPECT_EQ(parsed(think, {"t", kThinkEnd, "a", kEos}), v({"thinking:t", "text:a"}));
  }
}

TEST(DeepSeekParser, V3SplitsThinkingOutOfText) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
  EXPECT_EQ(parsed(v3, {"a<think>t</think>b", kEos}), v({"text:a", "thinking:t", "text:b"}));
  // An empty block gives no message (an empty one would fail the completion as an empty
  // response), as an empty R1 or V3.1 block gives none.
  EXPECT_EQ(parsed(v3, {"<think></think>b", kEos}), v({"text:b"}));
  EXPECT_EQ(parsed(v3, {"no thinking </think>", kEos}), v({"text:no thinking </think>"}));
  // Only the first block is split out.
  EXPECT_EQ(parsed(v3, {"<think>x</think><think>y</think>", kEos}),
            v({"thinking:x", "text:<think>y</think>"}));
  const ParseError error = failure(v3, {"a<think>t", kEos});
  EXPECT_EQ(error.message(), "DeepSeek V3 completion contains an unterminated <think> block");
  // The split runs at the start of a group too.
  EXPECT_EQ(parsed(v3, {"<think>t</think>", kCallsBegin, kCallBegin, "function", kSep,
                        "f\n```json\n{}\n```", kCallEndToken, kCallsEnd, kEos}),
            v({"thinking:t", "call:f()"}));
}

TEST(DeepSeekParser, Calls__grammar) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  {
    OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
    auto messages = parse(v3, {kCallsBegin, kCallBegin, "function", kSep,
                               "get_time\n```json\n{\"tz\": \"UTC\"}\n```", kCallEndToken,
                               kCallsEnd, kEos});
    ASSERT_TRUE(messages) << messages.error().message();
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ(describe((*messages)[0]), "call:get_time(tz=\"UTC\")");
    const InvokeTool& call = *(*messages)[0].content->get_if<InvokeTool>();
    EXPECT_TRUE(call.metadata.empty());
    EXPECT_FALSE(call.text.has_value());
    EXPECT_FALSE(call.headerless);
    // The completion parser gives the call an id.
    EXPECT_EQ(call.tool_call_id, std::optional<std::string>("functions.get_time:0"));
  }
  {
    OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Chat);
    EXPECT_EQ(parsed(v31, {kCallsBegin, kCallBegin, "ping", kSep, "{}", kCallEndToken, kCallsEnd,
                           kEos}),
              v({"call:ping()"}));
    // Arguments come back as compact JSON in member order; integers beyond 64 bits keep their
    // digits; white space inside the arguments text is not kept.
    EXPECT_EQ(parsed(v31, {kCallsBegin, kCallBegin, "f", kSep,
                           "{\"z\": [1, 2.5, {\"k\": null}], \"a\": 123456789012345678901234567890,"
                           " \"s\": \"é\\n\"}",
                           kCallEndToken, kCallsEnd, kEos}),
              v({"call:f(z=[1,2.5,{\"k\":null}], a=123456789012345678901234567890, "
                 "s=\"é\\n\")"}));
  }
}

TEST(DeepSeekParser, BetweenCalls__variant) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  for (V variant : kAllVariants) {
    OSSEL_DEEPSEEK_RENDERER(r, variant);
    const bool fenced = deepseek::rules_of(variant).call_grammar == deepseek::CallGrammar::kFenced;
    auto one_call = [&](std::string name) -> std::vector<Piece> {
      if (fenced) return {kCallBegin, "function", kSep, name + "\n```json\n{}\n```", kCallEndToken};
      return {kCallBegin, name, kSep, "{}", kCallEndToken};
    };
    for (const char* between : {"", "\n"}) {
      std::vector<Piece> pieces = {"x", kCallsBegin};
      for (const Piece& p : one_call("a")) pieces.push_back(p);
      if (*between != '\0') pieces.push_back(between);
      for (const Piece& p : one_call("b")) pieces.push_back(p);
      pieces.insert(pieces.end(), {kCallsEnd, kEos});
      // Text before a group is a message of its own.
      const bool thinking_first = deepseek::rules_of(variant).starts_in_thinking;
      EXPECT_EQ(parsed(r, pieces, variant_name(variant)),
                v({thinking_first ? "thinking:x" : "text:x", "call:a()", "call:b()"}))
          << variant_name(variant);
    }
    std::vector<Piece> bad = {kCallsBegin};
    for (const Piece& p : one_call("a")) bad.push_back(p);
    bad.push_back(" x");
    for (const Piece& p : one_call("b")) bad.push_back(p);
    EXPECT_EQ(failure(r, bad).message(),
              "expected a newline between DeepSeek tool calls, got \" x\"");
  }
}

TEST(DeepSeekParser, AfterEndOfSentence) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  OSSEL_DEEPSEEK_RENDERER(r1, V::kR1);
  const std::vector<Piece> group = {kCallsBegin, kCallBegin, "function", kSep,
                                    "f\n```json\n{}\n```", kCallEndToken, kCallsEnd};
  // end_of_sentence right after a group emits nothing; a further group may follow it.
  std::vector<Piece> pieces = {"t", kThinkEnd};
  pieces.insert(pieces.end(), group.begin(), group.end());
  pieces.push_back(kEos);
  pieces.insert(pieces.end(), group.begin(), group.end());
  pieces.push_back(kEos);
  EXPECT_EQ(parsed(r1, pieces), v({"thinking:t", "call:f()", "call:f()"}));
  // Assistant starts a new turn, which starts in thinking again.
  EXPECT_EQ(parsed(r1, {"a", kThinkEnd, "b", kEos, kAssistantToken, "c", kThinkEnd, "d", kEos}),
            v({"thinking:a", "text:b", "thinking:c", "text:d"}));
  EXPECT_EQ(failure(r1, {"a", kEos, "b"}).message(),
            "DeepSeek parser received tokens after end_of_sentence");
}

TEST(DeepSeekParser, Finish) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  OSSEL_DEEPSEEK_RENDERER(r1, V::kR1);
  auto parser = r1.create_parser();
  ASSERT_TRUE(parser);
  // Never fed: nothing.
  EXPECT_EQ((*parser)->parse_tokens({}).value().size(), 0u);
  // Right after </think>: the thinking, and finish adds nothing.
  EXPECT_EQ(parsed(r1, {"t", kThinkEnd}), v({"thinking:t"}));
  // After </think> and more text without end_of_sentence: unterminated.
  const ParseError open = failure(r1, {"t", kThinkEnd, "a"});
  ASSERT_NE(open.content_error(), nullptr);
  EXPECT_TRUE(std::holds_alternative<ContentParseError::UnterminatedContent>(
      open.content_error()->value));
  const ParseError in_group = failure(r1, {kCallsBegin, kCallBegin});
  EXPECT_EQ(in_group.message(), open.message());
  // end_of_sentence inside a group is unterminated content too, carrying every sampled token.
  const std::vector<Rank> ids = sample(r1_tok, {kCallsBegin, kEos});
  auto completion = r1.create_parser();
  auto result = (*completion)->parse_tokens(ids);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), open.message());
  EXPECT_EQ(result.error().sampled_tokens(), ids);
}

TEST(DeepSeekParser, ContentErrors__case) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
  OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Thinking);
  const Rank user = *v3_tok.encode_special("User");
  struct Case {
    const char* name;
    const DeepSeekRenderer* renderer;
    std::vector<Piece> pieces;
    std::string message;
  };
  auto fenced = [](std::string body) -> std::vector<Piece> {
    return {kCallsBegin, kCallBegin, "function", kSep, std::move(body), kCallEndToken};
  };
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::vector<Case> cases = {
      {"special in content", &v3, {"a", special("User")},
       "Unexpected special token " + std::to_string(user) + " in DeepSeek content"},
      {"special between calls", &v3, {kCallsBegin, special("User")},
       "unexpected special token " + std::to_string(user) + " between DeepSeek tool calls"},
      {"text before group end", &v3, {kCallsBegin, "\n", kCallsEnd},
       "unexpected text before the end of a DeepSeek tool-call group"},
      {"call type", &v3, {kCallsBegin, kCallBegin, "func", kSep},
       "unsupported DeepSeek tool call type \"func\""},
      {"no newline", &v3, fenced("f{}"),
       "Error: json_syntax\nDetail: a DeepSeek tool call has no newline between its name and "
       "arguments\n\nModel output that failed to parse:\n"},
      {"no fence", &v3, fenced("f\n{}"),
       "Error: json_syntax\nDetail: DeepSeek tool arguments are not inside a ```json fence\n\n"
       "Model output that failed to parse:\n"},
      {"short fence", &v3, fenced("f\n```json\n```"),
       "Error: json_syntax\nDetail: DeepSeek tool arguments are not inside a ```json fence\n\n"
       "Model output that failed to parse:\n"},
      {"not json", &v31, {kCallsBegin, kCallBegin, "f", kSep, "{", kCallEndToken},
       "Error: json_syntax\nDetail: DeepSeek tool arguments are not JSON: EOF while parsing an "
       "object at line 1 column 1\n\nModel output that failed to parse:\n"},
      {"too deep", &v31, {kCallsBegin, kCallBegin, "f", kSep, deep, kCallEndToken},
       "Error: json_syntax\nDetail: DeepSeek tool arguments are not JSON: recursion limit "
       "exceeded at line 1 column 129\n\nModel output that failed to parse:\n"},
      {"not an object", &v31, {kCallsBegin, kCallBegin, "f", kSep, "[1]", kCallEndToken},
       "Error: tool_schema_wrong_type\nDetail: arguments should be object\n\nModel output that "
       "failed to parse:\n"},
  };
  for (const Case& c : cases) {
    const ParseError error = failure(*c.renderer, c.pieces, c.name);
    EXPECT_EQ(error.message(), c.message) << c.name;
    // A call's errors carry the call's own tokens (tool_sep to tool_call_end, exclusive); the
    // others every token sampled.
    const std::vector<Rank> all = sample(*c.renderer->tokenizer(), c.pieces);
    if (c.pieces.back().text == "tool_call_end" && c.pieces.back().is_special) {
      const std::vector<Rank> body = sample(*c.renderer->tokenizer(), {c.pieces[4]});
      EXPECT_EQ(error.sampled_tokens(), body) << c.name;
    } else {
      EXPECT_EQ(error.sampled_tokens(), all) << c.name;
    }
  }
}

TEST(DeepSeekParser, UndecodableTokens) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  OSSEL_DEEPSEEK_RENDERER(r1, V::kR1);
  const Rank lead = id_with_bytes(r1_tok, "\xe4", 130'000);
  ASSERT_NE(lead, 0xFFFFFFFFu);
  const Rank a = sample(r1_tok, {"a"})[0];
  const Rank eos = sample(r1_tok, {kEos})[0];
  const Rank think_end = sample(r1_tok, {kThinkEnd})[0];
  auto parser = r1.create_parser();
  // Half a character: the tokens decoded are the error's tokens.
  auto result = (*parser)->parse_tokens(std::vector<Rank>{a, think_end, a, lead, eos});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Invalid UTF-8");
  EXPECT_EQ(result.error().sampled_tokens(), (std::vector<Rank>{a, lead}));
  // An id beyond the vocabulary is content until it is decoded.
  auto beyond = (*parser)->parse_tokens(std::vector<Rank>{a, 4'000'000'000u, eos});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().sampled_tokens(), (std::vector<Rank>{a, 4'000'000'000u}));
  // The parser is usable again after a failure.
  auto again = (*parser)->parse_tokens(std::vector<Rank>{a, think_end, a, eos});
  ASSERT_TRUE(again);
  EXPECT_EQ(describe_all(*again), v({"thinking:a", "text:a"}));
}

}  // namespace
}  // namespace ossel
