// QwenRenderer: the chat renderer of Qwen3, Qwen3.5, Qwen 3.8 and Nemotron 3, one renderer
// whose flavor and options pick the family's many small differences. Conversations render as
//   im_start "system\n" … im_end "\n" im_start "user\n" … im_end "\n" im_start "assistant\n" …
// with thinking in <think> blocks and tool results in <tool_response> blocks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ossel/chat/chat_renderer.h"
#include "ossel/chat/render_piece.h"
#include "ossel/chat/span.h"
#include "ossel/chat/weighted_spans.h"
#include "ossel/formats/qwen/qwen_options.h"
#include "ossel/formats/qwen/qwen_turns.h"
#include "ossel/media/audio_tokenizer.h"
#include "ossel/media/image_tokenizer.h"
#include "ossel/tokenizers/cells.h"

namespace ossel {

// Immutable after construction; every operation may run on any number of threads at once.
class QwenRenderer final : public ChatRenderer {
 public:
  static constexpr std::string_view kTypePath = "ossel_qwen::renderer::QwenRenderer";

  // A renderer over `tokenizer` with `options`, without image or audio tokenizer.
  QwenRenderer(SharedTokenizer tokenizer, QwenOptions options)
      : options_(std::move(options)), tokenizer_(std::move(tokenizer)) {}

  // This renderer with `image_tokenizer` attached (a previous one is released).
  QwenRenderer with_image_tokenizer(std::shared_ptr<const ImageTokenizer> image_tokenizer) && {
    image_tokenizer_ = std::move(image_tokenizer);
    return std::move(*this);
  }

  const QwenOptions& options() const { return options_; }
  const ImageTokenizer* image_tokenizer() const { return image_tokenizer_.get(); }

  // ---- ChatRenderer.
  // Prepared, grouped and rendered without training; not validated.
  RenderResult<std::vector<Span>> render(std::span<const Message> messages) const override;
  // parser_for_prompt of no messages.
  ParserResult create_parser() const override;
  // A QwenParser (string parameters of the declared tools for Qwen35 and Qwen38; starting
  // inside thinking in mode Opened) in a CompletionParser primed with `messages`.
  ParserResult parser_for_prompt(std::span<const Message> messages) const override;
  // The id of im_end; a tokenizer without it panics "Qwen tokenizer must contain im_end…".
  StopCondition stop() const override;
  SharedTokenizer tokenizer() const override { return tokenizer_; }
  // Validated, prepared, grouped; the turns then "\n" and the generation prefix.
  RenderResult<std::vector<Span>> render_for_completion(
      std::span<const Message> messages) const override;
  // Validates both lists; renders "\n" and then the new messages alone (not prepared) as
  // render_for_completion renders turns. The earlier conversation is never rendered.
  RenderResult<std::vector<Span>> render_next_message(
      std::span<const Message> conversation,
      std::span<const Message> new_messages) const override;
  // One example for the whole conversation, or one per trainable model turn when earlier
  // reasoning is hidden from later turns (see the .cc).
  RenderResult<std::vector<TrainingExample>> render_for_sft(
      std::span<const Message> messages) const override;
  RenderResult<std::vector<Span>> generation_prefix() const override;
  std::string_view type_path() const override { return kTypePath; }

  // ---- The steps the operations above are made of.
  std::vector<Message> prepare_messages(std::span<const Message> messages) const {
    return qwen::prepare_messages(options_.flavor, messages);
  }
  // The items that open the model's turn: im_start "assistant\n", then the think-block start
  // of the mode (Opened: <think> "\n"; Prefilled: an empty block; none for Custom).
  std::vector<RenderPiece> generation_prefix_items() const;

  // Spans and, when training, one weight per token.
  using Rendered = WeightedSpans;
  // Renders `turns` (tool declarations merged first). `target`: the one model turn trained in
  // weighted form (none: every model turn when training). Without training no weights are
  // made. Spans are coalesced.
  RenderResult<Rendered> render_turns(std::span<const qwen::Turn> turns,
                                      std::optional<std::size_t> target, bool training) const {
    return render_turns(*tokenizer_, turns, target, training);
  }
  // The turns without training, "\n" when anything was rendered, and the generation prefix.
  RenderResult<std::vector<Span>> render_completion_turns(std::span<const qwen::Turn> turns) const;
  // The positions of the turns whose first message is a model message and that hold a message
  // of loss weight above 0.0.
  static std::vector<std::size_t> trainable_model_turn_indices(std::span<const qwen::Turn> turns);
  // render_turns over turns[0..=index] with target `index` and training on.
  RenderResult<TrainingExample> render_turn_example(std::span<const qwen::Turn> turns,
                                                    std::size_t index) const {
    return render_turn_example(*tokenizer_, turns, index);
  }

 private:
  // The two operations above, encoding through `tokenizer` (the renderer's own, or a memo
  // over it) instead of the renderer's tokenizer.
  RenderResult<Rendered> render_turns(const ChatTokenizer& tokenizer,
                                      std::span<const qwen::Turn> turns,
                                      std::optional<std::size_t> target, bool training) const;
  RenderResult<TrainingExample> render_turn_example(const ChatTokenizer& tokenizer,
                                                    std::span<const qwen::Turn> turns,
                                                    std::size_t index) const;
  // The Qwen3 Prefilled check of completion and training: a model turn and no user turn.
  RenderResult<void> check_prefilled_framing(std::span<const qwen::Turn> turns) const;

  QwenOptions options_;
  SharedTokenizer tokenizer_;
  std::shared_ptr<const ImageTokenizer> image_tokenizer_;
  // No constructor sets one: audio always meets the span encoder without an audio tokenizer.
  std::shared_ptr<const AudioTokenizer> audio_tokenizer_;
};

// The renderer of a model class: the family tokenizer by flavor from its process-wide cell
// (Qwen3 for Custom and Qwen3, Qwen3.5 for Qwen35 and Qwen38, Nemotron 3 for the Nemotron
// flavors) and a default QwenVlImageTokenizer for Qwen35, Qwen38 and, with `qwen3_vision`,
// Qwen3. Fails with the cell's Status when the tokenizer cannot be built.
StatusOr<QwenRenderer> make_qwen_model_renderer(QwenOptions options, bool qwen3_vision,
                                                const CellWaitHooks& hooks = {});

}  // namespace ossel
