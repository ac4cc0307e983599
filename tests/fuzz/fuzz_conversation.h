// Conversations made from fuzz input, for the renderer fuzz targets: authors, every content
// kind, texts and JSON from a family's list, and training weights (none, 0, fractions, NaN,
// negative), three input bytes a message; and the checks every training example must pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/chat/span.h"
#include "fuzz_steps.h"
#include "parse_outcome_checks.h"

namespace ossel::fuzz {

// The content `kind` (modulo 9) names, its texts picked by `b` from `texts`: Text, Thinking,
// the structured call f(a, b), a raw call, a declaration of tool f, ModelEndSampling, an image
// (a zero width when b is a multiple of 4), ToolError, ThinkingEffort.
inline Content content_of(std::uint8_t kind, std::uint8_t b,
                          std::span<const std::string_view> texts) {
  auto text_of = [&](std::uint8_t i) { return std::string(texts[i % texts.size()]); };
  switch (kind % 9) {
    case 0:
      return Text{text_of(b)};
    case 1:
      return Thinking{text_of(b)};
    case 2:
      return InvokeTool::structured(
          StructuredToolCall{"f", {{"a", text_of(b)}, {"b", text_of(b / 3)}}, {}, {}});
    case 3:
      return InvokeTool::raw(text_of(b));
    case 4:
      return ToolDeclareJson{{{"function", "f", text_of(b / 5), text_of(b)}}};
    case 5:
      return ModelEndSampling{};
    case 6:
      return ImagePointer{"i.png", ImageFormat::kPng, b % 4 == 0 ? 0u : 40u * b, 30, std::nullopt,
                          std::nullopt};
    case 7:
      return ToolError{text_of(b)};
    default:
      return ThinkingEffort{b};
  }
}

// The messages of data[begin, size), three bytes b0 b1 b2 each: the author kind (b0's low two
// bits), the content (content_of(b0 >> 2, b1)) and the training weight
// (training_weight_of(b2)); at most `max_messages`.
inline std::vector<Message> conversation_of(const std::uint8_t* data, std::size_t size,
                                            std::size_t begin, std::size_t max_messages,
                                            std::span<const std::string_view> texts) {
  std::vector<Message> messages;
  for (std::size_t i = begin; i + 2 < size && messages.size() < max_messages; i += 3) {
    Message message{Author{static_cast<AuthorKind>(data[i] & 3), std::nullopt}, "", std::nullopt,
                    std::nullopt, SharedContent(content_of(data[i] >> 2, data[i + 1], texts))};
    if (std::optional<double> weight = training_weight_of(data[i + 2])) {
      message.message_metadata = MessageMetadata{};
      message.message_metadata->training_metadata = TrainingMetadata{*weight, false};
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

// Every example has one weight per token and gives image and audio (dmel) tokens no weight.
inline void check_examples(const char* target, const std::vector<TrainingExample>& examples) {
  for (const TrainingExample& example : examples) {
    const auto& weights = example.per_token_loss_weight_unshifted;
    std::uint64_t position = 0;
    for (const TokenSpan& token_span : example.input_token_spans) {
      const Span& span = token_span.span;
      const std::uint64_t n = span.token_count();
      check(position + n <= weights.size(), target, "weights and tokens differ in number");
      if (span.is<ImageAssetPointerTokenSpan>() || span.is<DmelTokenSpan>()) {
        for (std::uint64_t k = 0; k < n; ++k) {
          check(weights[position + k] == 0.0f, target, "a media token with a loss weight");
        }
      }
      position += n;
    }
    check(position == weights.size(), target, "weights and tokens differ in number");
  }
}

}  // namespace ossel::fuzz
