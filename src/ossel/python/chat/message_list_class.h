// Class traits of MessageList (a conversation: an ordered list of Message with read-only
// sequence behaviour) and MessageListIterator (a walk over a snapshot of one list).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/python/chat/message_class.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"

namespace ossel::python {

// `MessageList(messages)`. Length, indexing (negative indices, slices giving a plain list),
// iteration over a copy and membership of a Message; no sq_item, so the interpreter's sequence
// test refuses it.
struct MessageListClass {
  using Value = MessageList;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.MessageList";
  static constexpr std::string_view kName = "MessageList";
  using Fields = FieldList<Field<"messages", &MessageList::messages>>;
  static ClassDef def;
};
template <>
struct ClassOf<MessageList> {
  using type = MessageListClass;
};

// The messages copied when iteration began (contents shared) and the next position.
struct MessageListWalk {
  std::vector<Message> messages;
  std::size_t next = 0;
};

struct MessageListIteratorClass {
  using Value = MessageListWalk;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.MessageListIterator";
  static constexpr std::string_view kName = "MessageListIterator";
  static ClassDef def;
};

}  // namespace ossel::python
