// Strict standard base64: table-driven encoder and decoder.
//
// The decoder checks the input in this order, so each malformed text gets one well-defined
// error: (1) a text of 4k+1 symbols whose last byte is neither a symbol nor '=' reports that
// byte (a stray line end is the usual cause); (2) every quad before the last is decoded four
// symbols at a time, where any non-symbol ('=' included) is an invalid byte; (3) the last one
// to four bytes are read with their padding: '=' in the first two places or followed by a
// symbol is an invalid byte, a single leftover symbol is an invalid length, padding that does
// not complete the quad is invalid padding, and set bits below the last decoded byte make the
// last symbol invalid.
#include "ossel/base/base64.h"

#include <array>

#include <fmt/format.h>

#include "ossel/base/panic.h"

namespace ossel::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

DecodeError invalid_byte(size_t offset, uint8_t byte) {
  return {DecodeError::Kind::InvalidByte, offset, byte};
}

// Decodes one quad without padding at `in` (offset `offset`) into out[0..3).
inline bool decode_quad(const uint8_t* in, size_t offset, uint8_t* out, DecodeError& err) {
  const uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
  if (((a | b | c | d) & 0x80) != 0) {
    for (size_t k = 0; k < 4; ++k) {
      if (kDecode[in[k]] == kInvalid) {
        err = invalid_byte(offset + k, in[k]);
        return false;
      }
    }
  }
  const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  out[0] = static_cast<uint8_t>(v >> 16);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v);
  return true;
}

// Decodes the final 0 to 4 bytes at in[start, n) with their padding; returns the bytes written.
std::expected<size_t, DecodeError> decode_last_quad(const uint8_t* in, size_t n, size_t start,
                                                    uint8_t* out) {
  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t morsel_count = 0;
  size_t pad_count = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t i = start; i < n; ++i) {
    const uint8_t b = in[i];
    if (b == kPad) {
      // Padding may only follow two or three symbols of the quad.
      if (i - start < 2) return std::unexpected(invalid_byte(i, b));
      if (pad_count == 0) first_pad = i;
      ++pad_count;
      continue;
    }
    // A symbol after padding: report the padding, as the quads before the last do.
    if (pad_count > 0) return std::unexpected(invalid_byte(first_pad, kPad));
    const uint8_t m = kDecode[b];
    if (m == kInvalid) return std::unexpected(invalid_byte(i, b));
    last_symbol = b;
    morsels[morsel_count++] = m;
  }
  if (n > 0 && morsel_count < 2) {
    return std::unexpected(DecodeError{DecodeError::Kind::InvalidLength, start + morsel_count, 0});
  }
  if ((pad_count + morsel_count) % 4 != 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::InvalidPadding, 0, 0});
  }
  const size_t byte_count = morsel_count * 6 / 8;
  uint32_t v = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) |
               (uint32_t{morsels[2]} << 14) | (uint32_t{morsels[3]} << 8);
  // Bits the last symbol carries below the last whole byte must be zero (canonical form).
  const uint32_t unused_mask = ~uint32_t{0} >> (byte_count * 8);
  if ((v & unused_mask) != 0) {
    return std::unexpected(
        DecodeError{DecodeError::Kind::InvalidLastSymbol, start + morsel_count - 1, last_symbol});
  }
  for (size_t k = 0; k < byte_count; ++k) {
    out[k] = static_cast<uint8_t>(v >> 24);
    v <<= 8;
  }
  return byte_count;
}

void encode_to(char* out, const uint8_t* in, size_t n) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 0x3F];
    out[2] = kAlphabet[(v >> 6) & 0x3F];
    out[3] = kAlphabet[v & 0x3F];
    out += 4;
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 0x3F];
    out[2] = '=';
    out[3] = '=';
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 0x3F];
    out[2] = kAlphabet[(v >> 6) & 0x3F];
    out[3] = '=';
  }
}

// Decodes into `out` (room for max_decoded_len(n) bytes, checked by the callers).
std::expected<size_t, DecodeError> decode_raw(uint8_t* out, const uint8_t* in, size_t n) {
  const size_t rem = n % 4;
  if (rem == 1) {
    const uint8_t last = in[n - 1];
    if (last != kPad && kDecode[last] == kInvalid) {
      return std::unexpected(invalid_byte(n - 1, last));
    }
  }
  // Every quad but the last, which may hold padding (a complete last quad included).
  size_t body_len = n - rem;
  if (rem == 0 && body_len >= 4) body_len -= 4;
  DecodeError err;
  size_t written = 0;
  for (size_t i = 0; i < body_len; i += 4) {
    if (!decode_quad(in + i, i, out + written, err)) return std::unexpected(err);
    written += 3;
  }
  auto tail = decode_last_quad(in, n, body_len, out + written);
  if (!tail) return std::unexpected(tail.error());
  return written + *tail;
}

}  // namespace

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::InvalidByte:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", offset);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  panic("base64::DecodeError: unknown kind");
}

void append_encoded(std::string& out, std::string_view bytes) {
  const size_t old_len = out.size();
  const size_t add = encoded_len(bytes.size());
  // GCC 12's resize_and_overwrite passes the grown capacity, not the requested size, as the
  // second argument, so the size is returned from here.
  out.resize_and_overwrite(old_len + add, [&](char* buf, size_t) {
    encode_to(buf + old_len, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return old_len + add;
  });
}

std::string encode(std::string_view bytes) {
  std::string out;
  append_encoded(out, bytes);
  return out;
}

std::expected<size_t, DecodeError> decode_into(std::span<uint8_t> out, std::string_view text) {
  if (out.size() < max_decoded_len(text.size())) {
    panic(fmt::format("base64::decode_into: output holds {} bytes, needs {}", out.size(),
                      max_decoded_len(text.size())));
  }
  return decode_raw(out.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::expected<void, DecodeError> append_decoded(std::string& out, std::string_view text) {
  const size_t old_len = out.size();
  std::expected<size_t, DecodeError> result;
  out.resize_and_overwrite(old_len + max_decoded_len(text.size()), [&](char* buf, size_t) {
    result = decode_raw(reinterpret_cast<uint8_t*>(buf + old_len),
                        reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return old_len + (result ? *result : 0);
  });
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<std::string, DecodeError> decode(std::string_view text) {
  std::string out;
  if (auto r = append_decoded(out, text); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace ossel::base64
