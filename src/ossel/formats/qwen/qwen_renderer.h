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
#include "ossel/media/image_tokenizer.h"
#include "ossel/tokenizers/cells.h"

namespace ossel::qwen {

// Immutable after construction; every operation may run on any number of threads at once.
class QwenRenderer final : public ChatRenderer {
 public:
  static constexpr std::string_view kTypePath = "ossel_qwen::renderer::QwenRenderer";

  // A renderer over `tokenizer` with `options`, without an image tokenizer (the family renders
  // no audio: an audio content fails as an unsupported medium).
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
  // A QwenParser (typing arguments by the string parameters of the declared tools when the
  // row says types_arguments; starting inside thinking in mode Opened) in a CompletionParser
  // primed with `messages`.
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

  // ---- Training, one turn at a time.
  // `turns`: the turns of a prepared conversation (grouped, tool-declaration turns merged).
  // One example of `turns[0..=index]` with turn `index` trained in weighted form: the model
  // turns before it are history (written as not trained with earlier_turns_untrained_in_example).
  // Fails with Other "training turn index {index} is past the last of {n} turns" when `index`
  // is not below turns.size(), and with the errors of render_for_sft.
  RenderResult<TrainingExample> render_turn_example(std::span<const Turn> turns,
                                                    std::size_t index) const {
    return render_turn_example(*tokenizer_, turns, index);
  }

 private:
  // Spans and, when training, one weight per token.
  using Rendered = WeightedSpans;

  // The items that open the model's turn: im_start "assistant\n", then the think-block start
  // of the mode (Opened: <think> "\n"; Prefilled: an empty block; none for a flavor that does
  // not think).
  std::vector<RenderPiece> generation_prefix_items() const;
  // Renders `turns` (grouped and merged, see the .cc), encoding through `tokenizer` (the
  // renderer's own, or a memo over it). `target`: the one model turn trained in weighted form
  // (none: every model turn when training). Without training no weights are made. Spans are
  // coalesced.
  RenderResult<Rendered> render_turns(const ChatTokenizer& tokenizer,
                                      std::span<const Turn> turns,
                                      std::optional<std::size_t> target, bool training) const;
  // The grouped turns (merged here) without training, "\n" when anything was rendered, and the
  // generation prefix.
  RenderResult<std::vector<Span>> render_completion_turns(std::span<const Turn> turns) const;
  // The positions of the turns whose first message is a model message and that hold a message
  // of loss weight above 0.0.
  static std::vector<std::size_t> trainable_model_turn_indices(std::span<const Turn> turns);
  RenderResult<TrainingExample> render_turn_example(const ChatTokenizer& tokenizer,
                                                    std::span<const Turn> turns,
                                                    std::size_t index) const;
  // The Prefilled check of completion and training (prefilled_needs_user_turn): a model turn
  // and no user turn.
  RenderResult<void> check_prefilled_framing(std::span<const Turn> turns) const;

  QwenOptions options_;
  SharedTokenizer tokenizer_;
  std::shared_ptr<const ImageTokenizer> image_tokenizer_;
};

// The renderer of a model class, the one construction path of the Python classes, the C++
// tests, benchmarks and fuzz targets: `options` on the family tokenizer the flavor's rules row
// names (`tokenizer`, from its process-wide cell, waiting with `hooks`), with a default
// QwenVlImageTokenizer when the row's `vision` is kAlways, or kWhenAsked and `qwen3_vision`.
// Fails with the cell's Status when the tokenizer cannot be built.
StatusOr<QwenRenderer> make_model_renderer(QwenOptions options, bool qwen3_vision,
                                                const CellWaitHooks& hooks = {});

}  // namespace ossel::qwen
