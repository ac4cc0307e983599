// Class traits of Message: author, free-text channel, enumerated channel, metadata and one shared
// content item. `channel`, `channel_enum` and `content` are read-only attributes; the
// constructor takes the content first but converts the fields in declaration order (so a bad
// author is reported before a bad content); `copy` keeps a field given None, and without a
// content it shares the source's content cell; `__getnewargs__` and `__setstate__` leave the
// content out.
#pragma once

#include <cstddef>
#include <string_view>

#include "ossel/chat/message.h"
#include "ossel/python/chat/author_classes.h"
#include "ossel/python/chat/content_conversion.h"
#include "ossel/python/chat/enum_classes.h"
#include "ossel/python/chat/metadata_classes.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"

namespace ossel::python {

struct MessageClass {
  using Value = Message;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.Message";
  static constexpr std::string_view kName = "Message";

  using AuthorField = Field<"author", &Message::author>;
  using ChannelField = Field<"channel", &Message::channel, Access::kReadOnly>;
  using ChannelEnumField = Field<"channel_enum", &Message::channel_enum, Access::kReadOnly>;
  using MetadataField = Field<"message_metadata", &Message::message_metadata>;
  using ContentField =
      Field<"content", &Message::content, Access::kReadOnly, SharedContentConversion>;

  using Fields = FieldList<AuthorField, ChannelField, ChannelEnumField, MetadataField, ContentField>;
  using NewFields =
      FieldList<ContentField, AuthorField, ChannelField, ChannelEnumField, MetadataField>;
  static constexpr std::size_t kRequired = 2;
  using CopyFields = NewFields;
  static constexpr CopyKeep kCopyKeep = CopyKeep::kNone;
  static constexpr bool kStubCopyRecorded = false;
  using NewArgsFields = FieldList<AuthorField, ChannelField, ChannelEnumField, MetadataField>;
  using StateFields = NewArgsFields;
  static ClassDef def;
};
template <>
struct ClassOf<Message> {
  using type = MessageClass;
};

}  // namespace ossel::python
