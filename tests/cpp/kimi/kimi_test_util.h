// Helpers for the Kimi tests: the renderers of the model classes over the real vocabularies,
// conversation messages with the metadata Kimi reads (tool-call ids, product message ids), and
// one-line summaries of parsed messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/formats/kimi/kimi_renderer.h"
#include "support/conversation.h"
#include "support/expect_spans.h"
#include "support/sampled.h"
#include "support/test_tokenizers.h"

namespace ossel::testing {

// The model classes' renderers and their presets, by name.
struct KimiModel {
  const char* name;
  bool k25;
  bool support_thinking;
  bool strip_thinking_from_history;
};
inline const KimiModel kK2{"KimiK2()", false, true, true};
inline const KimiModel kK2Preserve{"KimiK2.preserve_thinking_history()", false, true, false};
inline const KimiModel kK25{"KimiK25()", true, true, true};
inline const KimiModel kK25NoThinking{"KimiK25.disable_thinking()", true, false, true};
inline const KimiModel kK25Preserve{"KimiK25.preserve_thinking_history()", true, true, false};
inline const KimiModel kKimiModels[] = {kK2, kK2Preserve, kK25, kK25NoThinking, kK25Preserve};

// The renderer of `model`, or the Status of a vocabulary that cannot be loaded.
inline StatusOr<std::shared_ptr<const kimi::KimiRenderer>> kimi_renderer(const KimiModel& model) {
  if (model.k25) {
    auto made = kimi::make_k25_renderer(model.support_thinking,
                                             model.strip_thinking_from_history);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::make_shared<const kimi::KimiK25Renderer>(std::move(*made));
  }
  auto made = kimi::make_k2_renderer(model.strip_thinking_from_history);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::make_shared<const kimi::KimiK2Renderer>(std::move(*made));
}

inline MessageMetadata& metadata_of(Message& message) {
  if (!message.message_metadata.has_value()) message.message_metadata = MessageMetadata{};
  return *message.message_metadata;
}
// `message` with product message id `id`.
inline Message with_id(Message message, std::uint64_t id) {
  metadata_of(message).product_metadata = MessageMetadataProduct{id};
  return message;
}
// A tool result answering `call_id`, by the tool `name` when given.
inline Message result(std::string text, std::optional<std::string> call_id,
                      std::optional<std::string> name = std::nullopt) {
  Message message = tool(std::move(text));
  message.author.name = std::move(name);
  if (call_id.has_value()) metadata_of(message).tool_call_id = std::move(call_id);
  return message;
}
// A structured call with its tool-call id.
inline Message call_id(std::string name, std::optional<std::string> id,
                       std::vector<ToolArg> args = {}, std::optional<double> w = std::nullopt) {
  Message message = call(std::move(name), std::move(args), w);
  std::get<InvokeTool>(message.content.make_mut().as_variant()).tool_call_id = std::move(id);
  return message;
}
inline Message image_msg(AuthorKind kind, std::uint32_t width, std::uint32_t height) {
  return msg(kind, ImagePointer{"cat.png", ImageFormat::kPng, width, height, {}, {}});
}

// The summary of sampled.h (channel "main"), with a call's id after its name
// ("call:NAME#ID(a=V)") and a synthetic end-of-turn message as "end*".
inline std::string kimi_summary(const Message& message) {
  if (message.content->is<ModelEndSampling>() && message.message_metadata.has_value()) {
    EXPECT_EQ(message, end_sampling_message(true));
    return "end*";
  }
  std::string out = summary(message, "main");
  if (const auto* call = message.content->get_if<InvokeTool>()) {
    EXPECT_FALSE(call->text.has_value());
    EXPECT_FALSE(call->headerless);
    EXPECT_TRUE(call->metadata.empty());
    out.insert(out.find('(', 5 + call->name.size()), "#" + call->tool_call_id.value_or("-"));
  }
  return out;
}
inline std::vector<std::string> kimi_summaries(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(kimi_summary(m));
  return out;
}

}  // namespace ossel::testing

// Declares `var`, the renderer of the KimiModel `model`, and `var_tok`, its tokenizer; skips
// the test when the vocabulary is not in this build.
#define OSSEL_KIMI_RENDERER_OR_SKIP(var, model)                                 \
  auto var##_made = ::ossel::testing::kimi_renderer(model);                    \
  if (!var##_made) GTEST_SKIP() << var##_made.error().message();               \
  const ::ossel::kimi::KimiRenderer& var = **var##_made;                       \
  [[maybe_unused]] const ::ossel::ChatTokenizer& var##_tok = *var.tokenizer()
