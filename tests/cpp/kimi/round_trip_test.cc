// Kimi render → parse round trips: every reply shape, rendered for training by every model
// class and preset, parsed back after its prompt by the renderer's own parser into the same
// messages. Where the format loses something the expected messages say exactly what.
#include <gtest/gtest.h>

#include <algorithm>

#include "kimi_test_util.h"
#include "support/round_trip.h"

namespace ossel {
namespace {

using namespace ossel::testing;

struct Shape {
  const char* name;
  std::vector<Message> reply;
  std::vector<std::string> parsed;  // with thinking support; "end" appended by the test
};

std::vector<Shape> reply_shapes() {
  const std::string code = "```cpp\nint main() {\n  return 0;  // done\n}\n```";
  return {
      {"plain text", {ans("Hello.")}, {"text:Hello."}},
      {"thinking and text", {think("Let me think."), ans("Done.")},
       {"thinking:Let me think.", "text:Done."}},
      {"leading and trailing white space", {think("\n  r  \n"), ans("\n\n  a \t\n")},
       {"thinking:\n  r  \n", "text:\n\n  a \t\n"}},
      {"non-ASCII and code", {think("Überlegung: 東京 → π"), ans("Voilà 世界 " + code)},
       {"thinking:Überlegung: 東京 → π", "text:Voilà 世界 " + code}},
      {"one tool call",
       {call_id("get_weather", "functions.get_weather:0", {{"city", "\"Paris\""}})},
       {"call:get_weather#functions.get_weather:0(city=\"Paris\")"}},
      {"two tool calls",
       {call_id("get_weather", "functions.get_weather:0", {{"city", "\"Paris\""}}),
        call_id("get_time", "functions.get_time:1", {})},
       {"call:get_weather#functions.get_weather:0(city=\"Paris\")",
        "call:get_time#functions.get_time:1()"}},
      {"thinking, text, then a call",
       {think("Need data."), ans("Checking.\n"),
        call_id("get_weather", "functions.get_weather:0", {{"days", "3"}})},
       {"thinking:Need data.", "text:Checking.\n",
        "call:get_weather#functions.get_weather:0(days=3)"}},
      // Values come back as compact JSON of the parsed value: the blanks the renderer adds go,
      // and a float keeps only its shortest form.
      {"arguments holding literals",
       {call_id("f", "functions.f:0",
                {{"t", "true"},
                 {"n", "null"},
                 {"x", "1.50"},
                 {"big", "123456789012345678901234567890"},
                 {"s", "\"a, b: \\\"c\\\"\""}, {"o", "{\"k\": [1,2], \"a\": {}}"}})},
       {"call:f#functions.f:0(t=true, n=null, x=1.5, big=123456789012345678901234567890, "
        "s=\"a, b: \\\"c\\\"\", o={\"k\":[1,2],\"a\":{}})"}},
  };
}

TEST(KimiRoundTrip, ReplyRenderedForTrainingThenParsed__model__shape) {
  const ToolSpecJson weather = spec("get_weather", R"({"type": "object"})");
  for (const KimiModel& model : kKimiModels) {
    OSSEL_KIMI_RENDERER_OR_SKIP(renderer, model);
    for (const Shape& shape : reply_shapes()) {
      const std::string label = std::string(model.name) + ", " + shape.name;
      const std::vector<Message> parsed = render_reply_and_parse(
          renderer, {declare({weather}), usr("Weather in Paris?")}, shape.reply, label);
      std::vector<std::string> want;
      for (const std::string& message : shape.parsed) {
        // K2.5 without thinking support never writes thinking: it does not come back.
        if (!model.support_thinking && message.starts_with("thinking:")) continue;
        want.push_back(message);
      }
      want.push_back("end");
      EXPECT_EQ(kimi_summaries(parsed), want) << label;
    }
  }
}

// A sampled completion (the generation prefix, then what the model writes) parses into the
// messages that, rendered again as history, give the same tokens as the model's turn.
TEST(KimiRoundTrip, SampledTurnRendersBackIntoHistory__model) {
  for (const KimiModel& model : {kK2Preserve, kK25Preserve}) {
    OSSEL_KIMI_RENDERER_OR_SKIP(renderer, model);
    const std::vector<Message> prompt_messages = {usr("q")};
    auto prompt = renderer.render_for_completion(prompt_messages);
    ASSERT_TRUE(prompt);
    std::vector<Message> reply = {think("r"), ans("a"),
                                  call_id("f", "functions.f:0", {{"x", "[1, 2]"}})};
    std::vector<Message> conversation = prompt_messages;
    conversation.insert(conversation.end(), reply.begin(), reply.end());
    auto rendered = renderer.render(conversation);
    ASSERT_TRUE(rendered);
    auto parser = renderer.parser_for_prompt(prompt_messages);
    ASSERT_TRUE(parser);
    const std::vector<Rank> all = ids_of(*rendered);
    const std::vector<Rank> prompt_ids = ids_of(*prompt);
    // The render has no generation prefix: the turn after the user turn starts with the
    // prefix's tokens (K2: the header; K2.5: the header and <think>).
    const std::size_t user_end = ids_of(*renderer.render(prompt_messages)).size();
    const std::size_t prefix_tokens = ids_of(*renderer.generation_prefix()).size();
    ASSERT_EQ(user_end + prefix_tokens, prompt_ids.size());
    auto parsed = (*parser)->parse_tokens(std::span(all).subspan(prompt_ids.size()));
    ASSERT_TRUE(parsed) << parsed.error().message();
    std::vector<Message> again = prompt_messages;
    for (Message& m : *parsed) again.push_back(m);
    auto rerendered = renderer.render(again);
    ASSERT_TRUE(rerendered);
    EXPECT_EQ(ids_of(*rerendered), all) << model.name << "\n" << show(renderer_tok, all);
  }
}

}  // namespace
}  // namespace ossel
