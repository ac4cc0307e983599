// Helpers for the Harmony tests: the real Harmony tokenizer (o200k_base from the vocabulary
// folder), the renderer of the model class on it with a fixed date, and sampled completions
// written as text and control-token pieces.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/formats/harmony/harmony_renderer.h"
#include "ossel/tokenizers/harmony.h"
#include "support/conversation.h"
#include "support/expect_spans.h"
#include "support/sampled.h"
#include "support/test_tokenizers.h"

namespace ossel::testing {

// The Harmony tokenizer built once from the vocabulary folder; null when the file is absent.
inline SharedTokenizer harmony_tokenizer() {
  static const SharedTokenizer tokenizer = []() -> SharedTokenizer {
    auto text = read_file(std::string(OSSEL_VOCAB_DIR) + "/o200k_base.tiktoken");
    if (!text) return nullptr;
    auto built = build_harmony_tokenizer(*text);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::make_shared<const HarmonyTokenizer>(std::move(*built)) : nullptr;
  }();
  return tokenizer;
}

inline constexpr const char* kTestDate = "2026-12-10";

// The system text of a renderer with the default identity, kTestDate and `effort`.
inline std::string harmony_system_text(std::string_view effort, bool tools) {
  std::string text = "You are ChatGPT, a large language model trained by OpenAI.\n"
                     "Knowledge cutoff: 2024-06\nCurrent date: 2026-12-10\n\nReasoning: " +
                     std::string(effort) +
                     "\n\n# Valid channels: analysis, commentary, final. Channel must be included "
                     "for every message.";
  if (tools) text += "\nCalls to these tools must go to the commentary channel: 'functions'.";
  return text;
}

inline Message tool_result(std::string text, std::optional<std::string> name = std::nullopt,
                           std::optional<std::string> call_id = std::nullopt) {
  Message m = msg(AuthorKind::kTool, Text{std::move(text)});
  m.author.name = std::move(name);
  if (call_id.has_value()) {
    m.message_metadata = MessageMetadata{};
    m.message_metadata->tool_call_id = std::move(call_id);
  }
  return m;
}

inline Message call_with_id(std::string name, std::vector<ToolArg> args, std::string id) {
  return msg(AuthorKind::kModel, InvokeTool::structured(StructuredToolCall{
                                     std::move(name), std::move(args), {}, std::move(id)}));
}

}  // namespace ossel::testing

// Declares `var`, the GptOssRenderer of the model class (make_model_renderer) with `effort`,
// kTestDate and the default identity, and `var_tok`, its tokenizer; skips the test without the vocabulary.
#define OSSEL_HARMONY_RENDERER_OR_SKIP(var, effort)                                       \
  ::ossel::SharedTokenizer var##_shared = ::ossel::testing::harmony_tokenizer();          \
  if (!var##_shared) GTEST_SKIP() << "o200k_base.tiktoken is not in the vocabulary folder"; \
  auto var##_made = ::ossel::harmony::make_model_renderer(                                \
      var##_shared, ::ossel::harmony::as_str(effort),                                    \
      std::string(::ossel::testing::kTestDate), std::nullopt);                          \
  ASSERT_TRUE(var##_made);                                                                \
  const ::ossel::harmony::GptOssRenderer& var = *var##_made;                              \
  [[maybe_unused]] const ::ossel::ChatTokenizer& var##_tok = *var##_shared
