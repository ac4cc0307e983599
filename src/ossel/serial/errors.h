// Error values of the two persisted forms: the MessagePack pickle writer and reader
// (PickleEncodeError, PickleDecodeError) and the JSON state writer and readers (StateError),
// with the display texts that reach Python users unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ossel/base/utf8.h"

namespace ossel::serial {

// A failed MessagePack write.
struct PickleEncodeError {
  enum class Kind : std::uint8_t {
    kWriteFailure,  // the output buffer could not grow
    kMessage,       // a value writer reported its own failure (the dmel tensor writer)
  };
  Kind kind = Kind::kWriteFailure;
  std::string message;  // kMessage only

  static PickleEncodeError write_failure() { return {Kind::kWriteFailure, {}}; }
  static PickleEncodeError from_message(std::string message) {
    return {Kind::kMessage, std::move(message)};
  }

  // "invalid value write: error while writing multi-byte MessagePack value", or the message.
  std::string text() const;

  friend bool operator==(const PickleEncodeError&, const PickleEncodeError&) = default;
};

// A failed MessagePack read. The kinds are listed in the order of their display forms.
struct PickleDecodeError {
  enum class Kind : std::uint8_t {
    kMarkerRead,          // the input ended where a value should start
    kDataRead,            // the input ended inside a length, a number, a body or an ext type
    kWrongMarker,         // a marker the reader cannot take (numbers, bools, reserved byte)
    kLengthMismatch,      // a field array too long, or a union map of other than one entry
    kMessage,             // invalid type / value, duplicate field, unknown variant, ...
    kInvalidUtf8,         // a str whose bytes are not UTF-8 where text was wanted
    kDepthLimitExceeded,  // the 1,024th nested map, array or ext
  };
  Kind kind = Kind::kMessage;
  // kMarkerRead / kDataRead: the input detail ("failed to fill whole buffer" or "unexpected end
  // of file"); kMessage: the whole text.
  std::string message;
  std::uint8_t marker = 0;            // kWrongMarker: the marker byte
  std::uint32_t expected_length = 0;  // kLengthMismatch
  utf8::Utf8Error utf8_error;         // kInvalidUtf8
  std::size_t offset = 0;             // input offset at which the reader stopped

  // "IO error while reading marker: <detail>", "IO error while reading data: <detail>",
  // "wrong msgpack marker <name>", "array had incorrect length, expected <n>", the message,
  // "string found to be invalid utf8: <detail>" or "depth limit exceeded".
  std::string text() const;

  friend bool operator==(const PickleDecodeError&, const PickleDecodeError&) = default;
};

// A failed JSON state write (only the dmel tensor writer fails) or read; the display text is
// the message alone. Reader errors carry no position: they arise after parsing.
struct StateError {
  std::string message;

  const std::string& text() const { return message; }

  friend bool operator==(const StateError&, const StateError&) = default;
};

using EncodeResult = std::expected<void, PickleEncodeError>;
template <class T>
using DecodeResult = std::expected<T, PickleDecodeError>;
template <class T>
using StateResult = std::expected<T, StateError>;

// The name of a MessagePack marker byte as "wrong msgpack marker" shows it: "FixPos(5)",
// "FixMap(1)", "FixArray(0)", "FixStr(3)", "Null", "Reserved", "Bin8", ..., "FixNeg(-1)".
std::string marker_name(std::uint8_t marker);

// Descriptions of an unexpected value, as the "invalid type" and "invalid value" texts show
// them. Echoed text is cut to kMaxEchoedBytes (at a character boundary, then "...") so that an
// adversarial input cannot blow up a message.
inline constexpr std::size_t kMaxEchoedBytes = 1024;
std::string unexpected_integer(std::uint64_t value);
std::string unexpected_integer(std::int64_t value);
// "floating point `1.5`" with the MessagePack reader's form: positional, never an exponent,
// ".0" added to whole values (1e20 is 100000000000000000000.0); NaN, inf, -inf as they are.
std::string unexpected_float_positional(double value);
// "floating point `1e+16`" with the JSON state's 64-bit float form.
std::string unexpected_float_json(double value);
std::string unexpected_bool(bool value);
// "string \"abc\"": the text quoted and escaped as in the debug text.
std::string unexpected_string(std::string_view text);

// "invalid type: <unexpected>, expected <expecting>".
std::string invalid_type_text(std::string_view unexpected, std::string_view expecting);
// "invalid value: <unexpected>, expected <expecting>".
std::string invalid_value_text(std::string_view unexpected, std::string_view expecting);
// "unknown variant `<name>`, expected <alternatives>" with the alternatives as "`A`",
// "`A` or `B`" or "one of `A`, `B`, `C`"; no variants give "there are no variants".
template <class Names>
std::string unknown_variant_text(std::string_view name, const Names& variants);
std::string unknown_variant_text_of(std::string_view name, const std::string_view* variants,
                                    std::size_t variant_count);

template <class Names>
std::string unknown_variant_text(std::string_view name, const Names& variants) {
  return unknown_variant_text_of(name, std::data(variants), std::size(variants));
}

namespace detail {

// Constructors of the decoder errors; offset is the decoder's position.
PickleDecodeError marker_read_error(std::size_t offset);
PickleDecodeError data_read_error(std::size_t offset);  // "failed to fill whole buffer"
PickleDecodeError body_read_error(std::size_t offset);  // "unexpected end of file"
PickleDecodeError wrong_marker_error(std::uint8_t marker, std::size_t offset);
PickleDecodeError length_mismatch_error(std::uint32_t expected, std::size_t offset);
PickleDecodeError message_error(std::string message, std::size_t offset);
PickleDecodeError invalid_utf8_error(const utf8::Utf8Error& error, std::size_t offset);
PickleDecodeError depth_limit_error(std::size_t offset);

// `text` cut to kMaxEchoedBytes at a character boundary, "..." marking a cut.
std::string bounded_echo(std::string_view text);

}  // namespace detail

}  // namespace ossel::serial
