// Helpers for the DeepSeek tests: the renderer of each variant over its real tokenizer, the
// variants' names, and one-line summaries of parsed messages. Conversations, expected prompts
// and sampled completions are written with the shared format-test helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/formats/deepseek/deepseek_renderer.h"
#include "support/conversation.h"
#include "support/expect_spans.h"
#include "support/sampled.h"
#include "support/test_tokenizers.h"

namespace ossel::testing {

using deepseek::DeepSeekRenderer;
using deepseek::DeepSeekVariant;

inline constexpr DeepSeekVariant kAllVariants[] = {DeepSeekVariant::kV3, DeepSeekVariant::kR1,
                                                   DeepSeekVariant::kV31Chat,
                                                   DeepSeekVariant::kV31Thinking};

inline std::string variant_name(DeepSeekVariant variant) {
  return std::string(deepseek::rules_of(variant).name);
}

// "thinking:T", "text:T", "call:NAME(a=V, b=W)"; checks the fields every parsed DeepSeek
// message shares (author Model without a name, channel "main" and Main, no metadata).
inline std::string describe(const Message& message) { return summary(message, "main"); }
inline std::vector<std::string> describe_all(const std::vector<Message>& messages) {
  return summaries(messages, "main");
}

// The spans of a render that succeeded, joined: V3 and R1 keep one span per message.
inline std::vector<Span> joined(const RenderResult<std::vector<Span>>& spans) {
  EXPECT_TRUE(spans) << spans.error().to_string();
  return spans ? coalesce_spans(*spans) : std::vector<Span>{};
}

inline const Piece kThink = special("<think>");
inline const Piece kThinkEnd = special("</think>");
inline const Piece kEos = special("end_of_sentence");
inline const Piece kAssistantToken = special("Assistant");
inline const Piece kCallsBegin = special("tool_calls_begin");
inline const Piece kCallsEnd = special("tool_calls_end");
inline const Piece kCallBegin = special("tool_call_begin");
inline const Piece kCallEndToken = special("tool_call_end");
inline const Piece kSep = special("tool_sep");

}  // namespace ossel::testing

// Skips the test when the DeepSeek vocabulary is not in this build (every variant's tokenizer
// comes from it). Tests check once, before their table loops.
#define OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP()                                        \
  if (auto ossel_cell = ::ossel::shared_deepseek_v3_tokenizer(); !ossel_cell)      \
  GTEST_SKIP() << ossel_cell.error().message()

// Declares `var`, the renderer of `variant` over its real tokenizer (through the construction
// path of the model classes), and `var_tok`, that tokenizer. After
// OSSEL_DEEPSEEK_VOCABULARY_OR_SKIP a failure to build it is a test failure.
#define OSSEL_DEEPSEEK_RENDERER(var, variant)                                      \
  auto var##_made = ::ossel::deepseek::make_model_renderer(variant);            \
  ASSERT_TRUE(var##_made) << var##_made.error().message();                         \
  const ::ossel::deepseek::DeepSeekRenderer& var = *var##_made;                    \
  [[maybe_unused]] const ::ossel::ChatTokenizer& var##_tok = *var.tokenizer()
