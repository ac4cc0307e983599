// Field tables of messages, their authors and metadata, the conversation list, and the author
// and channel enumerations. `channel` and `channel_enum` are independent fields: neither is
// derived from the other.
#pragma once

#include "ossel/chat/message.h"
#include "ossel/serial/detail/codec.h"
#include "ossel/serial/detail/content_tables.h"

namespace ossel::serial::detail {

template <>
struct EnumTraits<AuthorKind> {
  static constexpr std::string_view kName = "AuthorKind";
  static constexpr auto& kVariants = kAuthorKindNames;
};

template <>
struct EnumTraits<MessageChannel> {
  static constexpr std::string_view kName = "MessageChannel";
  static constexpr auto& kVariants = kMessageChannelNames;
};

template <>
struct RecordTraits<Author> {
  static constexpr std::string_view kName = "Author";
  static constexpr auto kFields = std::tuple{
      field<EnumCodec<AuthorKind>>("kind", &Author::kind),
      field<OptionCodec<TextCodec>>("name", &Author::name),
  };
};

// `message_id` is a plain unsigned 64-bit number on both wires.
template <>
struct RecordTraits<MessageMetadataProduct> {
  static constexpr std::string_view kName = "MessageMetadataProduct";
  static constexpr auto kFields = std::tuple{
      field<OptionCodec<U64Codec>>("message_id", &MessageMetadataProduct::message_id),
  };
};

// Both fields are required by the Python constructor, but a reader takes an absent weight
// from the default value: 0.0, not 1.0.
template <>
struct RecordTraits<TrainingMetadata> {
  static constexpr std::string_view kName = "TrainingMetadata";
  static constexpr auto kFields = std::tuple{
      field<F64Codec>("weight", &TrainingMetadata::weight),
      field<BoolCodec>("is_synthetic", &TrainingMetadata::is_synthetic),
  };
};

template <>
struct RecordTraits<MessageMetadata> {
  static constexpr std::string_view kName = "MessageMetadata";
  static constexpr auto kFields = std::tuple{
      field<OptionCodec<RecordCodec<MessageMetadataProduct>>>("product_metadata",
                                                              &MessageMetadata::product_metadata),
      field<OptionCodec<RecordCodec<TrainingMetadata>>>("training_metadata",
                                                        &MessageMetadata::training_metadata),
      field<OptionCodec<TextCodec>>("tool_call_id", &MessageMetadata::tool_call_id),
      field<OptionCodec<F64Codec>>("tool_call_duration_seconds",
                                   &MessageMetadata::tool_call_duration_seconds),
  };
};

// An absent `content` is a new holder of ModelEndSampling (the default message's).
template <>
struct RecordTraits<Message> {
  static constexpr std::string_view kName = "Message";
  static constexpr auto kFields = std::tuple{
      field<RecordCodec<Author>>("author", &Message::author),
      field<TextCodec>("channel", &Message::channel),
      field<OptionCodec<EnumCodec<MessageChannel>>>("channel_enum", &Message::channel_enum),
      field<OptionCodec<RecordCodec<MessageMetadata>>>("message_metadata",
                                                       &Message::message_metadata),
      field<SharedContentCodec>("content", &Message::content),
  };
};

template <>
struct RecordTraits<MessageList> {
  static constexpr std::string_view kName = "MessageList";
  static constexpr auto kFields = std::tuple{
      field<ListCodec<RecordCodec<Message>>>("messages", &MessageList::messages),
  };
};

}  // namespace ossel::serial::detail
