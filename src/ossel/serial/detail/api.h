// Definitions of the generic entry points of serial.h over the codec of each type; included
// only by the .cc files that instantiate them for their group of types.
#pragma once

#include <new>
#include <stdexcept>

#include "ossel/serial/detail/codec.h"
#include "ossel/serial/serial.h"

namespace ossel::serial {
namespace detail {

// The codec of a value type: structures by default, specialised for enumerations, unions.
template <class T>
struct CodecOf {
  using type = RecordCodec<T>;
};

}  // namespace detail

template <Serializable T>
EncodeResult serialize_msgpack(const T& value, msgpack::Encoder& encoder) {
  return detail::CodecOf<T>::type::write_msgpack(value, encoder);
}

template <Serializable T>
DecodeResult<T> deserialize_msgpack(msgpack::Decoder& decoder) {
  return detail::CodecOf<T>::type::read_msgpack(decoder);
}

template <Serializable T>
StateResult<void> serialize_json(const T& value, std::string& out) {
  return detail::CodecOf<T>::type::write_json(value, out);
}

template <StateReadable T>
StateResult<T> deserialize_from_value(json::Value value) {
  return detail::CodecOf<T>::type::read_json(std::move(value));
}

template <Serializable T>
void append_debug_text(std::string& out, const T& value) {
  detail::CodecOf<T>::type::append_debug(out, value);
}

template <Serializable T>
std::expected<std::vector<std::uint8_t>, PickleEncodeError> to_pickle_bytes(const T& value) {
  try {
    // As for the state text: one allocation for most values (Message.__reduce__ 467 -> 354 ns).
    msgpack::Encoder encoder(256);
    if (auto written = serialize_msgpack(value, encoder); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return std::move(encoder).finish();
  } catch (const std::bad_alloc&) {
    return std::unexpected(PickleEncodeError::write_failure());
  } catch (const std::length_error&) {
    return std::unexpected(PickleEncodeError::write_failure());
  }
}

template <Serializable T>
DecodeResult<T> from_pickle_bytes(std::span<const std::uint8_t> bytes) {
  msgpack::Decoder decoder(bytes);
  return deserialize_msgpack<T>(decoder);
}

template <Serializable T>
StateResult<std::string> to_json_state(const T& value) {
  // One allocation covers most single values; growing from empty took a fifth of the time of
  // a Message's state (355 -> 265 ns).
  std::string out;
  out.reserve(256);
  if (auto written = serialize_json(value, out); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return out;
}

}  // namespace ossel::serial

// Explicit instantiations of every entry point for one type (the readers from a JSON value
// separately, as only some types have one).
#define OSSEL_SERIAL_INSTANTIATE(T)                                                        \
  template EncodeResult serialize_msgpack<T>(const T&, msgpack::Encoder&);                 \
  template DecodeResult<T> deserialize_msgpack<T>(msgpack::Decoder&);                      \
  template StateResult<void> serialize_json<T>(const T&, std::string&);                    \
  template void append_debug_text<T>(std::string&, const T&);                              \
  template std::expected<std::vector<std::uint8_t>, PickleEncodeError> to_pickle_bytes<T>( \
      const T&);                                                                           \
  template DecodeResult<T> from_pickle_bytes<T>(std::span<const std::uint8_t>);            \
  template StateResult<std::string> to_json_state<T>(const T&)

#define OSSEL_SERIAL_INSTANTIATE_STATE_READER(T) \
  template StateResult<T> deserialize_from_value<T>(json::Value)
