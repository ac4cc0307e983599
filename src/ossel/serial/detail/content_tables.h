// Field tables of the content items and the nine-variant content union, and the codec of a
// message's shared content holder: written from the item it holds, read into a new holder.
#pragma once

#include "ossel/chat/content.h"
#include "ossel/serial/detail/codec.h"
#include "ossel/serial/detail/media_tables.h"
#include "ossel/serial/detail/tool_tables.h"

namespace ossel::serial::detail {

// Text, Thinking and ToolError have one and the same form; only the names differ.
template <>
struct RecordTraits<Text> {
  static constexpr std::string_view kName = "Text";
  static constexpr auto kFields = std::tuple{field<TextCodec>("text", &Text::text)};
};

template <>
struct RecordTraits<Thinking> {
  static constexpr std::string_view kName = "Thinking";
  static constexpr auto kFields = std::tuple{field<TextCodec>("text", &Thinking::text)};
};

template <>
struct RecordTraits<ToolError> {
  static constexpr std::string_view kName = "ToolError";
  static constexpr auto kFields = std::tuple{field<TextCodec>("text", &ToolError::text)};
};

// The codecs carry any unsigned 32-bit value; 0..1000 holds only for values built from a
// fraction.
template <>
struct RecordTraits<ThinkingEffort> {
  static constexpr std::string_view kName = "ThinkingEffort";
  static constexpr auto kFields =
      std::tuple{field<U32Codec>("millieffort", &ThinkingEffort::millieffort)};
};

// No fields: the empty map, {}, and its name alone in the debug text.
template <>
struct RecordTraits<ModelEndSampling> {
  static constexpr std::string_view kName = "ModelEndSampling";
  static constexpr auto kFields = std::tuple{};
};

// The default is ModelEndSampling, not the first variant; every variant carries its payload,
// ModelEndSampling included, so a bare name is never a content.
template <>
struct UnionTraits<Content> {
  static constexpr std::string_view kName = "Content";
};

// The content of a message: the sharing shows in neither form. Every value read gets a new
// holder of its own, created only once its item has been read.
struct SharedContentCodec {
  using Value = SharedContent;
  using Item = UnionCodec<Content>;

  static EncodeResult write_msgpack(const Value& v, Encoder& e) {
    return Item::write_msgpack(v.get(), e);
  }
  static DecodeResult<Value> read_msgpack(Decoder& d) {
    auto item = Item::read_msgpack(d);
    if (!item) return std::unexpected(std::move(item.error()));
    return SharedContent(std::move(*item));
  }
  static DecodeResult<Value> from_byte(std::uint8_t b, const Decoder& d) {
    auto item = Item::from_byte(b, d);
    if (!item) return std::unexpected(std::move(item.error()));
    return SharedContent(std::move(*item));
  }
  static StateResult<void> write_json(const Value& v, std::string& out) {
    return Item::write_json(v.get(), out);
  }
  static StateResult<Value> read_json(json::Value v) {
    auto item = Item::read_json(std::move(v));
    if (!item) return std::unexpected(std::move(item.error()));
    return SharedContent(std::move(*item));
  }
  static void append_debug(std::string& out, const Value& v) { Item::append_debug(out, v.get()); }
};

}  // namespace ossel::serial::detail
