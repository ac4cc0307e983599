// DeepSeek training examples: each run of trainable model messages is an action after the
// completion prompt of the messages before it; the thinking of an action in each variant's
// grammar; examples that begin one another merged.
#include <gtest/gtest.h>

#include "deepseek_test_util.h"
#include "reference_sft.h"

namespace ossel {
namespace {

using namespace ossel::testing;
using V = DeepSeekVariant;

void expect_one_example(const DeepSeekRenderer& r, const std::vector<Message>& conversation,
                        const std::vector<Unit>& units, const std::string& label = "") {
  auto examples = r.render_for_sft(conversation);
  ASSERT_TRUE(examples) << label << ": " << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u) << label;
  expect_example(*r.tokenizer(), examples->front(), units, label);
}

TEST(DeepSeekSft, ThinkingThenAnswer__variant) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  const std::vector<Message> conversation = {usr("q"), think("T"), ans("A")};
  {
    // V3: one ordinary text holds the think markers, the thinking and the answer.
    OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
    expect_one_example(v3, conversation,
                       {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"),
                        T("<think>T</think>A", 1), S("end_of_sentence", 1)});
  }
  {
    // R1: the prompt opened the block; no <think>, no Assistant in the action.
    OSSEL_DEEPSEEK_RENDERER(r1, V::kR1);
    expect_one_example(r1, conversation,
                       {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"), S("<think>"),
                        T("\n"), T("T", 1), S("</think>", 1), T("A", 1),
                        S("end_of_sentence", 1)});
  }
  {
    OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Thinking);
    expect_one_example(v31, conversation,
                       {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"), S("<think>"),
                        T("T", 1), S("</think>", 1), T("A", 1), S("end_of_sentence", 1)});
  }
  {
    // V3.1 chat has no reasoning grammar: any thinking in an action fails before writing.
    OSSEL_DEEPSEEK_RENDERER(chat, V::kV31Chat);
    auto refused = chat.render_for_sft(conversation);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "DeepSeek V3.1 non-thinking mode has no reasoning grammar");
    // Untrained thinking is dropped from the prompt instead.
    expect_one_example(chat, {usr("q"), think("T", 0.0), ans("A")},
                       {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"),
                        S("</think>"), T("A", 1), S("end_of_sentence", 1)});
  }
}

TEST(DeepSeekSft, ThinkingThenCall__variant) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  const std::vector<Message> conversation = {usr("q"), think("T"), call("f", {{"a", "1"}})};
  {
    // V3 without an answer to merge: the thinking text alone, and no Assistant before the call.
    OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
    expect_one_example(
        v3, conversation,
        {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"), T("<think>T</think>", 1),
         S("tool_calls_begin", 1), S("tool_call_begin", 1), T("function", 1), S("tool_sep", 1),
         T("f\n```json\n{\"a\": 1}\n```", 1), S("tool_call_end", 1), S("tool_calls_end", 1),
         S("end_of_sentence", 1)});
  }
  {
    // V3.1 thinking after a tool output: the prompt has no prefix, so the block opens in the
    // action.
    OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Thinking);
    expect_one_example(
        v31, {usr("q"), call("f", {}, 0.0), tool("o"), think("T"), call("g", {})},
        {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"), S("</think>"),
         S("tool_calls_begin"), S("tool_call_begin"), T("f"), S("tool_sep"), T("{}"),
         S("tool_call_end"), S("tool_calls_end"), S("end_of_sentence"), S("tool_output_begin"),
         T("o"), S("tool_output_end"), S("<think>", 1), T("T", 1), S("</think>", 1),
         S("tool_calls_begin", 1), S("tool_call_begin", 1), T("g", 1), S("tool_sep", 1),
         T("{}", 1), S("tool_call_end", 1), S("tool_calls_end", 1), S("end_of_sentence", 1)});
  }
}

TEST(DeepSeekSft, ActionsAndMerging__variant) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  const std::vector<Message> conversation = {usr("q"), ans("a", 0.25), usr("r"), ans("b")};
  {
    // The second prompt begins with the first example: one merged example. Training weights
    // do not scale the action tokens.
    OSSEL_DEEPSEEK_RENDERER(v3, V::kV3);
    expect_one_example(v3, conversation,
                       {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"), T("a", 1),
                        S("end_of_sentence", 1), S("User"), T("r"), S("Assistant"), T("b", 1),
                        S("end_of_sentence", 1)});
  }
  {
    // R1's prompt of the second action holds no think prefix where the first action had one:
    // the examples stay apart.
    OSSEL_DEEPSEEK_RENDERER(r1, V::kR1);
    auto examples = r1.render_for_sft(conversation);
    ASSERT_TRUE(examples);
    ASSERT_EQ(examples->size(), 2u);
    expect_example(r1_tok, (*examples)[1],
                   {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"), T("a"),
                    S("end_of_sentence"), S("User"), T("r"), S("Assistant"), S("<think>"),
                    T("\n"), T("b", 1), S("end_of_sentence", 1)});
  }
  {
    // A closing end-of-sampling message caps the stop token's weight.
    OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Chat);
    expect_one_example(v31, {usr("q"), ans("a"), end_turn(0.5)},
                       {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"),
                        S("</think>"), T("a", 1), S("end_of_sentence", 0.5)});
  }
}

TEST(DeepSeekSft, ActionsRefuseOtherContents) {
  OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP();
  OSSEL_DEEPSEEK_RENDERER(v31, V::kV31Thinking);
  auto refused = v31.render_for_sft(
      std::vector{usr("q"),
                  msg(AuthorKind::kModel, ImagePointer{"a.png", ImageFormat::kPng, 2, 2})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RenderError::Kind::kUnsupportedContentType);
}

TEST(DeepSeekSft, ReusedPromptIdsEqualWholePrompts__variant) {
  const Message image = msg(AuthorKind::kUser, ImagePointer{"a.png", ImageFormat::kPng, 2, 2});
  const std::vector<std::vector<Message>> conversations = {
      {sys("s"), usr("q"), think("t"), ans("a"), usr("r"), think("u"), call("f", {}), tool("o"),
       tool("p"), think("v"), call("g", {}), call("h", {}), tool("x"), ans("b"),
       sys("late"), usr("again"), think("w"), ans("c")},
      // Untrained model messages inside runs of model messages, end markers, thinking before a
      // call that only a later message of the run makes.
      {usr("q"), think("t", 0.0), think("t2"), ans("a", 0.0), call("f", {}), end_turn(),
       tool("o"), ans("b", 0.0), think("t3"), call("g", {}, 0.0), ans("c")},
      // Contents no prompt renders after the last action; a refused content inside a prompt.
      {usr("q"), ans("a"), image},
      {usr("q"), image, ans("a")},
  };
  for (V variant : kAllVariants) {
    OSSEL_DEEPSEEK_RENDERER(r, variant);
    for (std::size_t c = 0; c < conversations.size(); ++c) {
      const std::string label = variant_name(variant) + " conversation " + std::to_string(c);
      auto got = r.render_for_sft(conversations[c]);
      auto want = reference_sft(r, conversations[c]);
      ASSERT_EQ(got.has_value(), want.has_value()) << label;
      if (!got) {
        EXPECT_EQ(got.error(), want.error()) << label;
        continue;
      }
      ASSERT_EQ(got->size(), want->size()) << label;
      for (std::size_t e = 0; e < got->size(); ++e) {
        EXPECT_EQ(ids_of(spans_of((*got)[e])), ids_of(spans_of((*want)[e]))) << label;
        EXPECT_EQ((*got)[e].per_token_loss_weight_unshifted,
                  (*want)[e].per_token_loss_weight_unshifted)
            << label;
      }
    }
  }
}

}  // namespace
}  // namespace ossel
