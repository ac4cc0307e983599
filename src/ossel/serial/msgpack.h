// MessagePack encoder and pull decoder of the pickle bytes.
//
// The encoder writes every value in its smallest form into one growable buffer. The decoder
// reads the caller's bytes in place with one peeked-marker slot and a nesting budget; its
// readers follow a typed-reader model: a number or bool reader refuses str, bin, array, map and
// ext markers with "wrong msgpack marker <name>", while the general readers (text, identifiers,
// structures, lists, bytes, skipping) read a value's head first and then refuse it with
// "invalid type: ..., expected ...". A declared length is never trusted for allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/serial/errors.h"

namespace ossel::serial::msgpack {

// Appends MessagePack values to a byte buffer. Lengths above 4,294,967,295 have no
// MessagePack form: such a write records a failure that finish() reports, and the buffer is
// then meaningless. Not thread-safe; one encoder per pickle.
class Encoder {
 public:
  Encoder() = default;
  // Room for `byte_capacity` bytes before the first growth.
  explicit Encoder(std::size_t byte_capacity) { buffer_.reserve(byte_capacity); }

  void write_nil() { buffer_.push_back(0xc0); }
  void write_bool(bool value) { buffer_.push_back(value ? 0xc3 : 0xc2); }
  // Smallest form: positive fixint, uint 8, 16, 32 or 64.
  void write_uint(std::uint64_t value);
  // Always float 32 / float 64, whatever the value.
  void write_f32(float value);
  void write_f64(double value);
  // fixstr, str 8, str 16 or str 32 header, then the bytes.
  void write_str(std::string_view text);
  // bin 8, bin 16 or bin 32 header, then the bytes.
  void write_bin(std::span<const std::uint8_t> bytes);
  // fixarray / array 16 / array 32 and fixmap / map 16 / map 32 headers.
  void write_array_header(std::size_t count);
  void write_map_header(std::size_t count);

  const std::vector<std::uint8_t>& bytes() const { return buffer_; }
  // The finished buffer, or the failure recorded by an oversized length.
  std::expected<std::vector<std::uint8_t>, PickleEncodeError> finish() &&;

 private:
  // Appends `marker` and the low `byte_len` bytes of `value`, big-endian.
  void put(std::uint8_t marker, std::uint64_t value, int byte_len);
  bool check_length(std::size_t length);

  std::vector<std::uint8_t> buffer_;
  std::optional<PickleEncodeError> failure_;
};

// What a general reader met: the marker's class and what its head holds.
struct Head {
  enum class Class : std::uint8_t {
    kNil,
    kBool,
    kUnsigned,  // positive fixint, uint 8-64: `unsigned_value`
    kSigned,    // negative fixint, int 8-64: `signed_value`
    kFloat,     // float 32 (widened) or float 64: `float_value`
    kStr,       // `bytes` is the body
    kBin,       // `bytes` is the body
    kArray,     // `count` elements follow
    kMap,       // `count` entries follow
    kExt,       // `count` data bytes follow the type byte, which is still unread
  };
  Class cls = Class::kNil;
  std::uint8_t marker = 0;
  bool bool_value = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::span<const std::uint8_t> bytes;
  std::uint32_t count = 0;
};

// How a structure arrived: a field map, a field array, or a bin standing for an array of its
// byte values. kMap and kArray hold one unit of the nesting budget until leave().
struct Frame {
  enum class Form : std::uint8_t { kMap, kArray, kBytes };
  Form form = Form::kMap;
  std::uint32_t count = 0;              // entries or elements (kMap, kArray)
  std::span<const std::uint8_t> bytes;  // kBytes
};

// Reads MessagePack values from a byte span that must outlive the decoder. Every read returns
// the value or the first error met; after an error the decoder must be dropped. Reads never
// go past the span, and text, byte strings and lists are allocated only as their bytes arrive.
// Not thread-safe.
class Decoder {
 public:
  static constexpr int kDepthBudget = 1024;

  explicit Decoder(std::span<const std::uint8_t> input) noexcept : input_(input) {}

  // Bytes consumed so far (a peeked marker counts as consumed).
  std::size_t position() const noexcept { return pos_; }
  // Input bytes not yet consumed.
  std::size_t bytes_left() const noexcept { return input_.size() - pos_; }

  // ---- number and bool readers: scalars only, "wrong msgpack marker" for the rest
  DecodeResult<std::uint32_t> read_u32();
  DecodeResult<std::uint64_t> read_u64();
  // An integer 0..255 (expecting text "u8").
  DecodeResult<std::uint8_t> read_u8();
  DecodeResult<double> read_f64();
  // Integers to the nearest float, float 32 as is, float 64 narrowed (NaN keeps its sign).
  DecodeResult<float> read_f32();
  DecodeResult<bool> read_bool();

  // ---- general readers
  // str or bin holding valid UTF-8.
  DecodeResult<std::string> read_text();
  // The bytes of a bin, of an array of integers 0..255, or of a str that is not UTF-8 (a valid
  // str is refused), expecting text "a byte array".
  DecodeResult<std::vector<std::uint8_t>> read_byte_array();
  // A map key naming one of `names`: its index, or nullopt when it names none.
  DecodeResult<std::optional<std::size_t>> read_field_identifier(
      std::span<const std::string_view> names);
  // A variant name (str or bin) or index (unsigned integer) among `names`.
  DecodeResult<std::size_t> read_variant_identifier(std::span<const std::string_view> names);
  // Consumes one value of any kind, to any depth, without building it.
  DecodeResult<void> skip_value();

  // ---- optional values
  // Consumes a nil and returns true; otherwise leaves the marker peeked and returns false.
  DecodeResult<bool> consume_nil();

  // ---- structures and lists
  // Opens a structure: a map or array (taking a unit of the budget) or a bin; every other
  // class is refused with the expecting text "struct <struct_name>". Close kMap and kArray
  // frames with leave().
  DecodeResult<Frame> begin_struct(std::string_view struct_name);
  // Opens a list: an array (taking a unit of the budget) or a bin; others are refused with
  // "a sequence". Close kArray frames with leave().
  DecodeResult<Frame> begin_list();
  // Returns the unit of budget taken by begin_struct / begin_list.
  void leave() noexcept { ++depth_; }

  // ---- unit enumerations and payload unions
  // Peeks the next marker. A map must hold exactly one entry (else "array had incorrect
  // length, expected 1") and is consumed: returns true, the variant key comes next. For any
  // other marker returns false and leaves it peeked: the value itself is the identifier.
  DecodeResult<bool> begin_variant();
  // The nil after the key of a unit enumeration's one-entry map.
  DecodeResult<void> expect_nil();

  // ---- errors at the current position
  PickleDecodeError error(std::string message) const;
  PickleDecodeError length_mismatch(std::uint32_t expected) const;
  // "invalid type: integer `<byte>`, expected <expecting>": a bin's byte handed to a reader
  // that takes no integer.
  PickleDecodeError byte_refused(std::uint8_t byte, std::string_view expecting) const;

 private:
  DecodeResult<std::uint8_t> take_marker();
  DecodeResult<std::uint64_t> read_be(int byte_len);
  DecodeResult<std::span<const std::uint8_t>> read_body(std::uint32_t byte_len);
  // The head of a general read; refuses the reserved byte.
  DecodeResult<Head> read_head();
  DecodeResult<Head> read_head_after(std::uint8_t marker);
  // The scalar of a number reader; wrong-marker for str, bin, array, map, ext, reserved.
  DecodeResult<Head> read_scalar();
  DecodeResult<void> enter();
  // "invalid type: <head>, expected <expecting>", after taking a unit of budget for an
  // array, map or ext head, as a typed reader does before refusing them.
  PickleDecodeError refuse(const Head& head, std::string_view expecting);
  DecodeResult<std::uint64_t> unsigned_in_range(const Head& head, std::uint64_t max,
                                                std::string_view expecting);

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::optional<std::uint8_t> peeked_;
  int depth_ = kDepthBudget;
};

// A description of a head as the invalid-type texts show it ("integer `5`", "map", ...).
std::string describe(const Head& head);

}  // namespace ossel::serial::msgpack
