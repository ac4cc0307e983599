// DeepSeek round trips: every reply shape rendered for training by every variant, its action
// ids (after the completion prompt) parsed back into messages. Where the format loses
// something on the way, the expected messages show exactly what.
#include <gtest/gtest.h>

#include "deepseek_test_util.h"

namespace ossel {
namespace {

using namespace ossel::testing;
using V = DeepSeekVariant;

struct Shape {
  const char* name;
  std::vector<Message> reply;  // the model turn after one user message
  std::vector<std::string> parsed;
  // Variants whose training render refuses the shape (V3.1 chat has no reasoning grammar).
  bool has_thinking = false;
};

// The reply's ids: the example's ids after the completion prompt of the user message, which
// they must begin with; every reply token trained, no prompt token.
std::vector<Rank> reply_ids(const DeepSeekRenderer& r, const std::vector<Message>& reply,
                            const std::string& label) {
  std::vector<Message> conversation = {usr("weather?")};
  auto prompt = r.render_for_completion(conversation);
  EXPECT_TRUE(prompt) << label;
  const std::vector<Rank> prompt_ids = ids_of(*prompt);
  conversation.insert(conversation.end(), reply.begin(), reply.end());
  auto examples = r.render_for_sft(conversation);
  EXPECT_TRUE(examples) << label << ": " << examples.error().to_string();
  if (!examples || examples->size() != 1) {
    ADD_FAILURE() << label << ": not one example";
    return {};
  }
  const std::vector<Rank> all = ids_of(spans_of(examples->front()));
  EXPECT_TRUE(all.size() >= prompt_ids.size() &&
              std::equal(prompt_ids.begin(), prompt_ids.end(), all.begin()))
      << label << "\nprompt: " << show(*r.tokenizer(), prompt_ids)
      << "\n   sft: " << show(*r.tokenizer(), all);
  const auto& weights = examples->front().per_token_loss_weight_unshifted;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    EXPECT_EQ(weights[i], i < prompt_ids.size() ? 0.0f : 1.0f) << label << " at " << i;
  }
  return std::vector<Rank>(all.begin() + static_cast<std::ptrdiff_t>(prompt_ids.size()),
                           all.end());
}

TEST(DeepSeekRoundTrip, ReplyRenderedThenParsed__variant__shape) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  const std::vector<Shape> shapes = {
      {"text", {ans("It is sunny.")}, {"text:It is sunny."}},
      {"thinking and text", {think("Look it up."), ans("Sunny.")},
       {"thinking:Look it up.", "text:Sunny."}, true},
      {"leading and trailing white space", {think("  r \n"), ans("\n  a b  \n")},
       {"thinking:  r \n", "text:\n  a b  \n"}, true},
      {"non-ASCII and code", {ans("naïve 漢字 ✓\n```py\nprint(\"{}\")\n```\n")},
       {"text:naïve 漢字 ✓\n```py\nprint(\"{}\")\n```\n"}},
      {"one call", {call("get_weather", {{"city", "\"Paris\""}, {"days", "3"}})},
       {"call:get_weather(city=\"Paris\", days=3)"}},
      {"two calls", {call("get_weather", {{"city", "\"Lyon\""}}), call("get_time", {})},
       {"call:get_weather(city=\"Lyon\")", "call:get_time()"}},
      {"thinking then a call", {think("r"), call("get_weather", {{"days", "1"}})},
       {"thinking:r", "call:get_weather(days=1)"}, true},
      {"text then a call", {ans("Checking."), call("get_time", {})},
       {"text:Checking.", "call:get_time()"}},
      // Values come back as compact JSON: the spaces inside a list or object are lost.
      {"arguments holding literals",
       {call("f", {{"t", "true"}, {"n", "null"}, {"x", "-1.5"},
                   {"big", "123456789012345678901234567890"}, {"list", "[1, \"a\"]"},
                   {"obj", "{\"k\": {\"v\": []}}"}, {"s", "\"\\\"q\\\" \\\\ é\""}})},
       {"call:f(t=true, n=null, x=-1.5, big=123456789012345678901234567890, list=[1,\"a\"], "
        "obj={\"k\":{\"v\":[]}}, s=\"\\\"q\\\" \\\\ é\")"}},
      // An empty thinking block comes back as no message.
      {"empty thinking", {think(""), ans("a")}, {"text:a"}, true},
  };
  for (V variant : kAllVariants) {
    OSSEL_DEEPSEEK_RENDERER(r, variant);
    for (const Shape& shape : shapes) {
      const std::string label = variant_name(variant) + " " + shape.name;
      if (shape.has_thinking && variant == V::kV31Chat) {
        std::vector<Message> conversation = {usr("weather?")};
        conversation.insert(conversation.end(), shape.reply.begin(), shape.reply.end());
        EXPECT_FALSE(r.render_for_sft(conversation)) << label;
        continue;
      }
      const std::vector<Rank> ids = reply_ids(r, shape.reply, label);
      auto parser = r.create_parser();
      ASSERT_TRUE(parser);
      auto messages = (*parser)->parse_tokens(ids);
      ASSERT_TRUE(messages) << label << ": " << messages.error().message() << "\n"
                            << show(r_tok, ids);
      EXPECT_EQ(describe_all(*messages), shape.parsed) << label << "\n" << show(r_tok, ids);
    }
  }
}

}  // namespace
}  // namespace ossel
