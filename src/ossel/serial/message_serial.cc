// Persisted forms of messages, authors, message metadata and conversations.
#include "ossel/serial/detail/api.h"
#include "ossel/serial/detail/message_tables.h"

namespace ossel::serial {
namespace detail {

// Maps AuthorKind to EnumCodec, so the generic serializers instantiated below read and write it
// through EnumCodec.
template <>
struct CodecOf<AuthorKind> {
  using type = EnumCodec<AuthorKind>;
};
template <>
struct CodecOf<MessageChannel> {
  using type = EnumCodec<MessageChannel>;
};

}  // namespace detail

// The CodecOf specializations above have to come before these instantiations, because a
// specialization declared after the first use that needs it is ill-formed.
OSSEL_SERIAL_INSTANTIATE(AuthorKind);
OSSEL_SERIAL_INSTANTIATE(MessageChannel);
OSSEL_SERIAL_INSTANTIATE(Author);
OSSEL_SERIAL_INSTANTIATE(MessageMetadataProduct);
OSSEL_SERIAL_INSTANTIATE(TrainingMetadata);
OSSEL_SERIAL_INSTANTIATE(MessageMetadata);
OSSEL_SERIAL_INSTANTIATE(Message);
OSSEL_SERIAL_INSTANTIATE(MessageList);
// State readers are instantiated for every type above except MessageList.
OSSEL_SERIAL_INSTANTIATE_STATE_READER(AuthorKind);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(MessageChannel);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(Author);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(MessageMetadataProduct);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(TrainingMetadata);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(MessageMetadata);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(Message);

// Reads an optional channel by wrapping the enumeration codec in OptionCodec; the value is taken
// by value and moved into the codec.
StateResult<std::optional<MessageChannel>> deserialize_option_message_channel_from_value(
    json::Value value) {
  return detail::OptionCodec<detail::EnumCodec<MessageChannel>>::read_json(std::move(value));
}

StateResult<std::optional<MessageMetadata>> deserialize_option_message_metadata_from_value(
    json::Value value) {
  return detail::OptionCodec<detail::RecordCodec<MessageMetadata>>::read_json(std::move(value));
}

// A message list is read as a ListCodec over the record codec of Message.
StateResult<std::vector<Message>> deserialize_message_vec_from_value(json::Value value) {
  return detail::ListCodec<detail::RecordCodec<Message>>::read_json(std::move(value));
}

}  // namespace ossel::serial
