// GLM render -> parse round trips: every reply shape, rendered for training by every version
// with and without clearing of earlier reasoning, is parsed back from the ids that follow the
// completion prompt. Where the format loses something, the case pins the exact difference.
#include <gtest/gtest.h>

#include "glm_test_util.h"

namespace ossel {
namespace {

using namespace ossel::testing;

struct Shape {
  const char* name;
  std::vector<Message> reply;
  std::vector<std::string> parsed;
};

TEST(GlmRoundTrip, ReplyRenderedThenParsed__version__clear_thinking__shape) {
  OSSEL_GLM_RENDERER_OR_SKIP(any, glm::GlmVersion::kGlm53, 0, false);  // the vocabulary is there
  const ToolSpecJson weather = spec(
      "get_weather", R"({"type": "object", "properties": {"city": {"type": "string"},
                     "days": {"type": "integer"}, "opts": {"type": "object"}}})");
  const std::string code = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\n```py\nprint({\"a\": 1})\n```";
  const std::vector<Shape> shapes = {
      {"plain text", {ans("a")}, {"text:a", "end"}},
      {"thinking", {think("r"), ans("a")}, {"thinking:r", "text:a", "end"}},
      // The renderer trims the answer and keeps the reasoning as given; the parser trims both:
      // the reasoning's surrounding white space is lost.
      {"leading and trailing white space", {think("\n r \n"), ans("  a \n")},
       {"thinking:r", "text:a", "end"}},
      {"non-ASCII and code", {think(code), ans(code)},
       {"thinking:" + code, "text:" + code, "end"}},
      {"one tool call", {call("get_weather", {{"city", "\"Paris\""}, {"days", "3"}})},
       {"call:get_weather(city=\"Paris\", days=3)", "end"}},
      {"two tool calls",
       {ans("checking"), call("get_weather", {{"city", "\"Paris\""}}),
        call("get_weather", {{"city", "\"Rome \\\"old\\\"\""}, {"days", "2"}})},
       {"text:checking", "call:get_weather(city=\"Paris\")",
        "call:get_weather(city=\"Rome \\\"old\\\"\", days=2)", "end"}},
      {"thinking then a call", {think("need weather"), call("get_weather", {{"days", "1"}})},
       {"thinking:need weather", "call:get_weather(days=1)", "end"}},
      // Literals come back as JSON values; an object is stored with ", " and ": " whatever its
      // stored spacing; an integer beyond 64 bits comes back as a string of its digits.
      {"arguments holding literals",
       {call("get_weather", {{"opts", R"({"a":[1,2.5],"b":null})"}, {"flag", "true"},
                             {"none", "null"}, {"big", "123456789012345678901234567890"},
                             {"city", "\"  spaced  \""}})},
       {"call:get_weather(opts={\"a\": [1, 2.5], \"b\": null}, flag=true, none=null, "
        "big=\"123456789012345678901234567890\", city=\"  spaced  \")",
        "end"}},
  };
  for (const VersionCase& v : kVersions) {
    for (bool clear : {true, false}) {
      const glm::GlmRenderer renderer = *glm::make_model_renderer(v.version, v.max_index, clear);
      const ChatTokenizer& tok = *renderer.tokenizer();
      for (const Shape& shape : shapes) {
        const std::string label =
            std::string(v.name) + (clear ? " clear " : " keep ") + shape.name;
        std::vector<Message> conversation = {declare({weather}), usr("weather?")};
        auto prompt = renderer.render_for_completion(conversation);
        ASSERT_TRUE(prompt) << label;
        const std::vector<Rank> prompt_ids = ids_of(*prompt);
        conversation.insert(conversation.end(), shape.reply.begin(), shape.reply.end());
        auto examples = renderer.render_for_sft(conversation);
        ASSERT_TRUE(examples) << label << ": " << examples.error().to_string();
        ASSERT_EQ(examples->size(), 1u);
        const std::vector<Rank> all = ids_of(spans_of(examples->front()));
        ASSERT_GE(all.size(), prompt_ids.size()) << label;
        ASSERT_TRUE(std::equal(prompt_ids.begin(), prompt_ids.end(), all.begin()))
            << label << "\nprompt: " << show(tok, prompt_ids) << "\n   sft: " << show(tok, all);
        // The prompt is not trained; every reply token is.
        const auto& weights = examples->front().per_token_loss_weight_unshifted;
        EXPECT_TRUE(std::all_of(weights.begin(), weights.begin() + prompt_ids.size(),
                                [](float w) { return w == 0.0f; }))
            << label;
        EXPECT_TRUE(std::all_of(weights.begin() + prompt_ids.size(), weights.end(),
                                [](float w) { return w == 1.0f; }))
            << label;
        auto parser = renderer.parser_for_prompt(std::vector{conversation[0]});
        ASSERT_TRUE(parser) << label;
        auto messages = (*parser)->parse_tokens(
            std::span<const Rank>(all).subspan(prompt_ids.size()));
        ASSERT_TRUE(messages) << label << ": " << messages.error().message();
        EXPECT_EQ(glm_summaries(*messages), shape.parsed) << label;
      }
    }
  }
}

}  // namespace
}  // namespace ossel
