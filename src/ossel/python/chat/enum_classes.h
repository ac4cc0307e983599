// Class traits of the enumerations of the conversation model in ossel_renderers.chat:
// AuthorKind (who wrote a message) and MessageChannel (the named channel of a message).
#pragma once

#include <span>
#include <string_view>

#include "ossel/chat/message.h"
#include "ossel/python/core/enum_class.h"

namespace ossel::python {

struct AuthorKindClass {
  using Enum = AuthorKind;
  using Value = EnumId;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.AuthorKind";
  static constexpr std::string_view kName = "AuthorKind";
  static constexpr std::span<const std::string_view> kMembers = kAuthorKindNames;
  static constexpr VariantsAs kVariantsAs = VariantsAs::kTuple;
  static ClassDef def;
};
template <>
struct EnumClassOf<AuthorKind> {
  using type = AuthorKindClass;
};

struct MessageChannelClass {
  using Enum = MessageChannel;
  using Value = EnumId;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.MessageChannel";
  static constexpr std::string_view kName = "MessageChannel";
  static constexpr std::span<const std::string_view> kMembers = kMessageChannelNames;
  static constexpr VariantsAs kVariantsAs = VariantsAs::kTuple;
  static ClassDef def;
};
template <>
struct EnumClassOf<MessageChannel> {
  using type = MessageChannelClass;
};

}  // namespace ossel::python
