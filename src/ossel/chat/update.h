// Parse events: the values a response parser emits while it reads sampled tokens (a message
// has begun, a chunk of its content, the finished message).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "ossel/chat/content.h"
#include "ossel/chat/message.h"

namespace ossel {

// The announced start of a message.
struct StreamingMessageHeader {
  Author author;
  std::optional<MessageChannel> channel;

  friend bool operator==(const StreamingMessageHeader&, const StreamingMessageHeader&) = default;
};

// A streamed chunk: visible text or thinking. Default Text with the empty text.
class StreamingContentPart : public std::variant<Text, Thinking> {
 public:
  using Variant = std::variant<Text, Thinking>;
  static constexpr std::array<std::string_view, 2> kVariantNames = {"Text", "Thinking"};

  using Variant::Variant;
  const Variant& as_variant() const { return *this; }
  Variant& as_variant() { return *this; }
  std::string_view variant_name() const { return kVariantNames[index()]; }
  // The chunk's text, whichever alternative holds it.
  const std::string& text() const {
    return std::visit([](const auto& part) -> const std::string& { return part.text; },
                      as_variant());
  }

  friend bool operator==(const StreamingContentPart& a, const StreamingContentPart& b) {
    return a.as_variant() == b.as_variant();
  }
};

// One chunk of the content of the open message.
struct StreamingContent {
  std::uint32_t content_index = 0;
  StreamingContentPart content;

  friend bool operator==(const StreamingContent&, const StreamingContent&) = default;
};

// A parse event. Alternatives in their fixed order, named NewMessage, AppendContent and
// Complete; the default is NewMessage with the default header.
class Update : public std::variant<StreamingMessageHeader, StreamingContent, Message> {
 public:
  using Variant = std::variant<StreamingMessageHeader, StreamingContent, Message>;
  static constexpr std::array<std::string_view, 3> kVariantNames = {"NewMessage", "AppendContent",
                                                                    "Complete"};

  using Variant::Variant;
  const Variant& as_variant() const { return *this; }
  Variant& as_variant() { return *this; }
  std::string_view variant_name() const { return kVariantNames[index()]; }

  const StreamingMessageHeader* new_message() const {
    return std::get_if<StreamingMessageHeader>(&as_variant());
  }
  const StreamingContent* append_content() const {
    return std::get_if<StreamingContent>(&as_variant());
  }
  const Message* complete() const { return std::get_if<Message>(&as_variant()); }
  Message* complete() { return std::get_if<Message>(&as_variant()); }

  friend bool operator==(const Update& a, const Update& b) {
    return a.as_variant() == b.as_variant();
  }
};

}  // namespace ossel
