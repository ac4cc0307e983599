// Enumeration names, the end-of-turn message and per-message loss weights.
#include "ossel/chat/message.h"

#include "ossel/chat/detail/float32.h"

namespace ossel {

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
  if (synthetic) {
    MessageMetadata metadata;
    metadata.product_metadata = MessageMetadataProduct{};
    metadata.training_metadata = TrainingMetadata{.weight = 0.0, .is_synthetic = true};
    message.message_metadata = std::move(metadata);
  }
  return message;
}

float message_loss_weight(const Message& message) {
  if (!message.message_metadata.has_value() ||
      !message.message_metadata->training_metadata.has_value()) {
    return 1.0f;
  }
  return detail::to_f32(message.message_metadata->training_metadata->weight);
}

std::optional<float> end_marker_loss_weight(const Message* message) {
  if (message == nullptr || !message->content->is<ModelEndSampling>()) return std::nullopt;
  return message_loss_weight(*message);
}

}  // namespace ossel
