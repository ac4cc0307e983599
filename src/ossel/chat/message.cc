// Enumeration names, the end-of-turn and thinking-effort messages and per-message loss weights.
#include "ossel/chat/message.h"

#include <cmath>
#include <string>

#include "ossel/base/float_text.h"
#include "ossel/chat/detail/float32.h"

namespace ossel {

// Casts the enum to its underlying number and indexes the names table. A value cast from a number
// past the table, such as 7, fails the bounds test and yields "?" instead of reading past the
// array.
std::string_view author_kind_name(AuthorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kAuthorKindNames.size() ? kAuthorKindNames[index] : "?";
}

std::string_view message_channel_name(MessageChannel channel) {
  const auto index = static_cast<std::size_t>(channel);
  return index < kMessageChannelNames.size() ? kMessageChannelNames[index] : "?";
}

Message end_sampling_message(bool synthetic) {
  Message message;
  message.author.kind = AuthorKind::kModel;
  message.channel = "main";
  message.channel_enum = MessageChannel::kMain;
  message.content = SharedContent(ModelEndSampling{});
  // Only a synthetic end marker carries metadata; its weight 0.0 makes message_loss_weight return
  // 0 for it, while a non-synthetic marker has no metadata and falls back to 1.0.
  if (synthetic) {
    message.message_metadata = MessageMetadata{
        .training_metadata = TrainingMetadata{.weight = 0.0, .is_synthetic = true}};
  }
  return message;
}

Message model_message(Content content, std::string channel) {
  Message message;
  message.author.kind = AuthorKind::kModel;
  message.channel = std::move(channel);
  message.channel_enum = MessageChannel::kMain;
  message.content = SharedContent(std::move(content));
  return message;
}

std::expected<Message, std::string> thinking_effort_message(double effort) {
  // The negated test also refuses NaN.
  if (!(effort >= 0.0 && effort <= 1.0)) {
    return std::unexpected("thinking effort must be a finite number in [0, 1], got " +
                           display_float_text(effort));
  }
  Message message;
  message.author.kind = AuthorKind::kSystem;
  message.channel_enum = MessageChannel::kMain;
  message.message_metadata = MessageMetadata{
      .training_metadata = TrainingMetadata{.weight = 0.0, .is_synthetic = false}};
  // nearbyint rounds in the current mode, which is to nearest with ties to even.
  const double product = effort * 1000.0;
  message.content =
      SharedContent(ThinkingEffort{.millieffort = static_cast<std::uint32_t>(std::nearbyint(product))});
  return message;
}

float message_loss_weight(const Message& message) {
  // Either optional being absent means full weight. A present weight is narrowed through to_f32,
  // so 1e40 becomes infinity rather than going through an out-of-range plain cast.
  if (!message.message_metadata.has_value() ||
      !message.message_metadata->training_metadata.has_value()) {
    return 1.0f;
  }
  return detail::to_f32(message.message_metadata->training_metadata->weight);
}

std::optional<float> end_marker_loss_weight(const Message* message) {
  // The short-circuit dereferences the content only after the null test has passed.
  if (message == nullptr || !message->content->is<ModelEndSampling>()) return std::nullopt;
  return message_loss_weight(*message);
}

float largest_loss_weight(std::span<const Message> messages) {
  // Starting from 0.0 keeps the result at least zero, and larger_loss_weight never lets NaN
  // replace it, so weights {NaN, 0.5} give 0.5 and {-1.0} gives 0.0.
  float largest = 0.0f;
  for (const Message& message : messages) {
    largest = larger_loss_weight(largest, message_loss_weight(message));
  }
  return largest;
}

}  // namespace ossel
