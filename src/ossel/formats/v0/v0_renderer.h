// V0Renderer: the chat renderer of OSSELv0, the system's own multimodal format. Each message
// renders alone as
//   message_{author}  [name]  content_{kind}  payload…  end_message
// (a headerless tool call without the header, ModelEndSampling as the lone
// content_model_end_sampling), every piece in a span of its own; images become placeholder
// spans through the image tokenizer, user audio dmel spans through the audio tokenizer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/chat_renderer.h"
#include "ossel/chat/message.h"
#include "ossel/chat/render_piece.h"
#include "ossel/chat/span.h"
#include "ossel/formats/v0/v0_format.h"
#include "ossel/media/audio_tokenizer.h"
#include "ossel/media/image_tokenizer.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// Immutable after construction and stateless between calls: any number of threads may render
// with one renderer at once. Operations not declared here keep ChatRenderer's provided forms
// (render_for_sft is the per-turn assembly, so every trainable turn is weighted; no generation
// prefix; TruncateFromEnd; no token limits, so nothing is ever cut).
class V0Renderer final : public ChatRenderer {
 public:
  static constexpr std::string_view kTypePath = "ossel_v0::renderer::V0Renderer";

  // A renderer over `tokenizer` with the thinking-effort prefix "Thinking effort level:", no
  // token limits and no image or audio tokenizer.
  explicit V0Renderer(SharedTokenizer tokenizer);

  // This renderer with the audio (image) tokenizer replaced; the previous one is released.
  V0Renderer with_audio_tokenizer(SharedAudioTokenizer audio_tokenizer) && {
    audio_tokenizer_ = std::move(audio_tokenizer);
    return std::move(*this);
  }
  V0Renderer with_image_tokenizer(std::shared_ptr<const ImageTokenizer> image_tokenizer) && {
    image_tokenizer_ = std::move(image_tokenizer);
    return std::move(*this);
  }

  const std::optional<std::string>& thinking_effort_prefix() const {
    return thinking_effort_prefix_;
  }
  const ImageTokenizer* image_tokenizer() const { return image_tokenizer_.get(); }
  const AudioTokenizer* audio_tokenizer() const { return audio_tokenizer_.get(); }

  // ---- ChatRenderer.
  // Each message rendered alone, the span lists concatenated as they are (not merged, so
  // every special token keeps a span of its own). The first failing message ends the render.
  RenderResult<std::vector<Span>> render(std::span<const Message> messages) const override;
  // A CompletionParser around a new V0Parser.
  ParserResult create_parser() const override;
  // The id of content_model_end_sampling. A tokenizer without it panics with
  // "content_model_end_sampling is a required OSSELv0 special token: {error debug form}".
  StopCondition stop() const override;
  SharedTokenizer tokenizer() const override { return tokenizer_; }
  // Validates `messages`, inserts the effort message of thinking_effort_message(effort) before
  // the first non-system message (at the end when there is none), then renders the result for
  // completion. Errors: the validation's; Other with thinking_effort_message's text for an
  // effort outside [0, 1]; Other "render_for_completion_with_effort received messages that
  // already contain ThinkingEffort; pass plain messages list to render with effort." when a
  // message already holds one.
  RenderResult<std::vector<Span>> render_for_completion_with_effort(
      std::span<const Message> messages, double effort) const override;
  const TruncationPolicy& truncation_policy() const override { return *truncation_; }
  std::optional<std::uint32_t> max_prompt_tokens() const override { return max_prompt_tokens_; }
  std::optional<std::uint32_t> max_action_tokens() const override { return max_action_tokens_; }
  // Per token of each span: 0.0 for image and dmel spans; 1.0 for text and padding spans,
  // except 0.0 for the span right after a dmel span (the audio_end token).
  std::vector<float> loss_weights(std::span<const Span> spans) const override;
  std::string_view type_path() const override { return kTypePath; }

 private:
  class SpanWriter;

  std::optional<std::string> thinking_effort_prefix_;
  std::optional<std::uint32_t> max_prompt_tokens_;
  std::optional<std::uint32_t> max_action_tokens_;
  SharedTokenizer tokenizer_;
  std::shared_ptr<const TruncationPolicy> truncation_;
  std::shared_ptr<const ImageTokenizer> image_tokenizer_;
  SharedAudioTokenizer audio_tokenizer_;
  // The one-id span of each special token of the format, looked up once; absent when the
  // tokenizer lacks the token (its use then fails with the lookup's error).
  std::array<std::optional<Span>, v0::kSpecialCount> special_spans_;
};

namespace v0 {

// The payload pieces of one content: its text, the JSON of a call or of declarations, the
// thinking-effort text (`thinking_effort_prefix` absent: UnsupportedContentType "ThinkingEffort:
// renderer has no thinking_effort_prefix configured"), an image, or an audio pointer followed
// by audio_end.
RenderResult<std::vector<RenderPiece>> content_payload_pieces(
    const Content& content, const std::optional<std::string>& thinking_effort_prefix);

// `messages` with `effort_message` inserted before the first message whose author is not
// System, or appended when there is none; the fixed refusal text when a message already holds
// a ThinkingEffort.
std::expected<std::vector<Message>, std::string> insert_thinking_effort(
    std::span<const Message> messages, Message effort_message);

// The renderer the Python class Renderer builds on `tokenizer`: a LocalAudioTokenizer with the
// default encoder parameters but a loudness floor of 0.01, and a default
// BlackPaddedImageTokenizer (patches of 40, an extra column).
V0Renderer make_model_renderer(SharedTokenizer tokenizer);

}  // namespace v0

}  // namespace ossel
