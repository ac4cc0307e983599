// Helpers for the DeepSeek tests: the renderer of each variant over its real tokenizer, the
// variants' names, and one-line summaries of parsed messages. Conversations, expected prompts
// and sampled completions are written with the shared format-test helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../qwen/qwen_test_util.h"
#include "../qwen/render_test_util.h"
#include "ossel/chat/message.h"
#include "ossel/formats/deepseek/deepseek_renderer.h"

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
inline std::string describe(const Message& message) {
  EXPECT_EQ(message.channel, "main");
  Message as_plain = message;
  as_plain.channel.clear();
  return summary(as_plain);
}

inline std::vector<std::string> describe_all(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(describe(m));
  return out;
}

// The spans of a render that succeeded, joined: V3 and R1 keep one span per message.
inline std::vector<Span> joined(const RenderResult<std::vector<Span>>& spans) {
  EXPECT_TRUE(spans) << spans.error().to_string();
  return spans ? coalesce_spans(*spans) : std::vector<Span>{};
}

inline const Piece kEos = special("end_of_sentence");
inline const Piece kAssistantToken = special("Assistant");
inline const Piece kCallsBegin = special("tool_calls_begin");
inline const Piece kCallsEnd = special("tool_calls_end");
inline const Piece kCallBegin = special("tool_call_begin");
inline const Piece kCallEndToken = special("tool_call_end");
inline const Piece kSep = special("tool_sep");

}  // namespace ossel::testing

// Declares `var`, the renderer of `variant` over its real tokenizer, and `var_tok`, that
// tokenizer; skips the test when the vocabulary is not in this build.
#define OSSEL_DEEPSEEK_RENDERER_OR_SKIP(var, variant)                              \
  auto var##_made = ::ossel::deepseek::make_deepseek_renderer(variant);            \
  if (!var##_made) GTEST_SKIP() << var##_made.error().message();                   \
  const ::ossel::deepseek::DeepSeekRenderer& var = *var##_made;                    \
  [[maybe_unused]] const ::ossel::ChatTokenizer& var##_tok = *var.tokenizer()
