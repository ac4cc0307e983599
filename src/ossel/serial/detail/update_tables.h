// Field tables of the parse events: the streamed message header, a streamed content chunk
// and its two-variant part union, the three-variant update union, and ParseUpdate.
#pragma once

#include "ossel/chat/update.h"
#include "ossel/serial/detail/codec.h"
#include "ossel/serial/detail/content_tables.h"
#include "ossel/serial/detail/message_tables.h"
#include "ossel/serial/parse_update.h"

namespace ossel::serial::detail {

// `channel` nil / null is no channel; a nil counts as given, so a second key repeats it.
template <>
struct RecordTraits<StreamingMessageHeader> {
  static constexpr std::string_view kName = "StreamingMessageHeader";
  static constexpr auto kFields = std::tuple{
      field<RecordCodec<Author>>("author", &StreamingMessageHeader::author),
      field<OptionCodec<EnumCodec<MessageChannel>>>("channel", &StreamingMessageHeader::channel),
  };
};

// The part union's expecting text is "enum Content", the same words as the content union's.
template <>
struct UnionTraits<StreamingContentPart> {
  static constexpr std::string_view kName = "Content";
};

template <>
struct RecordTraits<StreamingContent> {
  static constexpr std::string_view kName = "StreamingContent";
  static constexpr auto kFields = std::tuple{
      field<U32Codec>("content_index", &StreamingContent::content_index),
      field<UnionCodec<StreamingContentPart>>("content", &StreamingContent::content),
  };
};

template <>
struct UnionTraits<Update> {
  static constexpr std::string_view kName = "Update";
};

template <>
struct RecordTraits<ParseUpdate> {
  static constexpr std::string_view kName = "ParseUpdate";
  static constexpr auto kFields = std::tuple{
      field<UnionCodec<Update>>("update", &ParseUpdate::update),
  };
};

}  // namespace ossel::serial::detail
