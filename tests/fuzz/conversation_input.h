// The conversation a renderer fuzz target renders, read from its input: every three bytes
// b0 b1 b2 are one message, with the author kind (b0 low two bits), the content (b0 >> 2,
// modulo 9: text, thinking, a structured call with two arguments, a raw call, a tool
// declaration, the end marker, an image, a tool error, a thinking effort), a text or JSON piece
// of the target's list (b1) and the training weight (b2 modulo 8: none, 0, 0.25, 1, 2, -1, NaN,
// 1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/message.h"

namespace ossel::fuzz {

inline Content content_of(std::uint8_t kind, std::uint8_t b,
                          std::span<const std::string_view> texts) {
  auto text_of = [&](std::uint8_t i) { return std::string(texts[i % texts.size()]); };
  switch (kind % 9) {
    case 0:
      return Text{text_of(b)};
    case 1:
      return Thinking{text_of(b)};
    case 2:
      return InvokeTool::structured(StructuredToolCall{
          "f", {{"a", text_of(b)}, {"b", text_of(static_cast<std::uint8_t>(b / 3))}}, {}, {}});
    case 3:
      return InvokeTool::raw(text_of(b));
    case 4:
      return ToolDeclareJson{
          {{"function", "f", text_of(static_cast<std::uint8_t>(b / 5)), text_of(b)}}};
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

inline std::optional<double> weight_of(std::uint8_t b) {
  constexpr std::array<double, 7> kWeights = {0.0, 0.25, 1.0, 2.0, -1.0,
                                              std::numeric_limits<double>::quiet_NaN(), 1.0};
  if (b % 8 == 0) return std::nullopt;
  return kWeights[b % 8 - 1];
}

// The messages of data[begin, size), at most `max_messages`.
inline std::vector<Message> conversation_of(const std::uint8_t* data, std::size_t size,
                                            std::size_t begin, std::size_t max_messages,
                                            std::span<const std::string_view> texts) {
  std::vector<Message> messages;
  for (std::size_t i = begin; i + 2 < size && messages.size() < max_messages; i += 3) {
    Message message{Author{static_cast<AuthorKind>(data[i] & 3), std::nullopt}, "", std::nullopt,
                    std::nullopt, SharedContent(content_of(data[i] >> 2, data[i + 1], texts))};
    if (std::optional<double> weight = weight_of(data[i + 2])) {
      message.message_metadata = MessageMetadata{};
      message.message_metadata->training_metadata = TrainingMetadata{*weight, false};
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace ossel::fuzz
