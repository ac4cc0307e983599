// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and canonical '=' padding.
//
// Decoding is strict: padding must be present and canonical, no white space or other symbols,
// and the unused low bits of the last symbol must be zero, so every byte string has exactly one
// accepted encoding. Error texts name the offending symbol (as a decimal byte value) and offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ossel::base64 {

// Why a text is not canonical base64.
struct DecodeError {
  enum class Kind : uint8_t {
    InvalidByte,        // "Invalid symbol {byte}, offset {offset}."
    InvalidLength,      // "Invalid input length: {offset}" (offset = count of symbols read)
    InvalidLastSymbol,  // "Invalid last symbol {byte}, offset {offset}."
    InvalidPadding,     // "Invalid padding"
  };
  Kind kind = Kind::InvalidByte;
  size_t offset = 0;  // byte offset in the input (the length for InvalidLength; 0 for padding)
  uint8_t byte = 0;   // the offending byte (InvalidByte, InvalidLastSymbol)

  std::string to_string() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Length of the padded encoding of `byte_len` bytes: 4 * ceil(byte_len / 3).
constexpr size_t encoded_len(size_t byte_len) noexcept { return (byte_len + 2) / 3 * 4; }
// Upper bound of the decoded length of a text of `text_len` symbols.
constexpr size_t max_decoded_len(size_t text_len) noexcept { return (text_len + 3) / 4 * 3; }

std::string encode(std::string_view bytes);
void append_encoded(std::string& out, std::string_view bytes);

// Decodes `text` to a new byte string.
std::expected<std::string, DecodeError> decode(std::string_view text);

// Appends the decoded bytes of `text` to `out`. On failure `out` is restored to its former
// length (its capacity may have grown). Allocation-free when `out` has the capacity.
std::expected<void, DecodeError> append_decoded(std::string& out, std::string_view text);

// Decodes `text` into `out`, which must hold at least max_decoded_len(text.size()) bytes (panics
// otherwise); returns the number of bytes written. On failure the content of `out` is
// unspecified. Never allocates.
std::expected<size_t, DecodeError> decode_into(std::span<uint8_t> out, std::string_view text);

}  // namespace ossel::base64
