// The DeepSeek SFT assembly with every action's prompt rendered whole, for the tests and the
// renderer fuzz target to compare render_for_sft with (it reuses the ids of earlier messages).
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "ossel/chat/sft.h"
#include "ossel/formats/deepseek/deepseek_renderer.h"

namespace ossel::testing {

// The assembly with every prompt rendered whole (render_prompt of the messages before each
// action): what render_for_sft, which reuses the ids of earlier messages, must equal.
inline RenderResult<std::vector<TrainingExample>> reference_sft(
    const deepseek::DeepSeekRenderer& r, std::span<const Message> messages) {
  return render_sft_by_actions(
      r, messages, ActionSelection::kAllRuns,
      [&r](const ChatTokenizer& tok, std::span<const Message> prefix) {
        return r.render_prompt(tok, prefix);
      },
      [&r](const ChatTokenizer& tok, std::span<const Message> conversation,
           ActionRun run) -> RenderResult<RenderedAction> {
        auto spans = r.render_message_for_sft(
            tok, conversation.subspan(run.start, run.end - run.start),
            r.prompt_opens_think(conversation, run.start));
        if (!spans) return std::unexpected(std::move(spans.error()));
        std::vector<float> weights = r.loss_weights(*spans);
        return RenderedAction{std::move(*spans), std::move(weights)};
      });
}

}  // namespace ossel::testing
