// Conversations made from fuzz input, for the renderer fuzz targets: authors, every content
// kind, texts and JSON from a family's list, and training weights (none, 0, fractions, NaN,
// negative), three input bytes a message; and the checks every training example must pass.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// The three input bytes of one message.
struct MessageBytes {
  std::uint8_t b0;
  std::uint8_t b1;
  std::uint8_t b2;
};

// A message of the author kind b0's low two bits names (no author name), holding `content`, with
// the training weight training_weight_of(b2) (no metadata when it names none).
inline Message message_of(MessageBytes bytes, Content content) {
  Message message{Author{static_cast<AuthorKind>(bytes.b0 & 3), std::nullopt}, "", std::nullopt,
                  std::nullopt, SharedContent(std::move(content))};
  if (std::optional<double> weight = training_weight_of(bytes.b2)) {
    message.message_metadata = MessageMetadata{};
    message.message_metadata->training_metadata = TrainingMetadata{*weight, false};
  }
  return message;
}

// The messages of data[begin, size), one per three bytes, each `make_message(MessageBytes)`; at
// most `max_messages`.
template <class MakeMessage>
  requires std::invocable<MakeMessage&, MessageBytes>
std::vector<Message> conversation_of(const std::uint8_t* data, std::size_t size,
                                     std::size_t begin, std::size_t max_messages,
                                     MakeMessage&& make_message) {
  std::vector<Message> messages;
  for (std::size_t i = begin; i + 2 < size && messages.size() < max_messages; i += 3) {
    messages.push_back(make_message(MessageBytes{data[i], data[i + 1], data[i + 2]}));
  }
  return messages;
}

// The messages of data[begin, size), three bytes b0 b1 b2 each: message_of(bytes,
// content_of(b0 >> 2, b1, texts)); at most `max_messages`.
inline std::vector<Message> conversation_of(const std::uint8_t* data, std::size_t size,
                                            std::size_t begin, std::size_t max_messages,
                                            std::span<const std::string_view> texts) {
  return conversation_of(data, size, begin, max_messages, [&](MessageBytes bytes) {
    return message_of(bytes, content_of(bytes.b0 >> 2, bytes.b1, texts));
  });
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

// The ids of `spans`, which must all be text spans.
inline std::vector<Rank> text_ids_of(const char* target, std::span<const Span> spans) {
  std::vector<Rank> ids;
  for (const Span& span : spans) {
    const auto* text = span.get_if<EncodedTextTokenSpan>();
    check(text != nullptr, target, "a span that is not text");
    ids.insert(ids.end(), text->tokens.begin(), text->tokens.end());
  }
  return ids;
}

// Whether `ids` end with `tail`.
inline bool ends_with(const std::vector<Rank>& ids, const std::vector<Rank>& tail) {
  return ids.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), ids.rbegin());
}

}  // namespace ossel::fuzz
