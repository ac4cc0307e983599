// Round trips: a model reply rendered for training by the GptOss renderer of every reasoning
// effort, its action ids (after the prompt) parsed back by the renderer's own parser.
#include <gtest/gtest.h>

#include "harmony_test_util.h"

namespace ossel {
namespace {

using namespace ossel::testing;
using harmony::GptOssRenderer;
using harmony::ReasoningEffort;

// The ids of the single training example after its prompt, parsed back.
std::vector<std::string> round_trip(const GptOssRenderer& renderer,
                                    const std::vector<Message>& prompt,
                                    const std::vector<Message>& reply) {
  // The conversation is the prompt followed by the reply. Rendering it for training should give
  // one example whose ids begin with the ids of the prompt rendered alone.
  std::vector<Message> conversation = prompt;
  conversation.insert(conversation.end(), reply.begin(), reply.end());
  auto examples = renderer.render_for_sft(conversation);
  EXPECT_TRUE(examples) << examples.error().to_string();
  // A failed render, or any example count other than one, returns a single marker entry. No
  // expected list contains that entry, so the test fails and prints a readable value instead of
  // indexing into an empty or longer result.
  if (!examples || examples->size() != 1) return {"<not one example>"};
  auto prompt_spans = renderer.render_prompt_for_sft(prompt);
  EXPECT_TRUE(prompt_spans);
  const std::vector<Rank> all = ids_of(spans_of((*examples)[0]));
  const std::vector<Rank> head = ids_of(*prompt_spans);
  // The prompt's ids must be a prefix of the example's ids. This prefix is the split point for the
  // weight checks and for the parse below.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin()));
  const std::vector<float>& weights = (*examples)[0].per_token_loss_weight_unshifted;
  // Each prompt id must carry weight zero and each later id weight one. No reply in the table
  // passes a weight, so every action token keeps the default weight.
  EXPECT_TRUE(std::all_of(weights.begin(), weights.begin() + head.size(), [](float w) { return w == 0.0f; }));
  EXPECT_TRUE(std::all_of(weights.begin() + head.size(), weights.end(), [](float w) { return w == 1.0f; }));
  auto parser = renderer.parser_for_prompt(prompt);
  EXPECT_TRUE(parser);
  // Only the ids after the prompt are parsed, using the parser built for this same prompt.
  auto messages = (*parser)->parse_tokens(std::span(all).subspan(head.size()));
  EXPECT_TRUE(messages) << messages.error().message();
  std::vector<std::string> out;
  if (!messages) return out;
  for (const Message& m : *messages) {
    // End-of-sampling messages are summarised by channel alone: "end:main" when the channel is
    // "main", otherwise "end". In the table, "end:main" follows tool calls and "end" follows text.
    if (m.content->is<ModelEndSampling>()) {
      out.push_back(m.channel == "main" ? "end:main" : "end");
    } else {
      out.push_back(summary(m));
    }
  }
  return out;
}

// One table row holds a label for failure output, the reply messages to render, and the summaries
// expected back from the parser.
struct Shape {
  const char* name;
  std::vector<Message> reply;
  std::vector<std::string> parsed;
};

TEST(HarmonyRoundTrip, ReplyRenderedThenParsed__effort__shape) {
  SharedTokenizer tokenizer = harmony_tokenizer();
  if (!tokenizer) GTEST_SKIP() << "o200k_base.tiktoken is not in the vocabulary folder";
  // The tool is declared in the prompt, ahead of the user turn, so the calls in the replies name a
  // tool the prompt declares.
  const ToolSpecJson weather = spec(
      "get_weather", R"({"type":"object","properties":{"city":{"type":"string"},
                         "days":{"type":"integer"}}})");
  const std::vector<Message> prompt = {declare({weather}), usr("Weather in Paris?")};
  const std::vector<Shape> shapes = {
      {"plain text", {ans("Sunny.")}, {"text:Sunny.", "end"}},
      {"thinking then text", {think("Check."), ans("Sunny.")},
       {"thinking:Check.", "text:Sunny.", "end"}},
      {"thinking alone (an empty final closes the turn)", {think("Hmm")}, {"thinking:Hmm", "end"}},
      {"leading and trailing white space",
       {think("\n  lead and trail  \n"), ans("  two\n\nlines \n")},
       {"thinking:\n  lead and trail  \n", "text:  two\n\nlines \n", "end"}},
      {"non-ASCII and code",
       {ans("Grüße 🌦 — «x»\n```py\nprint(\"<|end|>\")\n```")},
       {"text:Grüße 🌦 — «x»\n```py\nprint(\"<|end|>\")\n```", "end"}},
      {"one tool call", {call("get_weather", {{"city", "\"Paris\""}})},
       {"call:get_weather(city=\"Paris\")", "end:main"}},
      {"two tool calls",
       {call("get_weather", {{"city", "\"Paris\""}}), call("get_weather", {{"days", "2"}})},
       {"call:get_weather(city=\"Paris\")", "call:get_weather(days=2)", "end:main"}},
      {"thinking then a call, text before it",
       {think("Need data."), ans("Checking."), call("get_weather", {{"days", "3"}})},
       {"thinking:Need data.", "text:Checking.", "call:get_weather(days=3)", "end:main"}},
      {"arguments holding literals",
       {call("get_weather", {{"city", "\"a \\\"q\\\" \\\\ \\n ü\""},
                             {"days", "-12345678901234567890123"},
                             {"flag", "true"}, {"none", "null"}, {"f", "1.5e-7"},
                             {"list", "[1,\"x\",false]"}})},
       {"call:get_weather(city=\"a \\\"q\\\" \\\\ \\n ü\", days=-12345678901234567890123, "
        "flag=true, none=null, f=1.5e-7, list=[1,\"x\",false])",
        "end:main"}},
      // Lossy: argument values come back as compact JSON, without the blanks they were given
      // with; two texts in one turn come back joined.
      {"argument blanks", {call("get_weather", {{"city", "{ \"a\" : [1, 2] }"}})},
       {"call:get_weather(city={\"a\":[1,2]})", "end:main"}},
      {"two texts", {ans("a"), ans("b")}, {"text:ab", "end"}},
  };
  // Every shape is checked under each of the three efforts, because the system message text
  // depends on the effort.
  for (ReasoningEffort effort :
       {ReasoningEffort::kLow, ReasoningEffort::kMedium, ReasoningEffort::kHigh}) {
    // No fixed date is given, so the current date is today's local date, as the renderer test
    // shows for a nullopt date.
    auto renderer = GptOssRenderer::create(tokenizer, effort, std::nullopt, std::nullopt);
    ASSERT_TRUE(renderer);
    for (const Shape& shape : shapes) {
      // The failure output names the effort and the shape, so one failing row among the shapes
      // times three efforts can be found.
      EXPECT_EQ(round_trip(*renderer, prompt, shape.reply), shape.parsed)
          << harmony::as_str(effort) << ": " << shape.name;
    }
  }
}

}  // namespace
}  // namespace ossel
