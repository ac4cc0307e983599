// Class traits of the enumerations of the conversation model in ossel_renderers.chat:
// AuthorKind (who wrote a message) and MessageChannel (the named channel of a message).
#pragma once

#include "ossel/chat/message.h"
#include "ossel/python/core/enum_class.h"

namespace ossel::python {

using AuthorKindClass = EnumTraits<AuthorKind, "ossel_renderers.chat.AuthorKind",
                                   kAuthorKindNames, VariantsAs::kTuple>;
template <>
struct EnumClassOf<AuthorKind> {
  using type = AuthorKindClass;
};

using MessageChannelClass = EnumTraits<MessageChannel, "ossel_renderers.chat.MessageChannel",
                                       kMessageChannelNames, VariantsAs::kTuple>;
template <>
struct EnumClassOf<MessageChannel> {
  using type = MessageChannelClass;
};

}  // namespace ossel::python
