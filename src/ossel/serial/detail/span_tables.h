// Field tables of the token spans, the four-variant span union and training examples, with
// the codecs of the two shared fields: a text span's token list and an audio span's dmel
// tensor, which travels as its container bytes.
#pragma once

#include "ossel/chat/span.h"
#include "ossel/serial/detail/codec.h"
#include "ossel/serial/detail/media_tables.h"
#include "ossel/serial/tensor_bytes.h"

namespace ossel::serial::detail {

// A text span's ids: a list of unsigned 32-bit integers, read into a new list of its own.
struct TokenListCodec {
  using Value = SharedTokenList;
  using List = ListCodec<U32Codec>;

  static EncodeResult write_msgpack(const Value& v, Encoder& e) {
    return List::write_msgpack(v.ids().data(), v.size(), e);
  }
  static DecodeResult<Value> read_msgpack(Decoder& d) {
    auto ids = List::read_msgpack(d);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return SharedTokenList(std::move(*ids));
  }
  static DecodeResult<Value> from_byte(std::uint8_t b, const Decoder& d) {
    return std::unexpected(d.byte_refused(b, List::kExpecting));
  }
  static StateResult<void> write_json(const Value& v, std::string& out) {
    return List::write_json(v.ids().data(), v.size(), out);
  }
  static StateResult<Value> read_json(json::Value v) {
    auto ids = List::read_json(std::move(v));
    if (!ids) return std::unexpected(std::move(ids.error()));
    return SharedTokenList(std::move(*ids));
  }
  static void append_debug(std::string& out, const Value& v) {
    List::append_debug(out, v.ids().data(), v.size());
  }
};

// The dmel tensor: its container bytes as one bin in MessagePack and as an array of byte
// numbers in JSON. Either form may fail when the tensor service refuses; the Status text
// follows "failed to serialize tensor: " or "failed to deserialize tensor: ".
struct DmelCodec {
  using Value = SharedTensor;
  static constexpr std::string_view kExpecting = "a byte array";

  static EncodeResult write_msgpack(const Value& v, Encoder& e);
  static DecodeResult<Value> read_msgpack(Decoder& d);
  static DecodeResult<Value> from_byte(std::uint8_t b, const Decoder& d) {
    return std::unexpected(d.byte_refused(b, kExpecting));
  }
  static StateResult<void> write_json(const Value& v, std::string& out);
  static StateResult<Value> read_json(json::Value v);
  // The tensor holder's fixed text: nothing of the shape or the elements.
  static void append_debug(std::string& out, const Value&) { out += ConcurrentTensor::kDebugText; }
};

template <>
struct RecordTraits<EncodedTextTokenSpan> {
  static constexpr std::string_view kName = "EncodedTextTokenSpan";
  static constexpr auto kFields = std::tuple{
      field<TokenListCodec>("tokens", &EncodedTextTokenSpan::tokens),
  };
};

template <>
struct RecordTraits<ImageAssetPointerTokenSpan> {
  static constexpr std::string_view kName = "ImageAssetPointerTokenSpan";
  static constexpr auto kFields = std::tuple{
      field<TextCodec>("location", &ImageAssetPointerTokenSpan::location),
      field<EnumCodec<ImageFormat>>("format", &ImageAssetPointerTokenSpan::format),
      field<U32Codec>("width", &ImageAssetPointerTokenSpan::width),
      field<U32Codec>("height", &ImageAssetPointerTokenSpan::height),
      field<U32Codec>("num_tokens", &ImageAssetPointerTokenSpan::num_tokens),
      field<OptionCodec<U32Codec>>("virtual_width", &ImageAssetPointerTokenSpan::virtual_width),
      field<OptionCodec<U32Codec>>("virtual_height", &ImageAssetPointerTokenSpan::virtual_height),
  };
};

// An absent `dmel` keeps the default span's new empty tensor; a value read replaces it.
template <>
struct RecordTraits<DmelTokenSpan> {
  static constexpr std::string_view kName = "DmelTokenSpan";
  static constexpr auto kFields = std::tuple{
      field<DmelCodec>("dmel", &DmelTokenSpan::dmel),
      field<U32Codec>("target_audio_token", &DmelTokenSpan::target_audio_token),
  };
};

template <>
struct RecordTraits<PaddingTokenSpan> {
  static constexpr std::string_view kName = "PaddingTokenSpan";
  static constexpr auto kFields = std::tuple{
      field<U32Codec>("num_tokens", &PaddingTokenSpan::num_tokens),
  };
};

// The default span is a padding span of 0 tokens, not the first variant.
template <>
struct UnionTraits<Span> {
  static constexpr std::string_view kName = "Span";
};

template <>
struct RecordTraits<TokenSpan> {
  static constexpr std::string_view kName = "TokenSpan";
  static constexpr auto kFields = std::tuple{
      field<UnionCodec<Span>>("span", &TokenSpan::span),
  };
};

// No count is compared: the weights are written and read back whatever the spans hold.
template <>
struct RecordTraits<TrainingExample> {
  static constexpr std::string_view kName = "TrainingExample";
  static constexpr auto kFields = std::tuple{
      field<ListCodec<RecordCodec<TokenSpan>>>("input_token_spans",
                                               &TrainingExample::input_token_spans),
      field<ListCodec<F32Codec>>("per_token_loss_weight_unshifted",
                                 &TrainingExample::per_token_loss_weight_unshifted),
  };
};

}  // namespace ossel::serial::detail
