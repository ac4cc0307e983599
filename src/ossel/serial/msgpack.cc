// MessagePack encoder and decoder.
//
// Decoding model: every read first takes a marker (the peeked one if a reader left it, else
// the next input byte). Number and bool readers then look only at scalar markers. General
// readers read the whole head (str and bin bodies, array and map counts, an ext's length) and
// then decide; arrays, maps and ext values take one unit of the nesting budget before a reader
// looks at what it holds, so a refused container deep in the input reports the depth limit
// first, as the typed-reader model does. Body reads check the bytes left before anything is
// copied, so a declared length costs nothing until its bytes are present.
#include "ossel/serial/msgpack.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ossel/base/utf8.h"
#include "ossel/serial/float_narrow.h"

namespace ossel::serial::msgpack {

// ------------------------------------------------------------------------------ encoder

void Encoder::put(std::uint8_t marker, std::uint64_t value, int byte_len) {
  // Writes `byte_len` bytes, most significant first. For marker 0xcd, value 0x012c and byte_len 2
  // the shifts are 8 then 0, giving cd 01 2c. The cast keeps only the low eight bits of each
  // shifted value.
  buffer_.push_back(marker);
  for (int shift = 8 * (byte_len - 1); shift >= 0; shift -= 8) {
    buffer_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Returns false for any length that a 32-bit length field cannot hold. Only the first such failure
// is kept, so finish() reports the earliest oversized write.
bool Encoder::check_length(std::size_t length) {
  if (length <= std::numeric_limits<std::uint32_t>::max()) return true;
  if (!failure_) {
    failure_ = PickleEncodeError::from_message(
        fmt::format("length {} exceeds the MessagePack limit of 4294967295", length));
  }
  return false;
}

// Picks the smallest form by range: 100 is the single byte 0x64, 200 becomes cc c8, 300 becomes cd
// 01 2c, and anything above 0xffffffff takes the 8-byte uint 64 form.
void Encoder::write_uint(std::uint64_t value) {
  if (value <= 0x7f) {
    buffer_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    put(0xcc, value, 1);
  } else if (value <= 0xffff) {
    put(0xcd, value, 2);
  } else if (value <= 0xffffffff) {
    put(0xce, value, 4);
  } else {
    put(0xcf, value, 8);
  }
}

// The IEEE bit pattern is written unchanged, so NaN payloads and the sign of zero survive a round
// trip.
void Encoder::write_f32(float value) { put(0xca, std::bit_cast<std::uint32_t>(value), 4); }

void Encoder::write_f64(double value) { put(0xcb, std::bit_cast<std::uint64_t>(value), 8); }

void Encoder::write_str(std::string_view text) {
  const std::size_t n = text.size();
  // An oversized text writes nothing at all, neither header nor bytes, and leaves the failure for
  // finish().
  if (!check_length(n)) return;
  // fixstr packs lengths 0..31 into the marker itself: a 2-byte text gets marker a2.
  if (n < 32) {
    buffer_.push_back(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    put(0xd9, n, 1);
  } else if (n <= 0xffff) {
    put(0xda, n, 2);
  } else {
    put(0xdb, n, 4);
  }
  buffer_.insert(buffer_.end(), text.begin(), text.end());
}

void Encoder::write_bin(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (!check_length(n)) return;
  // There is no fixed bin form, so even an empty span takes two bytes, c4 00.
  if (n <= 0xff) {
    put(0xc4, n, 1);
  } else if (n <= 0xffff) {
    put(0xc5, n, 2);
  } else {
    put(0xc6, n, 4);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void Encoder::write_array_header(std::size_t count) {
  if (!check_length(count)) return;
  // There is no 8-bit array or map form, so 16 elements already take dc 00 10.
  if (count < 16) {
    buffer_.push_back(static_cast<std::uint8_t>(0x90 | count));
  } else if (count <= 0xffff) {
    put(0xdc, count, 2);
  } else {
    put(0xdd, count, 4);
  }
}

void Encoder::write_map_header(std::size_t count) {
  if (!check_length(count)) return;
  if (count < 16) {
    buffer_.push_back(static_cast<std::uint8_t>(0x80 | count));
  } else if (count <= 0xffff) {
    put(0xde, count, 2);
  } else {
    put(0xdf, count, 4);
  }
}

// The method is rvalue-qualified and moves the buffer out, so the encoder is spent afterwards. A
// recorded failure wins over whatever bytes were written.
std::expected<std::vector<std::uint8_t>, PickleEncodeError> Encoder::finish() && {
  if (failure_) return std::unexpected(std::move(*failure_));
  return std::move(buffer_);
}

// ------------------------------------------------------------------------------ decoder

namespace {

using Class = Head::Class;

// These marker sets let read_scalar refuse a non-scalar by its marker alone, before any of its
// head is read.
constexpr bool is_str_marker(std::uint8_t m) {
  return (m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb);
}
constexpr bool is_bin_marker(std::uint8_t m) { return m >= 0xc4 && m <= 0xc6; }
constexpr bool is_array_marker(std::uint8_t m) {
  return (m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd;
}
constexpr bool is_map_marker(std::uint8_t m) {
  return (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf;
}
// ext 8/16/32 at c7..c9 and fixext 1..16 at d4..d8.
constexpr bool is_ext_marker(std::uint8_t m) {
  return (m >= 0xc7 && m <= 0xc9) || (m >= 0xd4 && m <= 0xd8);
}
// 0xc1 is the one marker value the format never assigns.
constexpr std::uint8_t kReserved = 0xc1;

// Returns a view into the decoder's input, not a copy, so it is valid only while that input lives.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Bool, integer, float and str heads show their value in the error text. Bin, array and map show
// only their kind, while nil and ext use the fixed texts "unit value" and "newtype struct".
std::string describe(const Head& head) {
  switch (head.cls) {
    case Class::kNil:
      return "unit value";
    case Class::kBool:
      return unexpected_bool(head.bool_value);
    case Class::kUnsigned:
      return unexpected_integer(head.unsigned_value);
    case Class::kSigned:
      return unexpected_integer(head.signed_value);
    case Class::kFloat:
      return unexpected_float_positional(head.float_value);
    case Class::kStr:
      return unexpected_string(as_text(head.bytes));
    case Class::kBin:
      return "byte array";
    case Class::kArray:
      return "sequence";
    case Class::kMap:
      return "map";
    case Class::kExt:
      return "newtype struct";
  }
  // Reached only for a Class value outside the enumerators.
  return "unit value";
}

// Each error carries pos_. After a short read, read_be and read_body have already moved pos_ to
// the end of input, so the error points at where the data ran out.
PickleDecodeError Decoder::error(std::string message) const {
  return detail::message_error(std::move(message), pos_);
}

PickleDecodeError Decoder::length_mismatch(std::uint32_t expected) const {
  return detail::length_mismatch_error(expected, pos_);
}

// The byte is described as an unsigned integer. For example, byte 7 gives "invalid type: integer
// `7`, expected ...".
PickleDecodeError Decoder::byte_refused(std::uint8_t byte, std::string_view expecting) const {
  return error(invalid_type_text(unexpected_integer(std::uint64_t{byte}), expecting));
}

DecodeResult<std::uint8_t> Decoder::take_marker() {
  // A marker left by consume_nil or begin_variant comes first. Its byte was counted in pos_ when
  // it was first taken, so pos_ does not move again.
  if (peeked_) {
    const std::uint8_t m = *peeked_;
    peeked_.reset();
    return m;
  }
  if (pos_ >= input_.size()) return std::unexpected(detail::marker_read_error(pos_));
  return input_[pos_++];
}

// pos_ never passes the input size, so the subtraction cannot wrap.
DecodeResult<std::uint64_t> Decoder::read_be(int byte_len) {
  const auto n = static_cast<std::size_t>(byte_len);
  if (input_.size() - pos_ < n) {
    pos_ = input_.size();
    return std::unexpected(detail::data_read_error(pos_));
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | input_[pos_ + i];
  pos_ += n;
  return value;
}

DecodeResult<std::span<const std::uint8_t>> Decoder::read_body(std::uint32_t byte_len) {
  // Bounds are checked before the span is formed. A declared length of four billion with ten bytes
  // left fails here without allocating, and the returned span points into the input.
  if (input_.size() - pos_ < byte_len) {
    pos_ = input_.size();
    return std::unexpected(detail::body_read_error(pos_));
  }
  auto body = input_.subspan(pos_, byte_len);
  pos_ += byte_len;
  return body;
}

DecodeResult<void> Decoder::enter() {
  // depth_ starts at 1024 and a unit is refused once only 1 is left, so at most 1023 arrays, maps
  // or ext values can be open at once. leave() gives a unit back.
  if (depth_ <= 1) return std::unexpected(detail::depth_limit_error(pos_));
  --depth_;
  return {};
}

DecodeResult<Head> Decoder::read_head() {
  auto marker = take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  return read_head_after(*marker);
}

// One dispatch over all 256 marker values; kept in one piece so that the byte layout of every
// class can be checked against the format at a glance.
DecodeResult<Head> Decoder::read_head_after(std::uint8_t m) {
  // The lambdas below all fill this one Head by reference and return it. Each marker case sets
  // only the fields its class uses; the rest keep their defaults.
  Head h;
  h.marker = m;
  auto length = [&](int byte_len) -> DecodeResult<std::uint32_t> {
    auto v = read_be(byte_len);
    if (!v) return std::unexpected(std::move(v.error()));
    // Length fields are at most 4 bytes, so the cast to 32 bits loses nothing.
    return static_cast<std::uint32_t>(*v);
  };
  auto body = [&](Class cls, std::uint32_t n) -> DecodeResult<Head> {
    auto b = read_body(n);
    if (!b) return std::unexpected(std::move(b.error()));
    h.cls = cls;
    h.bytes = *b;
    return h;
  };
  auto unsigned_of = [&](int byte_len) -> DecodeResult<Head> {
    auto v = read_be(byte_len);
    if (!v) return std::unexpected(std::move(v.error()));
    h.cls = Class::kUnsigned;
    h.unsigned_value = *v;
    return h;
  };
  auto signed_of = [&](int byte_len) -> DecodeResult<Head> {
    auto v = read_be(byte_len);
    if (!v) return std::unexpected(std::move(v.error()));
    // For byte_len 1 and byte 0xff the shift is 56: moving the byte to the top makes the int64
    // negative, and the arithmetic shift back gives -1. For byte_len 8 the shift is 0.
    const int shift = 64 - 8 * byte_len;
    h.cls = Class::kSigned;
    // Sign-extend the big-endian two's-complement value.
    h.signed_value = static_cast<std::int64_t>(*v << shift) >> shift;
    return h;
  };
  auto counted = [&](Class cls, int byte_len) -> DecodeResult<Head> {
    auto n = length(byte_len);
    if (!n) return std::unexpected(std::move(n.error()));
    h.cls = cls;
    h.count = *n;
    return h;
  };
  // Only the data length is recorded. The type byte and the data stay unread, and the caller must
  // consume them, as skip_value does.
  auto ext = [&](std::uint32_t data_len) -> DecodeResult<Head> {
    h.cls = Class::kExt;
    h.count = data_len;
    return h;
  };

  if (m <= 0x7f) {
    h.cls = Class::kUnsigned;
    h.unsigned_value = m;
    return h;
  }
  // Negative fixint: reading the byte as int8 gives its value, so 0xff is -1 and 0xe0 is -32.
  if (m >= 0xe0) {
    h.cls = Class::kSigned;
    h.signed_value = static_cast<std::int8_t>(m);
    return h;
  }
  // fixmap 0x80..0x8f and fixarray 0x90..0x9f carry the count in the low nibble; their entries are
  // not read here.
  if (m <= 0x8f) {
    h.cls = Class::kMap;
    h.count = m & 0x0f;
    return h;
  }
  if (m <= 0x9f) {
    h.cls = Class::kArray;
    h.count = m & 0x0f;
    return h;
  }
  // fixstr 0xa0..0xbf keeps its length in the low five bits, so a5 has a 5-byte body.
  if (m <= 0xbf) return body(Class::kStr, m & 0x1f);
  switch (m) {
    case 0xc0:
      h.cls = Class::kNil;
      return h;
    case kReserved:
      return std::unexpected(detail::wrong_marker_error(m, pos_));
    case 0xc2:
    case 0xc3:
      h.cls = Class::kBool;
      h.bool_value = m == 0xc3;
      return h;
    case 0xc4:
    case 0xc5:
    case 0xc6:
    case 0xd9:
    case 0xda:
    case 0xdb: {
      // bin at c4..c6 and str at d9..db have length fields of 1, 2 and 4 bytes: c5 gives 1 << 1 =
      // 2, and db gives 1 << 2 = 4.
      const int byte_len = (m <= 0xc6) ? (1 << (m - 0xc4)) : (1 << (m - 0xd9));
      auto n = length(byte_len);
      if (!n) return std::unexpected(std::move(n.error()));
      return body(m <= 0xc6 ? Class::kBin : Class::kStr, *n);
    }
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      auto n = length(1 << (m - 0xc7));
      if (!n) return std::unexpected(std::move(n.error()));
      return ext(*n);
    }
    case 0xca: {
      auto v = read_be(4);
      if (!v) return std::unexpected(std::move(v.error()));
      h.cls = Class::kFloat;
      // A float 32 is widened to double exactly.
      h.float_value = std::bit_cast<float>(static_cast<std::uint32_t>(*v));
      return h;
    }
    case 0xcb: {
      auto v = read_be(8);
      if (!v) return std::unexpected(std::move(v.error()));
      h.cls = Class::kFloat;
      h.float_value = std::bit_cast<double>(*v);
      return h;
    }
    case 0xcc:
      return unsigned_of(1);
    case 0xcd:
      return unsigned_of(2);
    case 0xce:
      return unsigned_of(4);
    case 0xcf:
      return unsigned_of(8);
    case 0xd0:
      return signed_of(1);
    case 0xd1:
      return signed_of(2);
    case 0xd2:
      return signed_of(4);
    case 0xd3:
      return signed_of(8);
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      // fixext d4..d8 carry 1, 2, 4, 8 and 16 data bytes; for example d7 gives 1 << 3 = 8.
      return ext(1u << (m - 0xd4));
    case 0xdc:
      return counted(Class::kArray, 2);
    case 0xdd:
      return counted(Class::kArray, 4);
    case 0xde:
      return counted(Class::kMap, 2);
    // Every other value below 0xe0 is handled above, so only 0xdf (map 32) arrives here.
    default:  // 0xdf
      return counted(Class::kMap, 4);
  }
}

DecodeResult<Head> Decoder::read_scalar() {
  auto marker = take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  const std::uint8_t m = *marker;
  // The refusal is decided from the marker alone. No length or body of the refused value is read
  // and no budget unit is taken, unlike refuse().
  if (m == kReserved || is_str_marker(m) || is_bin_marker(m) || is_array_marker(m) ||
      is_map_marker(m) || is_ext_marker(m)) {
    return std::unexpected(detail::wrong_marker_error(m, pos_));
  }
  return read_head_after(m);
}

PickleDecodeError Decoder::refuse(const Head& head, std::string_view expecting) {
  // Because a unit is taken before refusing, a spent budget reports the depth-limit error instead
  // of the type error. The unit is not given back, since the decoder is dropped after an error.
  if (head.cls == Class::kArray || head.cls == Class::kMap || head.cls == Class::kExt) {
    if (auto entered = enter(); !entered) return std::move(entered.error());
  }
  return error(invalid_type_text(describe(head), expecting));
}

// Accepts unsigned integers, and signed ones that are non-negative, up to `max`. Read as u8, d0 05
// gives 5, while 300 or -1 give an invalid-value error, and a float, bool or nil gives an
// invalid-type error.
DecodeResult<std::uint64_t> Decoder::unsigned_in_range(const Head& head, std::uint64_t max,
                                                       std::string_view expecting) {
  switch (head.cls) {
    case Class::kUnsigned:
      if (head.unsigned_value <= max) return head.unsigned_value;
      return std::unexpected(
          error(invalid_value_text(unexpected_integer(head.unsigned_value), expecting)));
    case Class::kSigned:
      if (head.signed_value >= 0 && static_cast<std::uint64_t>(head.signed_value) <= max) {
        return static_cast<std::uint64_t>(head.signed_value);
      }
      return std::unexpected(
          error(invalid_value_text(unexpected_integer(head.signed_value), expecting)));
    default:
      return std::unexpected(error(invalid_type_text(describe(head), expecting)));
  }
}

DecodeResult<std::uint32_t> Decoder::read_u32() {
  auto head = read_scalar();
  if (!head) return std::unexpected(std::move(head.error()));
  auto v = unsigned_in_range(*head, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

DecodeResult<std::uint64_t> Decoder::read_u64() {
  auto head = read_scalar();
  if (!head) return std::unexpected(std::move(head.error()));
  return unsigned_in_range(*head, std::numeric_limits<std::uint64_t>::max(), "u64");
}

DecodeResult<std::uint8_t> Decoder::read_u8() {
  auto head = read_scalar();
  if (!head) return std::unexpected(std::move(head.error()));
  auto v = unsigned_in_range(*head, 0xff, "u8");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint8_t>(*v);
}

DecodeResult<double> Decoder::read_f64() {
  auto head = read_scalar();
  if (!head) return std::unexpected(std::move(head.error()));
  switch (head->cls) {
    case Class::kUnsigned:
      // Integers are converted to double, so unsigned values above 2^53 may round.
      return static_cast<double>(head->unsigned_value);
    case Class::kSigned:
      return static_cast<double>(head->signed_value);
    case Class::kFloat:
      return head->float_value;
    default:
      return std::unexpected(error(invalid_type_text(describe(*head), "f64")));
  }
}

DecodeResult<float> Decoder::read_f32() {
  auto head = read_scalar();
  if (!head) return std::unexpected(std::move(head.error()));
  switch (head->cls) {
    case Class::kUnsigned:
      // Integers round to the nearest float, so large values may lose low bits.
      return static_cast<float>(head->unsigned_value);
    case Class::kSigned:
      return static_cast<float>(head->signed_value);
    case Class::kFloat:
      // A float 32 was widened exactly, so narrowing gives it back unchanged.
      return narrow_to_f32(head->float_value);
    default:
      return std::unexpected(error(invalid_type_text(describe(*head), "f32")));
  }
}

DecodeResult<bool> Decoder::read_bool() {
  auto head = read_scalar();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->cls == Class::kBool) return head->bool_value;
  return std::unexpected(error(invalid_type_text(describe(*head), "a boolean")));
}

DecodeResult<std::string> Decoder::read_text() {
  auto head = read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  const std::string_view text = as_text(head->bytes);
  // Both str and bin are accepted when they hold UTF-8, but they fail differently. A bad str
  // reports the UTF-8 error itself; a bad bin reports an invalid value described as "byte array".
  // The text is copied out of the input.
  switch (head->cls) {
    case Class::kStr:
      if (auto valid = utf8::validate(text); !valid) {
        return std::unexpected(detail::invalid_utf8_error(valid.error(), pos_));
      }
      return std::string(text);
    case Class::kBin:
      if (!utf8::is_valid(text)) {
        return std::unexpected(error(invalid_value_text("byte array", "a string")));
      }
      return std::string(text);
    default:
      return std::unexpected(refuse(*head, "a string"));
  }
}

DecodeResult<std::vector<std::uint8_t>> Decoder::read_byte_array() {
  constexpr std::string_view kExpecting = "a byte array";
  auto head = read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  switch (head->cls) {
    case Class::kBin:
      return std::vector<std::uint8_t>(head->bytes.begin(), head->bytes.end());
    case Class::kStr:
      // Bytes that are not UTF-8 cannot be a text, so they stand as bytes.
      if (utf8::is_valid(as_text(head->bytes))) {
        // A valid UTF-8 str is refused, with its text shown in the error.
        return std::unexpected(refuse(*head, kExpecting));
      }
      return std::vector<std::uint8_t>(head->bytes.begin(), head->bytes.end());
    case Class::kArray: {
      // The array holds one budget unit while its elements are read and returns it afterwards.
      if (auto entered = enter(); !entered) return std::unexpected(std::move(entered.error()));
      std::vector<std::uint8_t> bytes;
      // Each element needs at least one input byte.
      bytes.reserve(std::min<std::size_t>(head->count, input_.size() - pos_));
      // Each element goes through read_u8, so only integer scalars 0..255 pass. A str or nested
      // array element is a wrong-marker error.
      for (std::uint32_t i = 0; i < head->count; ++i) {
        auto b = read_u8();
        if (!b) return std::unexpected(std::move(b.error()));
        bytes.push_back(*b);
      }
      leave();
      return bytes;
    }
    default:
      return std::unexpected(refuse(*head, kExpecting));
  }
}

DecodeResult<std::optional<std::size_t>> Decoder::read_field_identifier(
    std::span<const std::string_view> names) {
  constexpr std::string_view kExpecting = "field identifier";
  auto head = read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  // The lookup is a linear scan comparing bytes exactly. An unknown name or an index past the end
  // gives nullopt instead of an error, which leaves the following value for the caller to skip.
  // Negative integers and other classes are refused.
  switch (head->cls) {
    case Class::kStr:
    case Class::kBin: {
      // A str that is not UTF-8 is compared as raw bytes, like a bin.
      const std::string_view key = as_text(head->bytes);
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key) return i;
      }
      return std::nullopt;
    }
    case Class::kUnsigned:
      // With 3 names, key 2 gives index 2 and key 3 gives nullopt.
      if (head->unsigned_value < names.size()) {
        return static_cast<std::size_t>(head->unsigned_value);
      }
      return std::nullopt;
    default:
      return std::unexpected(refuse(*head, kExpecting));
  }
}

DecodeResult<std::size_t> Decoder::read_variant_identifier(
    std::span<const std::string_view> names) {
  auto head = read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  switch (head->cls) {
    case Class::kStr:
    case Class::kBin: {
      const std::string_view name = as_text(head->bytes);
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
      }
      // An unmatched str is checked for UTF-8 first, so invalid bytes report the UTF-8 error
      // instead of an unknown variant.
      if (head->cls == Class::kStr) {
        if (auto valid = utf8::validate(name); !valid) {
          return std::unexpected(detail::invalid_utf8_error(valid.error(), pos_));
        }
        return std::unexpected(error(unknown_variant_text_of(name, names.data(), names.size())));
      }
      // An unmatched bin need not be UTF-8, so its name is shown through a lossy decode.
      return std::unexpected(
          error(unknown_variant_text_of(utf8::decode_lossy(name), names.data(), names.size())));
    }
    case Class::kUnsigned:
      if (head->unsigned_value < names.size()) {
        return static_cast<std::size_t>(head->unsigned_value);
      }
      // With 3 names, index 5 fails with the expected text "variant index 0 <= i < 3".
      return std::unexpected(
          error(invalid_value_text(unexpected_integer(head->unsigned_value),
                                   fmt::format("variant index 0 <= i < {}", names.size()))));
    default:
      return std::unexpected(refuse(*head, "variant identifier"));
  }
}

DecodeResult<void> Decoder::skip_value() {
  // Iterative, so that a deeply nested skipped value costs heap, not stack: `pending` holds,
  // per open container, the number of values still to skip in it (a map's keys and values
  // both count).
  std::vector<std::uint64_t> pending;
  // `left` counts the values still to read in the innermost open container; the value being
  // skipped counts as one.
  std::uint64_t left = 1;
  for (;;) {
    // When a container is exhausted, its budget unit is returned and the outer count resumes. For
    // [1, {"a": 2}]: the array pushes 0 and sets left to 2, 1 is read, the map pushes 0 and sets
    // left to 2, key and value are read, then two pops close map and array.
    while (left == 0) {
      if (pending.empty()) return {};
      leave();
      left = pending.back();
      pending.pop_back();
    }
    --left;
    auto head = read_head();
    if (!head) return std::unexpected(std::move(head.error()));
    switch (head->cls) {
      case Class::kArray:
      case Class::kMap:
        if (auto entered = enter(); !entered) return std::unexpected(std::move(entered.error()));
        pending.push_back(left);
        // Doubling in 64 bits cannot overflow: a map 32 count of 4294967295 gives 8589934590
        // values.
        left = head->cls == Class::kMap ? 2 * std::uint64_t{head->count} : head->count;
        break;
      case Class::kExt: {
        if (auto entered = enter(); !entered) return std::unexpected(std::move(entered.error()));
        // The type byte and data are skipped at once, and the unit taken for the ext is returned
        // straight away because nothing inside it is decoded.
        if (auto type = read_be(1); !type) return std::unexpected(std::move(type.error()));
        if (auto data = read_body(head->count); !data) {
          return std::unexpected(std::move(data.error()));
        }
        leave();
        break;
      }
      default:
        break;  // the head read has consumed the whole scalar, str or bin
    }
  }
}

DecodeResult<bool> Decoder::consume_nil() {
  auto marker = take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (*marker == 0xc0) return true;
  // The marker goes back into the peek slot, so the next read sees it as if it had not been taken.
  peeked_ = *marker;
  return false;
}

DecodeResult<Frame> Decoder::begin_struct(std::string_view struct_name) {
  auto head = read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  switch (head->cls) {
    case Class::kMap:
    case Class::kArray:
      if (auto entered = enter(); !entered) return std::unexpected(std::move(entered.error()));
      return Frame{
          head->cls == Class::kMap ? Frame::Form::kMap : Frame::Form::kArray, head->count, {}};
    case Class::kBin:
      // A bin gives a kBytes frame without taking budget, so only kMap and kArray frames need
      // leave().
      return Frame{Frame::Form::kBytes, 0, head->bytes};
    case Class::kStr:
      // An invalid str reports its UTF-8 error; a valid one is refused like any other class.
      if (auto valid = utf8::validate(as_text(head->bytes)); !valid) {
        return std::unexpected(detail::invalid_utf8_error(valid.error(), pos_));
      }
      return std::unexpected(refuse(*head, fmt::format("struct {}", struct_name)));
    default:
      return std::unexpected(refuse(*head, fmt::format("struct {}", struct_name)));
  }
}

DecodeResult<Frame> Decoder::begin_list() {
  auto head = read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  switch (head->cls) {
    case Class::kArray:
      if (auto entered = enter(); !entered) return std::unexpected(std::move(entered.error()));
      return Frame{Frame::Form::kArray, head->count, {}};
    case Class::kBin:
      // A bin opens as a list of its byte values and takes no budget unit.
      return Frame{Frame::Form::kBytes, 0, head->bytes};
    case Class::kStr:
      if (auto valid = utf8::validate(as_text(head->bytes)); !valid) {
        return std::unexpected(detail::invalid_utf8_error(valid.error(), pos_));
      }
      return std::unexpected(refuse(*head, "a sequence"));
    default:
      return std::unexpected(refuse(*head, "a sequence"));
  }
}

DecodeResult<bool> Decoder::begin_variant() {
  auto marker = take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  const std::uint8_t m = *marker;
  if (!is_map_marker(m)) {
    peeked_ = m;
    return false;
  }
  // A fixmap keeps its count in the low nibble; map 16 and map 32 read 2- or 4-byte counts.
  std::uint32_t count = m & 0x0f;
  if (m == 0xde || m == 0xdf) {
    auto n = read_be(m == 0xde ? 2 : 4);
    if (!n) return std::unexpected(std::move(n.error()));
    count = static_cast<std::uint32_t>(*n);
  }
  // Both an empty fixmap 0x80 and a two-entry 0x82 fail here.
  if (count != 1) return std::unexpected(length_mismatch(1));
  return true;
}

DecodeResult<void> Decoder::expect_nil() {
  auto marker = take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  // Any other marker is a wrong-marker error and, unlike in consume_nil, is not put back.
  if (*marker != 0xc0) return std::unexpected(detail::wrong_marker_error(*marker, pos_));
  return {};
}

}  // namespace ossel::serial::msgpack
