// The Qwen renderer with its parser: parsers primed from the prompt, the round trip of every
// reply shape (a model turn rendered for training, its ids after the prompt parsed back), and
// the stop token and parser failures of a tokenizer without im_end.
#include <gtest/gtest.h>

#include "ossel/base/panic.h"
#include "ossel/formats/qwen/qwen_renderer.h"
#include "qwen_test_util.h"
#include "render_test_util.h"

namespace ossel::qwen {
namespace {

using namespace ossel::testing;
// The sampled marker pieces, not the format's marker names.
using testing::kCall;
using testing::kCallEnd;
using testing::kImEnd;
using testing::kThink;
using testing::kThinkEnd;

// Builds a parser primed with `prompt`, parses `ids` and returns the message summaries. It reports
// failures with EXPECT and returns an empty vector, because gtest's ASSERT macros only work in
// void functions; the caller's equality check then fails as well.
std::vector<std::string> parse_ids(const QwenRenderer& renderer, std::span<const Message> prompt,
                                   std::span<const Rank> ids) {
  auto parser = renderer.parser_for_prompt(prompt);
  EXPECT_TRUE(parser) << parser.error().to_string();
  // Without a parser there is nothing to dereference, so stop here and leave the already reported
  // failure.
  if (!parser) return {};
  auto messages = (*parser)->parse_tokens(ids);
  EXPECT_TRUE(messages) << messages.error().message();
  return messages ? summaries(*messages) : std::vector<std::string>{};
}

// One table row: `name` labels failures, `options` picks the flavor and thinking mode, `reply` is
// appended to the conversation, and `parsed` holds the expected summaries of the reply ids.
struct RoundTrip {
  const char* name;
  QwenOptions options;
  std::vector<Message> reply;  // the model turn after [tools, user]
  std::vector<std::string> parsed;
};

// For each row, the completion prompt must be an exact id prefix of the SFT rendering. The
// remaining ids, which are what the model would sample, must be fully trained and must parse back
// to the expected summaries.
TEST(QwenRoundTrip, ReplyRenderedThenParsed__flavor__reply) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  const ToolSpecJson weather =
      spec("get_weather", R"({"type": "object", "properties": {"city": {"type": "string"},
           "days": {"type": "integer"}}})");
  // The expected summaries record where rendering and parsing differ from the input messages. They
  // include the line feeds kept as text, "True" coming back as a string, the trimmed " r ", and
  // markers read as text for custom or non-thinking options.
  const std::vector<RoundTrip> cases = {
      {"qwen3 hybrid thinking and text", qwen3_options(false, true, false, false),
       {think("r"), ans("a")}, {"thinking:r", "text:a", "end"}},
      {"qwen3 call", qwen3_options(false, true, false, false),
       {think("r"), call("get_weather", {{"city", "\"Paris\""}, {"days", "3"}})},
       {"thinking:r", "call:get_weather(city=\"Paris\", days=3)", "end"}},
      {"qwen35 opened thinking, text and a call", qwen35_options(false, true),
       {think("r"), ans("a"), call("get_weather", {{"city", "\"123\""}, {"days", "3"}})},
       // The line feed the renderer puts before a call stays in the text (as the parser reads
       // text that is not right after a think block).
       {"thinking:r", "text:a\n", "call:get_weather(city=\"123\", days=3)", "end"}},
      {"qwen35 opened text only", qwen35_options(false, true), {ans("a")}, {"text:a", "end"}},
      {"qwen38 opened reasoning", qwen38_options("low", true, false), {think("r"), ans("a")},
       {"thinking:r", "text:a", "end"}},
      {"nemotron opened reasoning and call", nemotron3_options(false, false, "low", true),
       {think("r"), call("get_weather", {{"days", "3"}})},
       // Nemotron's line feed after a call comes back as a text message of its own.
       {"thinking:r", "call:get_weather(days=3)", "text:\n", "end"}},
      {"ultra opened text", nemotron3_options(false, true, "medium", true), {ans("a")},
       {"text:a", "end"}},
      // Every flavor and thinking mode with the reply shapes it can produce: reasoning, text,
      // several calls, and the argument literals of each call form.
      {"qwen3 hybrid answer without reasoning (an empty think block)",
       qwen3_options(false, true, false, false), {ans("a")}, {"text:a", "end"}},
      {"qwen3 hybrid reasoning, text and two calls", qwen3_options(false, true, false, false),
       {think("r"), ans("a"), call("get_weather", {{"city", "\"Paris\""}}),
        call("get_weather", {{"days", "2"}})},
       {"thinking:r", "text:a\n", "call:get_weather(city=\"Paris\")", "text:\n",
        "call:get_weather(days=2)", "end"}},
      {"qwen3 opened (vision) reasoning", qwen3_options(false, true, false, true),
       {think("r"), ans("a")}, {"thinking:r", "text:a", "end"}},
      {"qwen3 prefilled text and a call", qwen3_options(false, true, true, false),
       {ans("a"), call("get_weather", {{"days", "1"}})},
       {"text:a\n", "call:get_weather(days=1)", "end"}},
      {"qwen3 without thinking support: reasoning shown with text markers",
       qwen3_options(false, false, false, false), {think("r"), ans("a")},
       {"text:<think>r</think>a", "end"}},
      {"custom: think and call markers are text",
       QwenOptions{QwenFlavor::custom(std::nullopt), QwenThinkingMode::kHybrid, false},
       {think("r"), call("f", {})},
       {"text:<think>r</think>\n<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n</tool_call>",
        "end"}},
      {"qwen35 prefilled text and a call", qwen35_options(false, false),
       {ans("a"), call("get_weather", {{"city", "\"Lyon\""}})},
       {"text:a\n", "call:get_weather(city=\"Lyon\")", "end"}},
      // Python literals: true is written True, which is not JSON and comes back as a string.
      {"qwen35 opened call alone with a boolean", qwen35_options(false, true),
       {call("get_weather", {{"days", "true"}, {"city", "\"x y\""}})},
       {"call:get_weather(days=\"True\", city=\"x y\")", "end"}},
      {"qwen38 json literals keep a boolean", qwen38_options("xhigh", true, false),
       {think("r"), call("get_weather", {{"days", "true"}, {"city", "\"Rome\""}})},
       {"thinking:r", "call:get_weather(days=true, city=\"Rome\")", "end"}},
      {"qwen38 prefilled text", qwen38_options("medium", false, false), {ans("a")},
       {"text:a", "end"}},
      {"nemotron prefilled two calls", nemotron3_options(false, false, std::nullopt, false),
       {call("get_weather", {{"days", "1"}}), call("get_weather", {{"days", "2"}})},
       {"call:get_weather(days=1)", "text:\n", "call:get_weather(days=2)", "text:\n", "end"}},
      {"nemotron opened text without reasoning", nemotron3_options(false, false, "low", true),
       {ans("a")}, {"text:a", "end"}},
      {"ultra opened reasoning and a call", nemotron3_options(false, true, "medium", true),
       {think(" r "), call("get_weather", {{"days", "3"}})},
       {"thinking:r", "call:get_weather(days=3)", "text:\n", "end"}},
      {"ultra prefilled text", nemotron3_options(false, true, std::nullopt, false), {ans("a")},
       {"text:a", "end"}},
  };
  // A fresh renderer per row, because options fix the flavor and the thinking mode of everything
  // rendered.
  for (const RoundTrip& c : cases) {
    const QwenRenderer renderer = model_renderer(c.options);
    // Only the tools declaration and a user question, so the next turn is the model's and the
    // reply is what the rows vary.
    std::vector<Message> conversation = {declare({weather}), usr("weather?")};
    auto prompt = renderer.render_for_completion(conversation);
    ASSERT_TRUE(prompt) << c.name;
    const std::vector<Rank> prompt_ids = ids_of(*prompt);
    conversation.insert(conversation.end(), c.reply.begin(), c.reply.end());
    // The same conversation with the reply appended; the test reads only the last example and
    // requires it to contain the prompt.
    auto examples = renderer.render_for_sft(conversation);
    ASSERT_TRUE(examples) << c.name << ": " << examples.error().to_string();
    ASSERT_FALSE(examples->empty()) << c.name;
    const std::vector<Rank> all = ids_of(spans_of(examples->back()));
    // An SFT rendering shorter than the prompt cannot hold it, and checking this first keeps the
    // prefix comparison from reading past `all`.
    ASSERT_GE(all.size(), prompt_ids.size()) << c.name;
    // A mismatch here means completion and training encode the shared prefix differently, for
    // example at other encode boundaries. The reply ids sliced below would then not be what a
    // sampler continues from, so both sequences are decoded for the failure message.
    ASSERT_TRUE(std::equal(prompt_ids.begin(), prompt_ids.end(), all.begin()))
        << c.name << "\nprompt: " << show(*renderer.tokenizer(), prompt_ids)
        << "\n   sft: " << show(*renderer.tokenizer(), all);
    // Everything after the prompt prefix, ending with the turn's stop token, which the parser
    // summarizes as "end".
    const std::span<const Rank> reply(all.begin() + prompt_ids.size(), all.end());
    // Every reply token is trained; the prompt's are not.
    const auto& weights = examples->back().per_token_loss_weight_unshifted;
    // Weights are indexed like `all`, so the first prompt_ids.size() entries cover the prompt
    // tokens.
    EXPECT_TRUE(std::all_of(weights.begin(), weights.begin() + prompt_ids.size(),
                            [](float w) { return w == 0.0f; }))
        << c.name;
    EXPECT_TRUE(std::all_of(weights.begin() + prompt_ids.size(), weights.end(),
                            [](float w) { return w == 1.0f; }))
        << c.name;
    // Only conversation[0], the declaration, primes the parser; that is enough for the tool
    // schemas used in argument typing.
    EXPECT_EQ(parse_ids(renderer, std::vector{conversation[0]}, reply), c.parsed) << c.name;
  }
}

// The same sampled call parses with a string value for Qwen35, which follows the declared "string"
// type, and with the JSON number 42 for Nemotron. Declaration schemas that cannot be read fail
// when the parser is built.
TEST(QwenParserForPrompt, StringParametersOnlyForQwen35AndQwen38) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  const ToolSpecJson f = spec("f", R"({"properties": {"s": {"type": "string"}}})");
  const std::vector<Message> prompt = {declare({f})};
  for (bool qwen35 : {true, false}) {
    const QwenRenderer made = model_renderer(
        qwen35 ? qwen35_options(true, false) : nemotron3_options(true, false, std::nullopt, false));
    const ChatTokenizer& tok = *made.tokenizer();
    // The XML-style call body used by both flavors, wrapped in the call markers and closed by
    // im_end.
    const std::vector<Rank> ids =
        sample(tok, {kCall, "\n<function=f>\n<parameter=s>\n42\n</parameter>\n</function>\n",
                     kCallEnd, kImEnd});
    EXPECT_EQ(parse_ids(made, prompt, ids),
              (std::vector<std::string>{qwen35 ? "call:f(s=\"42\")" : "call:f(s=42)", "end"}));
  }
  // A declared schema that is not an object fails the parser's construction.
  const QwenRenderer qwen35 = model_renderer(qwen35_options(true, true));
  // "[1]" is valid JSON but not an object, so the failure is of kind kOther rather than a JSON
  // error.
  auto bad = qwen35.parser_for_prompt(std::vector{declare({spec("f", "[1]")})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RenderError::Kind::kOther);
  // "{" does not parse as JSON at all, which gives kJsonError.
  auto bad_json = qwen35.parser_for_prompt(std::vector{declare({spec("f", "{")})});
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind(), RenderError::Kind::kJsonError);
  // create_parser knows no prompt and starts inside thinking in mode Opened.
  auto parser = qwen35.create_parser();
  ASSERT_TRUE(parser);
  // The ids start with bare reasoning and no think opener; the blank lines after the closing
  // marker do not appear in the text "a".
  auto parsed = (*parser)->parse_tokens(
      sample(*qwen35.tokenizer(), {"r", kThinkEnd, "\n\na", kImEnd}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(summaries(*parsed), (std::vector<std::string>{"thinking:r", "text:a", "end"}));
}

// A tool call id already used in the prompt ("f:0") must not be given to a newly parsed call, or
// two calls in the conversation would share it.
TEST(QwenParserForPrompt, PromptToolCallIdsAreReserved) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  const QwenRenderer made = model_renderer(qwen3_options(true, true, false, false));
  Message earlier = call("f", {});
  // make_mut gives a writable content before the id is set on the earlier call.
  std::get<InvokeTool>(earlier.content.make_mut().as_variant()).tool_call_id = "f:0";
  auto parser = made.parser_for_prompt(std::vector{earlier});
  ASSERT_TRUE(parser);
  auto parsed = (*parser)->parse_tokens(sample(
      *made.tokenizer(), {kCall, "\n{\"name\": \"f\", \"arguments\": {}}\n", kCallEnd, kImEnd}));
  ASSERT_TRUE(parsed);
  // One call message and the "end" message.
  ASSERT_EQ(parsed->size(), 2u);
  const InvokeTool* got = (*parsed)[0].content->get_if<InvokeTool>();
  ASSERT_NE(got, nullptr);
  EXPECT_NE(got->tool_call_id, std::optional<std::string>("f:0"));
}

// Hiding im_end makes stop panic and makes create_parser return an encoding error that names
// im_end. Hiding the think markers does not prevent building a parser.
TEST(QwenRenderer, TokenizerWithoutImEnd) {
  OSSEL_QWEN_VOCABULARIES_OR_SKIP();
  auto tok = shared_qwen3_tokenizer();
  ASSERT_TRUE(tok);
  // The wrapper hides the listed special names from the shared Qwen3 tokenizer, so the renderer
  // sees a vocabulary without them.
  auto hiding = std::make_shared<HidingTokenizer>(*tok, std::set<std::string, std::less<>>{"im_end"});
  QwenRenderer renderer(hiding, qwen3_options(true, true, false, false));
  // stop has no error result, so its failure is a Panic exception, and reaching the next line
  // means none was thrown.
  try {
    renderer.stop();
    ADD_FAILURE() << "stop did not panic";
  } catch (const Panic& panic) {
    EXPECT_TRUE(std::string(panic.what()).starts_with("Qwen tokenizer must contain im_end: "))
        << panic.what();
  }
  // Unlike stop, create_parser reports the missing token as an error value.
  auto parser = renderer.create_parser();
  ASSERT_FALSE(parser);
  EXPECT_EQ(parser.error().kind(), RenderError::Kind::kEncodingError);
  EXPECT_NE(parser.error().to_string().find("im_end"), std::string::npos)
      << parser.error().to_string();
  // The tag markers are optional for the parser.
  QwenRenderer no_tags(std::make_shared<HidingTokenizer>(
                           *tok, std::set<std::string, std::less<>>{"<think>", "</think>"}),
                       qwen3_options(true, true, false, false));
  // With only im_end required, the parser still builds when both think markers are hidden.
  EXPECT_TRUE(no_tags.create_parser());
}

}  // namespace
}  // namespace ossel::qwen
