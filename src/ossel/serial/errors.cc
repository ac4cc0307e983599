// Display texts of the serialization errors and the descriptions of unexpected values.
#include "ossel/serial/errors.h"

#include <fmt/format.h>

#include <cmath>

#include "ossel/base/debug_text.h"
#include "ossel/base/float_text.h"

namespace ossel::serial {

// A kMessage error shows the value writer's own message unchanged; every other kind, which in the
// enum is only kWriteFailure, shows the fixed write-failure text.
std::string PickleEncodeError::text() const {
  if (kind == Kind::kMessage) return message;
  return "invalid value write: error while writing multi-byte MessagePack value";
}

std::string PickleDecodeError::text() const {
  switch (kind) {
    case Kind::kMarkerRead:
      return "IO error while reading marker: " + message;
    case Kind::kDataRead:
      return "IO error while reading data: " + message;
    case Kind::kWrongMarker:
      return "wrong msgpack marker " + marker_name(marker);
    case Kind::kLengthMismatch:
      return fmt::format("array had incorrect length, expected {}", expected_length);
    case Kind::kMessage:
      return message;
    case Kind::kInvalidUtf8:
      return "string found to be invalid utf8: " + utf8_error.to_string();
    case Kind::kDepthLimitExceeded:
      return "depth limit exceeded";
  }
  // Reached only when `kind` holds a value outside the listed enumerators; the stored message is
  // then the whole text.
  return message;
}

// The fix families carry their payload in the marker's low bits. FixPos uses the whole byte,
// FixMap and FixArray the low 4 bits, FixStr the low 5. For example, 0x93 gives "FixArray(3)" and
// 0xa5 gives "FixStr(5)".
std::string marker_name(std::uint8_t marker) {
  if (marker <= 0x7f) return fmt::format("FixPos({})", marker);
  if (marker <= 0x8f) return fmt::format("FixMap({})", marker & 0x0f);
  if (marker <= 0x9f) return fmt::format("FixArray({})", marker & 0x0f);
  if (marker <= 0xbf) return fmt::format("FixStr({})", marker & 0x1f);
  // Bytes 0xe0..0xff are read back as a signed byte, so 0xff shows "FixNeg(-1)" and 0xe0 shows
  // "FixNeg(-32)".
  if (marker >= 0xe0) return fmt::format("FixNeg({})", static_cast<std::int8_t>(marker));
  static constexpr std::string_view kNames[] = {
      "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32"};
  // Only 0xc0..0xdf reach here, which is exactly the 32 names, indexed from 0xc0. For example,
  // 0xc0 gives "Null", 0xc1 "Reserved", 0xcc "U8" and 0xdf "Map32".
  return std::string(kNames[marker - 0xc0]);
}

// The signed overload below prints negative values with their sign; this one keeps u64 values
// above the i64 range exact.
std::string unexpected_integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }

std::string unexpected_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }

std::string unexpected_float_positional(double value) {
  std::string out = "floating point `";
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    // signbit rather than `< 0`, so negative zero shows as "-0.0".
    if (std::signbit(value)) out.push_back('-');
    if (value == 0) {
      out += "0.0";
    } else {
      // The branches below treat point_position as the number of digits before the decimal point.
      // For example, 1.5 gives digits "15" with point 1, and the split yields "1.5".
      const ShortestDigits d = shortest_digits(std::fabs(value));
      const std::string_view digits(d.digits, static_cast<std::size_t>(d.digit_len));
      const int point = d.point_position;
      // Point zero or negative means the value is below 1. For example, 0.00123 gives digits "123"
      // with point -2, which prints "0." then two zeros then "123".
      if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
      } else if (point >= d.digit_len) {
        out += digits;
        out.append(static_cast<std::size_t>(point - d.digit_len), '0');
        out += ".0";
      } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
      }
    }
  }
  out.push_back('`');
  return out;
}

std::string unexpected_float_json(double value) {
  std::string out = "floating point `";
  // NaN and the infinities are named here before the shared JSON float formatter is used, because
  // the JSON writer prints them as null, which would not describe the value.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    append_json_float_signed_exponent(out, value);
  }
  out.push_back('`');
  return out;
}

std::string unexpected_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

// The echo is cut before quoting, so escape sequences do not count toward kMaxEchoedBytes.
std::string unexpected_string(std::string_view text) {
  std::string out = "string ";
  debug_text::append_quoted(out, detail::bounded_echo(text));
  return out;
}

std::string invalid_type_text(std::string_view unexpected, std::string_view expecting) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expecting);
}

std::string invalid_value_text(std::string_view unexpected, std::string_view expecting) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expecting);
}

std::string unknown_variant_text_of(std::string_view name, const std::string_view* variants,
                                    std::size_t variant_count) {
  // Only the offending name is bounded; the variant names come from the caller's table. Two
  // variants `a`, `b` with name "x" give "unknown variant `x`, expected `a` or `b`".
  std::string out = fmt::format("unknown variant `{}`, ", detail::bounded_echo(name));
  switch (variant_count) {
    case 0:
      out += "there are no variants";
      break;
    case 1:
      out += fmt::format("expected `{}`", variants[0]);
      break;
    case 2:
      out += fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
      break;
    // Three or more variants are listed comma-separated with no "or", as in "expected one of `a`,
    // `b`, `c`".
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < variant_count; ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", variants[i]);
      }
      break;
  }
  return out;
}

namespace detail {

// Used when the input ends where a marker should start; the display reads "IO error while reading
// marker: failed to fill whole buffer".
PickleDecodeError marker_read_error(std::size_t offset) {
  PickleDecodeError e;
  e.kind = PickleDecodeError::Kind::kMarkerRead;
  e.message = "failed to fill whole buffer";
  e.offset = offset;
  return e;
}

PickleDecodeError data_read_error(std::size_t offset) {
  PickleDecodeError e;
  e.kind = PickleDecodeError::Kind::kDataRead;
  e.message = "failed to fill whole buffer";
  e.offset = offset;
  return e;
}

// Same kind as data_read_error but with a different detail, giving "IO error while reading data:
// unexpected end of file".
PickleDecodeError body_read_error(std::size_t offset) {
  PickleDecodeError e;
  e.kind = PickleDecodeError::Kind::kDataRead;
  e.message = "unexpected end of file";
  e.offset = offset;
  return e;
}

// Only the byte is stored; marker_name turns it into text when text() is called.
PickleDecodeError wrong_marker_error(std::uint8_t marker, std::size_t offset) {
  PickleDecodeError e;
  e.kind = PickleDecodeError::Kind::kWrongMarker;
  e.marker = marker;
  e.offset = offset;
  return e;
}

PickleDecodeError length_mismatch_error(std::uint32_t expected, std::size_t offset) {
  PickleDecodeError e;
  e.kind = PickleDecodeError::Kind::kLengthMismatch;
  e.expected_length = expected;
  e.offset = offset;
  return e;
}

PickleDecodeError message_error(std::string message, std::size_t offset) {
  PickleDecodeError e;
  e.kind = PickleDecodeError::Kind::kMessage;
  e.message = std::move(message);
  e.offset = offset;
  return e;
}

PickleDecodeError invalid_utf8_error(const utf8::Utf8Error& error, std::size_t offset) {
  PickleDecodeError e;
  e.kind = PickleDecodeError::Kind::kInvalidUtf8;
  e.utf8_error = error;
  e.offset = offset;
  return e;
}

// Carries no message; text() supplies the fixed "depth limit exceeded".
PickleDecodeError depth_limit_error(std::size_t offset) {
  PickleDecodeError e;
  e.kind = PickleDecodeError::Kind::kDepthLimitExceeded;
  e.offset = offset;
  return e;
}

// Text up to 1024 bytes is returned whole. Longer text is cut at a character boundary no later
// than byte 1024, so a multi-byte character is never split, and "..." marks the cut.
std::string bounded_echo(std::string_view text) {
  if (text.size() <= kMaxEchoedBytes) return std::string(text);
  std::string out(text.substr(0, utf8::prev_char_boundary(text, kMaxEchoedBytes)));
  out += "...";
  return out;
}

}  // namespace detail

}  // namespace ossel::serial
