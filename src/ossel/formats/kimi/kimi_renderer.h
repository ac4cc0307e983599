// The Kimi K2 and K2.5 chat renderers. A conversation renders as
//   [im_system "tool_declare" im_middle TOOLS im_end]
//   [im_system "system" im_middle "You are Kimi, …" im_end]          (K2 without a system turn)
//   per turn: HEADER BODY im_end
// where a model turn's body is <think> [thinking] </think> CONTENT [tool-call section] and a
// tool turn's body starts with "## Return of {id}\n". The two models differ only where their
// rules row (kimi_format.h) says.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ossel/chat/chat_renderer.h"
#include "ossel/chat/render_piece.h"
#include "ossel/chat/span.h"
#include "ossel/formats/kimi/kimi_format.h"
#include "ossel/formats/kimi/kimi_turns.h"
#include "ossel/media/image_tokenizer.h"
#include "ossel/tokenizers/cells.h"

namespace ossel::kimi {

// The renderer of one rules row. Immutable after construction; every operation may run on
// any number of threads at once.
class KimiRenderer : public ChatRenderer {
 public:
  const KimiRules& rules() const { return *rules_; }
  bool support_thinking() const { return support_thinking_; }
  bool strip_thinking_from_history() const { return strip_thinking_from_history_; }
  const ImageTokenizer* image_tokenizer() const { return image_tokenizer_.get(); }

  // ---- ChatRenderer.
  // Not validated. Errors: those of the turn bodies and tools (kimi_turns.h, kimi_tools.h) and
  // of the span encoder.
  RenderResult<std::vector<Span>> render(std::span<const Message> messages) const override;
  // A KimiParser that starts inside the think block when the format supports thinking.
  ParserResult create_parser() const override;
  // The id of im_end; a tokenizer without it panics "Kimi tokenizer has im_end".
  StopCondition stop() const override;
  // "thinking" stops at </think> when the rules say so (a failed lookup is returned); every
  // other phase, and "thinking" otherwise, gives stop().
  RenderResult<StopCondition> stop_for_phase(std::string_view phase) const override;
  SharedTokenizer tokenizer() const override { return tokenizer_; }
  // The assembly by actions over the runs the rules select. With
  // trains_only_when_model_speaks_last, an empty list unless the last message is a model
  // message (after validation).
  RenderResult<std::vector<TrainingExample>> render_for_sft(
      std::span<const Message> messages) const override;
  // im_assistant "assistant" im_middle [<think> [</think> without thinking support]].
  RenderResult<std::vector<Span>> generation_prefix() const override;
  // A model message that is not ModelEndSampling and whose weight, as a 32-bit float, is above
  // 0.0.
  bool is_trainable(const Message& message) const override;
  std::string_view type_path() const override { return rules_->type_path; }

  // ---- The steps the operations above are made of.
  // The items of `render`.
  RenderResult<std::vector<RenderPiece>> render_items(std::span<const Message> messages) const;
  std::vector<RenderPiece> generation_prefix_items() const;
  // The prompt in front of an action: validated, rendered, the generation prefix, coalesced;
  // encoded through `tokenizer` (the renderer's own or a memo over it).
  RenderResult<std::vector<Span>> render_prompt_for_sft(const ChatTokenizer& tokenizer,
                                                        std::span<const Message> messages) const;
  // The items of an action's messages, which follow the generation prefix: the first turn
  // without header (opened unless the prefix opened the think block), later turns with their
  // headers, thinking always kept, each closed by im_end. Other "Kimi action contains
  // non-model turn {kind}" for a turn that is not the model's.
  RenderResult<std::vector<RenderPiece>> render_action_for_sft(
      std::span<const Message> messages) const;

 protected:
  KimiRenderer(const KimiRules& rules, SharedTokenizer tokenizer, bool support_thinking,
               bool strip_thinking_from_history)
      : rules_(&rules),
        tokenizer_(std::move(tokenizer)),
        support_thinking_(support_thinking),
        strip_thinking_from_history_(strip_thinking_from_history) {}

  std::shared_ptr<const ImageTokenizer> image_tokenizer_;

 private:
  ContentRules content_rules() const {
    return {rules_->display_name, rules_->allows_images, support_thinking_};
  }
  RenderResult<std::vector<Span>> encode(const ChatTokenizer& tokenizer,
                                         std::span<const RenderPiece> items) const;

  const KimiRules* rules_;  // one of the rows of kimi_format.h
  SharedTokenizer tokenizer_;
  bool support_thinking_;
  bool strip_thinking_from_history_;
};

// Kimi K2 (over the K2 thinking vocabulary): thinking always supported, no images.
class KimiK2Renderer final : public KimiRenderer {
 public:
  KimiK2Renderer(SharedTokenizer tokenizer, bool strip_thinking_from_history)
      : KimiRenderer(kKimiK2Rules, std::move(tokenizer), true, strip_thinking_from_history) {}
};

// Kimi K2.5 (over the K2.5 vocabulary): images through the attached image tokenizer (none
// after construction: images then fail in the span encoder).
class KimiK25Renderer final : public KimiRenderer {
 public:
  KimiK25Renderer(SharedTokenizer tokenizer, bool support_thinking,
                  bool strip_thinking_from_history)
      : KimiRenderer(kKimiK25Rules, std::move(tokenizer), support_thinking,
                     strip_thinking_from_history) {}

  // This renderer with `image_tokenizer` attached (a previous one is released).
  KimiK25Renderer with_image_tokenizer(std::shared_ptr<const ImageTokenizer> image_tokenizer) && {
    image_tokenizer_ = std::move(image_tokenizer);
    return std::move(*this);
  }
};

// The renderers of the model classes, the one way the Python classes, tests, benchmarks and
// fuzz targets build them: K2 on the process-wide Kimi K2 thinking tokenizer, K2.5 on the
// Kimi K2.5 tokenizer with a default NavitImageTokenizer attached. Fails with the cell's Status
// when the vocabulary cannot be loaded.
StatusOr<KimiK2Renderer> make_k2_renderer(bool strip_thinking_from_history,
                                          const CellWaitHooks& hooks = {});
StatusOr<KimiK25Renderer> make_k25_renderer(bool support_thinking,
                                            bool strip_thinking_from_history,
                                            const CellWaitHooks& hooks = {});

}  // namespace ossel::kimi
