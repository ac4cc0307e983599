// Persisted forms of token spans and training examples, and the dmel field codecs.
#include "ossel/base/panic.h"
#include "ossel/serial/detail/api.h"
#include "ossel/serial/detail/span_tables.h"

namespace ossel::serial {
namespace detail {

// Makes UnionCodec the codec of Span. Because it is an explicit specialisation, it has to appear
// before any use of CodecOf<Span> in this translation unit, and so before the instantiations
// below.
template <>
struct CodecOf<Span> {
  using type = UnionCodec<Span>;
};

namespace {

// Error for the MessagePack writer. It uses the same "failed to serialize tensor: " prefix as
// serialize_dmel_json, so both persisted forms report a tensor failure with the same text.
PickleEncodeError pickle_serialize_error(const Status& status) {
  return PickleEncodeError::from_message("failed to serialize tensor: " + status.to_string());
}

// Shared by both dmel readers. The MessagePack reader passes this text through decoder.error, and
// the JSON reader wraps it in a StateError.
std::string deserialize_error_text(const Status& status) {
  return "failed to deserialize tensor: " + status.to_string();
}

// A DmelTokenSpan whose holder is null panics here instead of returning an error. The writers'
// only reported failures remain the tensor service and length limits.
const ConcurrentTensor& held(const SharedTensor& tensor) {
  if (tensor == nullptr) panic("a dmel span holds no tensor");
  return *tensor;
}

}  // namespace

// The DmelTokenSpan record writes its dmel field through this, and so gets exactly the same bin as
// serialize_dmel_msgpack.
EncodeResult DmelCodec::write_msgpack(const Value& v, Encoder& e) {
  return serialize_dmel_msgpack(held(v), e);
}

// Each read makes a new tensor through the container service. A span read back never shares a
// tensor with the span that was written.
DecodeResult<DmelCodec::Value> DmelCodec::read_msgpack(Decoder& d) {
  return deserialize_dmel_msgpack(d);
}

StateResult<void> DmelCodec::write_json(const Value& v, std::string& out) {
  return serialize_dmel_json(held(v), out);
}

StateResult<DmelCodec::Value> DmelCodec::read_json(json::Value v) {
  return deserialize_dmel_from_value(std::move(v));
}

}  // namespace detail

// Instantiates the serial.h templates for the span types and for TrainingExample.
OSSEL_SERIAL_INSTANTIATE(EncodedTextTokenSpan);
OSSEL_SERIAL_INSTANTIATE(ImageAssetPointerTokenSpan);
OSSEL_SERIAL_INSTANTIATE(DmelTokenSpan);
OSSEL_SERIAL_INSTANTIATE(PaddingTokenSpan);
OSSEL_SERIAL_INSTANTIATE(Span);
OSSEL_SERIAL_INSTANTIATE(TokenSpan);
OSSEL_SERIAL_INSTANTIATE(TrainingExample);
// State readers exist only for the StateReadable types. TrainingExample is not one of them, so it
// has no reader here.
OSSEL_SERIAL_INSTANTIATE_STATE_READER(EncodedTextTokenSpan);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(ImageAssetPointerTokenSpan);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(DmelTokenSpan);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(PaddingTokenSpan);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(Span);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(TokenSpan);

StateResult<SharedTokenList> deserialize_token_list_from_value(json::Value value) {
  return detail::TokenListCodec::read_json(std::move(value));
}

StateResult<std::vector<TokenSpan>> deserialize_token_span_vec_from_value(json::Value value) {
  return detail::ListCodec<detail::RecordCodec<TokenSpan>>::read_json(std::move(value));
}

// Nothing reaches the encoder until the bytes exist, so a service failure leaves the encoder's
// buffer untouched.
EncodeResult serialize_dmel_msgpack(const ConcurrentTensor& tensor, msgpack::Encoder& encoder) {
  auto bytes = tensor_to_container_bytes(tensor);
  if (!bytes) return std::unexpected(detail::pickle_serialize_error(bytes.error()));
  encoder.write_bin(*bytes);
  return {};
}

// Writes the container bytes as decimal numbers. For example, bytes {0x01, 0xff} give "[1,255]"
// and an empty container gives "[]". On failure `out` is left unchanged.
StateResult<void> serialize_dmel_json(const ConcurrentTensor& tensor, std::string& out) {
  auto bytes = tensor_to_container_bytes(tensor);
  if (!bytes) {
    return std::unexpected(StateError{"failed to serialize tensor: " + bytes.error().to_string()});
  }
  out.push_back('[');
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i > 0) out.push_back(',');
    write_json_u64(out, (*bytes)[i]);
  }
  out.push_back(']');
  return {};
}

DecodeResult<SharedTensor> deserialize_dmel_msgpack(msgpack::Decoder& decoder) {
  auto bytes = decoder.read_byte_array();
  // Errors from reading the byte array pass through unchanged. Only a refusal by the tensor
  // service gets the "failed to deserialize tensor" text.
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto tensor = tensor_from_container_bytes(*bytes);
  if (!tensor)
    return std::unexpected(decoder.error(detail::deserialize_error_text(tensor.error())));
  return std::move(*tensor);
}

StateResult<SharedTensor> deserialize_dmel_from_value(json::Value value) {
  constexpr std::string_view kExpecting = "a byte array";
  const json::Array* array = value.as_array();
  // Any value that is not an array, such as a string or a map, fails with an invalid-type error
  // that names "a byte array".
  if (array == nullptr) return std::unexpected(json_invalid_type(value, kExpecting));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(array->size());
  for (const json::Value& element : *array) {
    // Each element must be an unsigned integer no greater than 0xff, reported as u8. For example,
    // [1,256] fails at the second element, and no tensor is built.
    auto b = json_unsigned(element, 0xff, "u8");
    if (!b) return std::unexpected(std::move(b.error()));
    bytes.push_back(static_cast<std::uint8_t>(*b));
  }
  // The service is only reached once every element has been checked.
  auto tensor = tensor_from_container_bytes(bytes);
  if (!tensor) return std::unexpected(StateError{detail::deserialize_error_text(tensor.error())});
  return std::move(*tensor);
}

}  // namespace ossel::serial
