// RenderError: the one error type of every renderer, with the texts users see.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ossel/base/json.h"

namespace ossel {

class RenderError {
 public:
  // Kinds in their fixed order.
  enum class Kind : std::uint8_t {
    kUnsupportedContentType,  // "Unsupported content type: {}"
    kUnsupportedMediaType,    // "Unsupported media type: {}. Configure a MediaHandler to ..."
    kEncodingError,           // "Tokenizer encoding failed: {}"
    kJsonError,               // "JSON serialization failed: {}"
    kMediaError,              // "Media handler error: {}"
    kOther,                   // the text alone
  };

  static RenderError unsupported_content_type(std::string text) {
    return RenderError(Kind::kUnsupportedContentType, std::move(text));
  }
  // `medium` is "image" or "audio".
  static RenderError unsupported_media_type(std::string_view medium) {
    return RenderError(Kind::kUnsupportedMediaType, std::string(medium));
  }
  static RenderError encoding_error(std::string text) {
    return RenderError(Kind::kEncodingError, std::move(text));
  }
  static RenderError json_error(std::string text) {
    return RenderError(Kind::kJsonError, std::move(text));
  }
  static RenderError media_error(std::string text) {
    return RenderError(Kind::kMediaError, std::move(text));
  }
  static RenderError other(std::string text) { return RenderError(Kind::kOther, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // The text users see (a Python ValueError carries it unchanged).
  std::string to_string() const;
  // Name of the kind, e.g. "EncodingError".
  static std::string_view kind_name(Kind kind);

  friend bool operator==(const RenderError&, const RenderError&) = default;

 private:
  RenderError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

template <typename T>
using RenderResult = std::expected<T, RenderError>;

// JsonError carrying the JSON reader's description of `error` (message and position).
RenderError render_error_from_json(const json::Error& error);

// `text` read as one JSON value (json::parse), or JsonError (render_error_from_json) when it is
// not JSON: for the JSON texts a conversation carries (tool parameters, argument values).
RenderResult<json::Value> parse_json_for_render(std::string_view text);

// The text of a parse error that a renderer met while pre-feeding its prompt to a parser:
// "ParseError: " followed by the parse error's message.
RenderError render_error_from_parse_error_text(std::string_view parse_error_message);

}  // namespace ossel
