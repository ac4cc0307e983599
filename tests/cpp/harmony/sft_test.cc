// Harmony training examples: every run of trainable model messages is an action after the
// completion prompt of the conversation before it, rendered as a continuation of "assistant"
// with its analysis, closed by return or call, every token at the run's largest weight.
#include <gtest/gtest.h>

#include <cmath>

#include "harmony_test_util.h"

namespace ossel {
namespace {

using namespace ossel::testing;
using harmony::ReasoningEffort;

std::vector<Unit> prompt_units(std::initializer_list<std::vector<Unit>> turns) {
  std::vector<Unit> out = {S("start"), T("system"), S("message"),
                           T(harmony_system_text("medium", false)), S("end")};
  for (const auto& turn : turns) out.insert(out.end(), turn.begin(), turn.end());
  out.push_back(S("start"));
  out.push_back(T("assistant"));
  return out;
}
std::vector<Unit> user_units(const std::string& text) {
  return {S("start"), T("user"), S("message"), T(text), S("end")};
}
// A continued segment without header: channel CHANNEL message TEXT CLOSE, at `w`.
std::vector<Unit> seg(const std::string& channel, const std::string& text,
                      const std::string& close, float w, const std::string& header = "") {
  std::vector<Unit> out;
  if (!header.empty()) {
    out.push_back(S("start", w));
    out.push_back(T(header, w));
  }
  std::vector<Unit> body = {S("channel", w), T(channel, w), S("message", w), T(text, w),
                            S(close, w)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
std::vector<Unit> cat(std::initializer_list<std::vector<Unit>> parts) {
  std::vector<Unit> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(HarmonySft, ThinkingAndTextActionClosesWithReturn) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kMedium);
  auto examples = r.render_for_sft(std::vector<Message>{usr("q"), think("t"), ans("a")});
  ASSERT_TRUE(examples) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u);
  expect_example(r_tok, (*examples)[0],
                 cat({prompt_units({user_units("q")}), seg("analysis", "t", "end", 1.0f),
                      seg("final", "a", "return", 1.0f, "assistant")}));
}

// A tool-call chain renders in the prompt of a later action exactly as in its own action, so
// the examples of a chain merge into one that carries every action's weights.
TEST(HarmonySft, ActionsOfAToolChainMergeEachAtItsLargestWeight) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kMedium);
  const std::vector<Message> messages = {
      usr("q"), think("t", 0.5), call("f", {{"x", "1"}}, 2.0), tool_result("r"),
      ans("before", 0.25), call("g", {}, 0.25), end_turn(0.0), tool_result("r2"),
      ans("done"), end_turn()};
  auto examples = r.render_for_sft(messages);
  ASSERT_TRUE(examples) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u);
  // The end-of-sampling message at 0.0 lowers the closing call token of its action to 0.0.
  std::vector<Unit> call_g =
      seg("commentary json", "{}", "call", 0.25f, "assistant to=functions.g");
  call_g.back().weight = 0.0f;
  expect_example(
      r_tok, (*examples)[0],
      cat({prompt_units({user_units("q")}), seg("analysis", "t", "end", 2.0f),
           seg("commentary json", "{\"x\": 1}", "call", 2.0f, "assistant to=functions.f"),
           seg("commentary", "\"r\"", "end", 0.0f, "functions.f to=assistant"),
           {S("start"), T("assistant")}, seg("commentary", "before", "end", 0.25f), call_g,
           seg("commentary", "\"r2\"", "end", 0.0f, "functions.g to=assistant"),
           {S("start"), T("assistant")}, seg("final", "done", "return", 1.0f)}));
}

// A finished answer renders differently in history (no analysis, closed by end), so the next
// action is an example of its own.
TEST(HarmonySft, AnswersInHistoryLoseTheirAnalysis) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kMedium);
  auto examples = r.render_for_sft(
      std::vector<Message>{usr("q"), think("t"), ans("a"), usr("q2"), think("u"), ans("b", 3.0)});
  ASSERT_TRUE(examples) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 2u);
  expect_example(r_tok, (*examples)[0],
                 cat({prompt_units({user_units("q")}), seg("analysis", "t", "end", 1.0f),
                      seg("final", "a", "return", 1.0f, "assistant")}));
  expect_example(r_tok, (*examples)[1],
                 cat({prompt_units({user_units("q"), seg("final", "a", "end", 0.0f, "assistant"),
                                    user_units("q2")}),
                      seg("analysis", "u", "end", 3.0f),
                      seg("final", "b", "return", 3.0f, "assistant")}));
}

TEST(HarmonySft, ActionStartingWithACallContinuesTheHeader) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kMedium);
  auto examples = r.render_for_sft(
      std::vector<Message>{usr("q"), call("f", {}), call("g", {{"a", "\"b\""}})});
  ASSERT_TRUE(examples) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u);
  expect_example(r_tok, (*examples)[0],
                 cat({prompt_units({user_units("q")}), {T(" to=functions.f", 1.0f)},
                      seg("commentary json", "{}", "call", 1.0f),
                      seg("commentary json", "{\"a\": \"b\"}", "call", 1.0f,
                          "assistant to=functions.g")}));
}

// An end-of-sampling message weighted NaN neither wins the run's weight nor lowers its return.
TEST(HarmonySft, NanEndMessageChangesNoWeight) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kMedium);
  auto examples = r.render_for_sft(
      std::vector<Message>{usr("q"), ans("a", 2.0), end_turn(std::nan(""))});
  ASSERT_TRUE(examples) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u);
  expect_example(r_tok, (*examples)[0],
                 cat({prompt_units({user_units("q")}), seg("final", "a", "return", 2.0f)}));
}

TEST(HarmonySft, NoTrainableMessageGivesNoExampleAndErrorsPassThrough) {
  OSSEL_HARMONY_RENDERER_OR_SKIP(r, ReasoningEffort::kMedium);
  auto none = r.render_for_sft(std::vector<Message>{usr("q"), ans("a", 0.0), end_turn(1.0)});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = r.render_for_sft(std::vector<Message>{usr("q"), call("f", {{"a", "bare"}})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RenderError::Kind::kJsonError);
  auto late_system = r.render_for_sft(std::vector<Message>{usr("q"), sys("s"), ans("a")});
  ASSERT_FALSE(late_system);
  EXPECT_EQ(late_system.error().to_string(),
            "Harmony takes a system message only as the first message");
}

}  // namespace
}  // namespace ossel
