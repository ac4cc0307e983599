// The GLM response parser on the real GLM tokenizer: streamed events, the final messages, the
// tool-call block scan with its rejections and budget, argument typing, and decoding failures.
#include <gtest/gtest.h>

#include "glm_test_util.h"
#include "ossel/formats/glm/glm_parser.h"

namespace ossel {
namespace {

using namespace ossel::testing;

// The Complete messages of feeding `ids` and finishing, on the parser itself.
std::vector<std::string> finished(glm::GlmParser& parser, const std::vector<Rank>& ids) {
  // Updates streamed by feed land here and are never inspected; the returned summaries come only
  // from finish, so they show the final message list.
  std::vector<Update> events;
  for (Rank id : ids) {
    auto fed = parser.feed(id, events);
    // A failing feed is recorded, but feeding goes on, so finish still runs on whatever state the
    // parser was left in.
    EXPECT_TRUE(fed) << fed.error().message();
  }
  std::vector<Update> final_events;
  // finish emits the final messages as updates, and this helper expects every one of them to hold
  // a complete message.
  auto done = parser.finish(final_events);
  EXPECT_TRUE(done) << done.error().message();
  std::vector<Message> messages;
  for (const Update& u : final_events) {
    EXPECT_NE(u.complete(), nullptr);
    // An update without a complete message has already failed the check above, so it is skipped
    // rather than dereferenced.
    if (u.complete() != nullptr) messages.push_back(*u.complete());
  }
  return glm_summaries(messages);
}

class GlmParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cell = shared_glm_tokenizer();
    // Without the GLM vocabulary in the build the whole fixture is skipped, so no test body runs
    // with an empty tokenizer_.
    if (!cell) GTEST_SKIP() << cell.error().message();
    tokenizer_ = *cell;
  }
  const ChatTokenizer& tok() const { return *tokenizer_; }
  // Turns the pieces into sampled ranks on the shared tokenizer; every case below goes through
  // this same conversion.
  std::vector<Rank> ids(const std::vector<Piece>& pieces) const { return sample(tok(), pieces); }
  // With no string parameters given, no argument is string-typed, so every value is read as JSON
  // first, as StringTypedArguments checks.
  glm::GlmParser parser(std::optional<StringParamsByTool> params = std::nullopt) const {
    return glm::GlmParser(tokenizer_, std::move(params));
  }
  // Parsed through a CompletionParser primed with `prompt` (tool declarations).
  std::vector<std::string> parse_primed(const std::vector<Message>& prompt,
                                        const std::vector<Piece>& pieces) const {
    // The renderer is built only to get a parser primed by the prompt's tool declarations; that
    // parser takes all the tokens at once instead of one feed at a time.
    const glm::GlmRenderer renderer = *glm::make_model_renderer(glm::GlmVersion::kGlm53, 2, true);
    auto completion = renderer.parser_for_prompt(prompt);
    EXPECT_TRUE(completion);
    if (!completion) return {};
    auto messages = (*completion)->parse_tokens(ids(pieces));
    EXPECT_TRUE(messages) << messages.error().message();
    // A failed parse yields an empty list, so the caller's comparison fails instead of reading an
    // error value.
    return messages ? glm_summaries(*messages) : std::vector<std::string>{};
  }

  SharedTokenizer tokenizer_;
};

TEST_F(GlmParserTest, NothingFedGivesNothing) {
  glm::GlmParser p = parser();
  std::vector<Update> out;
  // Finishing with nothing fed succeeds, emits nothing (not even an end message) and leaves the
  // parser complete.
  ASSERT_TRUE(p.finish(out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(p.is_complete());
}

TEST_F(GlmParserTest, StreamedEvents) {
  glm::GlmParser p = parser();
  std::vector<Update> events;
  // The stop token comes before "x", so "x" must produce no event; the tool-call markup in between
  // is streamed as plain answer text.
  for (Rank id : ids({kThink, "ab", kThinkEnd, "cd", kCall, "f", kCallEnd, kEndOfText, "x"})) {
    ASSERT_TRUE(p.feed(id, events));
  }
  ASSERT_FALSE(events.empty());
  // The first update is the header: a model author without a name, and no channel.
  EXPECT_EQ(events[0], Update(StreamingMessageHeader{Author{AuthorKind::kModel, std::nullopt},
                                                      std::nullopt}));
  std::string thinking, text;
  // Every later update must be a content append; index 0 carries the reasoning and index 1 the
  // answer.
  for (std::size_t i = 1; i < events.size(); ++i) {
    const StreamingContent* chunk = events[i].append_content();
    ASSERT_NE(chunk, nullptr);
    if (chunk->content_index == 0) {
      ASSERT_TRUE(std::holds_alternative<Thinking>(chunk->content.as_variant()));
      thinking += chunk->content.text();
    } else {
      EXPECT_EQ(chunk->content_index, 1u);
      ASSERT_TRUE(std::holds_alternative<Text>(chunk->content.as_variant()));
      text += chunk->content.text();
    }
  }
  // The leading <think> is dropped; the markup is streamed as text; nothing after the stop.
  EXPECT_EQ(thinking, "ab");
  EXPECT_EQ(text, "cd<tool_call>f</tool_call>");
  // Reaching the stop token moves the parser to kDone.
  EXPECT_EQ(p.phase(), glm::GlmParser::Phase::kDone);

  // Answer chunks carry index 1 without reasoning; a later <think> is reasoning text.
  glm::GlmParser q = parser();
  std::vector<Update> more;
  for (Rank id : ids({"r", kThink, kThinkEnd, "a"})) ASSERT_TRUE(q.feed(id, more));
  // A header plus three appends: the header comes before the first reasoning piece, and a <think>
  // that is not leading becomes reasoning text.
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(*more[1].append_content(), (StreamingContent{0, Thinking{"r"}}));
  EXPECT_EQ(*more[2].append_content(), (StreamingContent{0, Thinking{"<think>"}}));
  EXPECT_EQ(*more[3].append_content(), (StreamingContent{1, Text{"a"}}));
  glm::GlmParser r = parser();
  std::vector<Update> answer_only;
  // Starting straight with </think> gives no reasoning append, yet the answer still uses index 1,
  // not 0.
  for (Rank id : ids({kThinkEnd, "a"})) ASSERT_TRUE(r.feed(id, answer_only));
  ASSERT_EQ(answer_only.size(), 2u);
  EXPECT_EQ(*answer_only[1].append_content(), (StreamingContent{1, Text{"a"}}));
}

TEST_F(GlmParserTest, sampled__messages) {
  const struct {
    const char* name;
    std::vector<Piece> sampled;
    std::vector<std::string> messages;
  } cases[] = {
      {"a stop token first: only the end message", {kEndOfText}, {"end"}},
      {"no </think>: all reasoning, markup included",
       {kThink, " r ", kCall, "f", kCallEnd, kEndOfText},
       {"thinking:r <tool_call>f</tool_call>", "end"}},
      {"no stop token: synthetic end", {"r", kThinkEnd, "a"},
       {"thinking:r", "text:a", "end(synthetic)"}},
      {"tokens after the stop are ignored", {"r", kThinkEnd, "a", kUserToken, "b", kThinkEnd},
       {"thinking:r", "text:a", "end"}},
      {"assistant stops the parser too", {kThinkEnd, "a", special("assistant"), "b"},
       {"text:a", "end"}},
      {"observation stops", {kThinkEnd, "a", special("observation")}, {"text:a", "end"}},
      {"several leading <think> are stripped; reasoning trimmed",
       {kThink, kThink, "\n r\n", kThinkEnd, kEndOfText}, {"thinking:r", "end"}},
      {"text around and between calls is one answer before the calls",
       {kThinkEnd, "x ", kCall, "f", kCallEnd, " y ", kCall, "g", kArgKey, "k", kArgKeyEnd,
        kArgValue, "1", kArgValueEnd, kCallEnd, " z", kEndOfText},
       {"text:x  y  z", "call:f()", "call:g(k=1)", "end"}},
      {"two starts before one end: the later start is the call",
       {kThinkEnd, kCall, "a", kCall, "f", kCallEnd, kEndOfText},
       {"text:<tool_call>a", "call:f()", "end"}},
      {"two starts before a call with arguments",
       {kThinkEnd, kCall, "x", kCall, "f", kArgKey, "k", kArgKeyEnd, kArgValue, "1",
        kArgValueEnd, kCallEnd, kEndOfText},
       {"text:<tool_call>x", "call:f(k=1)", "end"}},
      {"a nested <arg_key> in a value drops that start; a later start is tried at the next end",
       {kThinkEnd, kCall, "f", kArgKey, "k", kArgKeyEnd, kArgValue, "v", kArgKey, kArgValueEnd,
        kCallEnd, kCall, "g", kCallEnd, kEndOfText},
       {"text:<tool_call>f<arg_key>k</arg_key><arg_value>v<arg_key></arg_value></tool_call>",
        "call:g()", "end"}},
      {"a repeated key keeps its first position and takes the last value",
       {kThinkEnd, kCall, "f", kArgKey, "a", kArgKeyEnd, kArgValue, "1", kArgValueEnd, kArgKey,
        "b", kArgKeyEnd, kArgValue, "2", kArgValueEnd, kArgKey, "a", kArgKeyEnd, kArgValue, "3",
        kArgValueEnd, kCallEnd, kEndOfText},
       {"call:f(a=3, b=2)", "end"}},
      {"names and keys trimmed, blanks between pieces allowed, values not trimmed",
       {kThinkEnd, kCall, " f\n", kArgKey, " k ", kArgKeyEnd, "\n", kArgValue, " x ",
        kArgValueEnd, "\n", kCallEnd, kEndOfText},
       {"call:f(k=\" x \")", "end"}},
      {"values: JSON kept, big integers keep their digits, other text a string",
       {kThinkEnd, kCall, "f", kArgKey, "o", kArgKeyEnd, kArgValue, R"({"b":[1,2],"a":null})",
        kArgValueEnd, kArgKey, "n", kArgKeyEnd, kArgValue, "123456789012345678901234567890",
        kArgValueEnd, kArgKey, "s", kArgKeyEnd, kArgValue, "caf\xC3\xA9 \"q\"", kArgValueEnd,
        kCallEnd, kEndOfText},
       {"call:f(o={\"b\": [1, 2], \"a\": null}, n=\"123456789012345678901234567890\", "
        "s=\"caf\xC3\xA9 \\\"q\\\"\")",
        "end"}},
      {"a name with white space inside is rejected",
       {kThinkEnd, kCall, "f g", kCallEnd, kEndOfText}, {"text:<tool_call>f g</tool_call>", "end"}},
      {"an empty name is rejected", {kThinkEnd, kCall, kCallEnd, kEndOfText},
       {"text:<tool_call></tool_call>", "end"}},
      {"text between an argument and the end is rejected",
       {kThinkEnd, kCall, "f", kArgKey, "k", kArgKeyEnd, kArgValue, "1", kArgValueEnd, "x",
        kCallEnd, kEndOfText},
       {"text:<tool_call>f<arg_key>k</arg_key><arg_value>1</arg_value>x</tool_call>", "end"}},
      {"a key without a value is rejected",
       {kThinkEnd, kCall, "f", kArgKey, "k", kArgKeyEnd, kCallEnd, kEndOfText},
       {"text:<tool_call>f<arg_key>k</arg_key></tool_call>", "end"}},
      {"an unmatched end stays text", {kThinkEnd, "a", kCallEnd, kEndOfText},
       {"text:a</tool_call>", "end"}},
      {"ordinary tokens spelling a tag are text",
       {kThinkEnd, "<tool_call>f</tool_call>", kEndOfText},
       {"text:<tool_call>f</tool_call>", "end"}},
  };
  // Each case starts from a fresh parser, so no state from an earlier case leaks into the
  // summaries.
  for (const auto& c : cases) {
    glm::GlmParser p = parser();
    EXPECT_EQ(finished(p, ids(c.sampled)), c.messages) << c.name;
    // A successful finish clears the recorded tokens; DecodingFailures shows that a failing finish
    // keeps them.
    EXPECT_TRUE(p.tokens().empty()) << c.name;  // reset after finishing
  }
}

TEST_F(GlmParserTest, StringTypedArguments) {
  // The schema types s as a string and n as an integer; primed with it, " 42 " for s stays a
  // string with its spaces, while n is still read as a JSON number.
  const std::vector<Message> prompt = {declare(
      {spec("f", R"({"properties": {"s": {"type": "string"}, "n": {"type": "integer"}}})")})};
  const std::vector<Piece> sampled = {kThinkEnd, kCall, "f", kArgKey, "s", kArgKeyEnd, kArgValue,
                                      " 42 ", kArgValueEnd, kArgKey, "n", kArgKeyEnd, kArgValue,
                                      "42", kArgValueEnd, kCallEnd, kEndOfText};
  EXPECT_EQ(parse_primed(prompt, sampled),
            (std::vector<std::string>{"call:f(s=\" 42 \", n=42)", "end"}));
  // Without a prompt nothing is string-typed.
  glm::GlmParser p = parser();
  // Unprimed, the padded " 42 " is read as JSON and becomes the number 42, and its spaces are
  // lost.
  EXPECT_EQ(finished(p, ids(sampled)), (std::vector<std::string>{"call:f(s=42, n=42)", "end"}));
  // The string parameters stay across a reset.
  StringParamsByTool params = {{"f", {"s"}}};
  glm::GlmParser q = parser(params);
  EXPECT_EQ(finished(q, ids(sampled)),
            (std::vector<std::string>{"call:f(s=\" 42 \", n=42)", "end"}));
  // Reusing q after its first finish must give the same result as a fresh parser would.
  EXPECT_EQ(finished(q, ids(sampled)),
            (std::vector<std::string>{"call:f(s=\" 42 \", n=42)", "end"}));
}

TEST_F(GlmParserTest, ToolCallIdsComeFromTheStreamAssembly) {
  const std::vector<Message> prompt = {declare({spec("f", "{}")})};
  const glm::GlmRenderer renderer = *glm::make_model_renderer(glm::GlmVersion::kGlm53, 2, true);
  auto completion = renderer.parser_for_prompt(prompt);
  ASSERT_TRUE(completion);
  // No stop token follows the second block, so the last message is the synthetic end; the two
  // calls are numbered in order, 0 then 1.
  auto messages =
      (*completion)->parse_tokens(ids({kThinkEnd, kCall, "f", kCallEnd, kCall, "f", kCallEnd}));
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].content->get_if<InvokeTool>()->tool_call_id, "functions.f:0");
  EXPECT_EQ((*messages)[1].content->get_if<InvokeTool>()->tool_call_id, "functions.f:1");
  EXPECT_EQ(glm_summary((*messages)[2]), "end(synthetic)");
}

TEST_F(GlmParserTest, BudgetOfBlockAttempts) {
  // Each well-formed block costs one attempt: after 1024 of them the scan stops and the rest
  // of the content is answer text.
  for (int calls : {1023, 1024}) {
    std::vector<Piece> sampled = {kThinkEnd};
    for (int i = 0; i < calls; ++i) sampled.insert(sampled.end(), {kCall, "f", kCallEnd});
    sampled.insert(sampled.end(), {kCall, "g", kCallEnd, kEndOfText});
    glm::GlmParser p = parser();
    const std::vector<std::string> out = finished(p, ids(sampled));
    std::vector<std::string> want;
    // Leftover answer text goes before the calls, so the rejected g block is the first summary.
    if (calls == 1024) want.push_back("text:<tool_call>g</tool_call>");
    want.insert(want.end(), static_cast<std::size_t>(calls), "call:f()");
    if (calls == 1023) want.push_back("call:g()");
    want.push_back("end");
    EXPECT_EQ(out, want) << calls;
  }
  // Rejected attempts count too: 1024 starts tried at the first end leave nothing for the
  // well-formed block after them.
  std::vector<Piece> sampled = {kThinkEnd};
  for (int i = 0; i < 1024; ++i) sampled.push_back(kCall);
  // The single end closes the run of 1024 starts, and each start is tried and rejected there; the
  // f block after it is never tried.
  sampled.insert(sampled.end(), {kCallEnd, kCall, "f", kCallEnd, kEndOfText});
  glm::GlmParser q = parser();
  const std::vector<std::string> out = finished(q, ids(sampled));
  // Everything comes back as one text message plus the end message.
  ASSERT_EQ(out.size(), 2u);
  // Only the tail is compared, since the text opens with the 1024 start markers.
  EXPECT_TRUE(out[0].ends_with("</tool_call><tool_call>f</tool_call>"));
}

TEST_F(GlmParserTest, DecodingFailures) {
  // The asserts below treat 0xFFFFFFFF as the lookup finding no token with exactly these bytes.
  const Rank lead = id_with_bytes(tok(), "\xE4");        // a lone lead byte
  const Rank tail = id_with_bytes(tok(), "\xB8");        // a continuation byte
  ASSERT_NE(lead, 0xFFFFFFFFu);
  ASSERT_NE(tail, 0xFFFFFFFFu);
  const Rank end = *tok().encode_special("endoftext");
  const Rank think_end = *tok().encode_special("</think>");

  // Bytes left open at a stop token: the error carries every token fed.
  glm::GlmParser p = parser();
  std::vector<Update> out;
  ASSERT_TRUE(p.feed(lead, out));
  // The stop token ends the message while the lead byte still waits for its continuation, so this
  // feed fails, not finish.
  auto stopped = p.feed(end, out);
  ASSERT_FALSE(stopped);
  ASSERT_NE(stopped.error().content_error(), nullptr);
  EXPECT_EQ(stopped.error().content_error()->detail(),
            "incomplete UTF-8 sequence at message boundary");
  EXPECT_EQ(stopped.error().sampled_tokens(), (std::vector<Rank>{lead, end}));

  // A leading <think> is dropped even while the decoder holds an unfinished character; the
  // decoder's error then names the tokens it held, without the <think> between them.
  glm::GlmParser held = parser();
  std::vector<Update> held_events;
  const Rank think = *tok().encode_special("<think>");
  const Rank letter = ids({"a"}).front();
  ASSERT_TRUE(held.feed(lead, held_events));
  ASSERT_TRUE(held.feed(think, held_events));
  // "a" cannot continue the lead byte, so the decoder fails on this feed; the <think> fed in
  // between was dropped without reaching the decoder.
  auto invalid = held.feed(letter, held_events);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().sampled_tokens(), (std::vector<Rank>{lead, letter}));

  // Invalid bytes after the stop are never decoded by finish, which succeeds.
  glm::GlmParser q = parser();
  EXPECT_EQ(finished(q, {think_end, end, tail}), (std::vector<std::string>{"end"}));

  // A failing finish keeps the tokens (its owner resets) and names all of them.
  glm::GlmParser r = parser();
  std::vector<Update> ignored;
  ASSERT_TRUE(r.feed(think_end, ignored));
  ASSERT_TRUE(r.feed(lead, ignored));
  // Only finish notices that the lead byte after </think> never completes, because no later token
  // arrives to fail a feed.
  auto failed = r.finish(ignored);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sampled_tokens(), (std::vector<Rank>{think_end, lead}));
  // Unlike a successful finish, the failed one leaves both tokens recorded.
  EXPECT_EQ(r.tokens().size(), 2u);
}

TEST_F(GlmParserTest, BlankCheckTreatsLoneBytesAsText) {
  // A token whose bytes are not UTF-8 alone, between a value and the end of a block: the
  // block is rejected (not a failed finish), and the bytes, complete together, stay text.
  const Rank lead = id_with_bytes(tok(), "\xC3");
  const Rank tail = id_with_bytes(tok(), "\xA9");
  ASSERT_NE(lead, 0xFFFFFFFFu);
  ASSERT_NE(tail, 0xFFFFFFFFu);
  // A well-formed block up to the end of the value; the two lone bytes then sit where only white
  // space may appear before </tool_call>.
  std::vector<Rank> sampled = ids({kThinkEnd, kCall, "f", kArgKey, "k", kArgKeyEnd, kArgValue,
                                   "1", kArgValueEnd});
  // Together C3 A9 is the UTF-8 encoding of é, so each byte alone fails to decode but the pair
  // decodes.
  sampled.insert(sampled.end(), {lead, tail});
  const std::vector<Rank> rest = ids({kCallEnd, kEndOfText});
  sampled.insert(sampled.end(), rest.begin(), rest.end());
  glm::GlmParser p = parser();
  // The rejected block is answer text, with the pair joined into one character just before
  // </tool_call>.
  EXPECT_EQ(finished(p, sampled),
            (std::vector<std::string>{
                "text:<tool_call>f<arg_key>k</arg_key><arg_value>1</arg_value>\xC3\xA9</tool_call>",
                "end"}));
}

}  // namespace
}  // namespace ossel
