// Helpers for the GLM tests: the versions with their renderers over the real GLM tokenizer, the
// marker pieces of sampled completions, and one-line summaries of parsed GLM messages
// (conversations, expected prompts and sampled pieces are the generic helpers of
// tests/support/).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ossel/formats/glm/glm_renderer.h"
#include "support/conversation.h"
#include "support/expect_spans.h"
#include "support/sampled.h"
#include "support/test_tokenizers.h"

namespace ossel::testing {

inline const Piece kThink = special("<think>");
inline const Piece kThinkEnd = special("</think>");
inline const Piece kCall = special("<tool_call>");
inline const Piece kCallEnd = special("</tool_call>");
inline const Piece kArgKey = special("<arg_key>");
inline const Piece kArgKeyEnd = special("</arg_key>");
inline const Piece kArgValue = special("<arg_value>");
inline const Piece kArgValueEnd = special("</arg_value>");
inline const Piece kEndOfText = special("endoftext");
inline const Piece kUserToken = special("user");

// Every version with the effort index of "max".
struct VersionCase {
  const char* name;
  glm::GlmVersion version;
  std::size_t max_index;
};
inline const VersionCase kVersions[] = {
    {"GLM-5.2", glm::GlmVersion::kGlm52, 1},
    {"GLM-5.3", glm::GlmVersion::kGlm53, 2},
    {"GLM-5.3-Flash", glm::GlmVersion::kGlm53Flash, 2},
};

// "thinking:T", "text:T", "call:NAME(a=V, b=W)", "end" or "end(synthetic)"; checks the fields
// the GLM parser sets: author Model (named after the tool for a call), channel "" (an end
// message "main"), channel Main, no metadata (a synthetic end message its training metadata).
inline std::string glm_summary(const Message& message) {
  const Content& content = *message.content;
  if (content.is<ModelEndSampling>()) {
    if (message.message_metadata.has_value()) {
      EXPECT_EQ(message, end_sampling_message(true));
      return "end(synthetic)";
    }
    return summary(message, "main");
  }
  if (const auto* call = content.get_if<InvokeTool>()) {
    EXPECT_EQ(message.author.name, std::optional<std::string>(call->name));
    EXPECT_FALSE(call->tool_call_id.has_value() && call->tool_call_id->empty());
    EXPECT_FALSE(call->text.has_value());
    EXPECT_FALSE(call->headerless);
    Message unnamed = message;  // the shared summary checks the other fields
    unnamed.author.name.reset();
    return summary(unnamed);
  }
  return summary(message);
}

inline std::vector<std::string> glm_summaries(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(glm_summary(m));
  return out;
}

}  // namespace ossel::testing

// Declares `var`, a glm::GlmRenderer of `version` with effort index `effort` and `clear`, and
// `var_tok`, its tokenizer; skips the test when the GLM vocabulary is not in this build.
#define OSSEL_GLM_RENDERER_OR_SKIP(var, version, effort, clear)                         \
  auto var##_made = ::ossel::glm::make_model_renderer((version), (effort), (clear));     \
  if (!var##_made) GTEST_SKIP() << var##_made.error().message();                        \
  const ::ossel::glm::GlmRenderer& var = *var##_made;                                     \
  [[maybe_unused]] const ::ossel::ChatTokenizer& var##_tok = *var.tokenizer()
