// Class traits of Author (who wrote a message: a kind and an optional name) and
// StreamingMessageHeader (the author and enumerated channel of a message still being streamed).
#pragma once

#include <cstddef>
#include <string_view>

#include "ossel/chat/message.h"
#include "ossel/chat/update.h"
#include "ossel/python/chat/enum_classes.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"

namespace ossel::python {

// `Author(kind, name=None)`: kind only an AuthorKind member; None and "" are different names.
struct AuthorClass {
  using Value = Author;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.Author";
  static constexpr std::string_view kName = "Author";
  using Fields = FieldList<Field<"kind", &Author::kind>, Field<"name", &Author::name>>;
  static constexpr std::size_t kRequired = 1;
  static ClassDef def;
};
template <>
struct ClassOf<Author> {
  using type = AuthorClass;
};

// `StreamingMessageHeader(author, channel=None)`: the author is required (None refused), the
// channel None or a MessageChannel member.
struct StreamingMessageHeaderClass {
  using Value = StreamingMessageHeader;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.StreamingMessageHeader";
  static constexpr std::string_view kName = "StreamingMessageHeader";
  using Fields = FieldList<Field<"author", &StreamingMessageHeader::author>,
                           Field<"channel", &StreamingMessageHeader::channel>>;
  static constexpr std::size_t kRequired = 1;
  static ClassDef def;
};
template <>
struct ClassOf<StreamingMessageHeader> {
  using type = StreamingMessageHeaderClass;
};

}  // namespace ossel::python
