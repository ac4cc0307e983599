// Helpers of the serialization tests: hexadecimal byte texts, and the pickle / state round
// trips with their error texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/serial/serial.h"

namespace ossel::serial::testing {

// "81 a4 74" -> {0x81, 0xa4, 0x74}; blanks and '|' are ignored.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int pending = -1;
  for (char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      continue;
    }
    if (pending < 0) {
      pending = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + digit));
      pending = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// The bytes of a text, e.g. a field name inside a hexadecimal fixture.
inline std::string hex_of(std::string_view text) {
  return to_hex(std::vector<std::uint8_t>(text.begin(), text.end()));
}

template <class T>
std::string pickle_hex(const T& value) {
  auto bytes = to_pickle_bytes(value);
  if (!bytes) return "error: " + bytes.error().text();
  return to_hex(*bytes);
}

template <class T>
DecodeResult<T> unpickle_hex(std::string_view hex) {
  return from_pickle_bytes<T>(from_hex(hex));
}

// The error text of reading `hex` as a T, or "ok" when it reads.
template <class T>
std::string unpickle_error(std::string_view hex) {
  auto value = unpickle_hex<T>(hex);
  return value ? "ok" : value.error().text();
}

template <class T>
std::string state_of(const T& value) {
  auto text = to_json_state(value);
  return text ? *text : "error: " + text.error().text();
}

inline json::Value parse_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) ADD_FAILURE() << "bad JSON fixture: " << text << ": " << value.error().text();
  return value ? std::move(*value) : json::Value();
}

template <class T>
StateResult<T> read_state(std::string_view text) {
  return deserialize_from_value<T>(parse_json(text));
}

template <class T>
std::string read_state_error(std::string_view text) {
  auto value = read_state<T>(text);
  return value ? "ok" : value.error().text();
}

}  // namespace ossel::serial::testing
