// Texts of RenderError.
#include "ossel/chat/render_error.h"

#include <fmt/format.h>

namespace ossel {

// Maps each Kind to its enumerator's spelling without the leading k, e.g. kJsonError gives
// "JsonError"; the switch names all six kinds.
std::string_view RenderError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::kUnsupportedContentType:
      return "UnsupportedContentType";
    case Kind::kUnsupportedMediaType:
      return "UnsupportedMediaType";
    case Kind::kEncodingError:
      return "EncodingError";
    case Kind::kJsonError:
      return "JsonError";
    case Kind::kMediaError:
      return "MediaError";
    case Kind::kOther:
      return "Other";
  }
  // Reached only for a Kind value outside the six enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string RenderError::to_string() const {
  // Each kind puts a fixed prefix before payload_, e.g. kEncodingError with payload "bad byte"
  // gives "Tokenizer encoding failed: bad byte"; kOther adds nothing.
  switch (kind_) {
    case Kind::kUnsupportedContentType:
      return fmt::format("Unsupported content type: {}", payload_);
    case Kind::kUnsupportedMediaType:
      return fmt::format(
          "Unsupported media type: {}. Configure a MediaHandler to handle this type.", payload_);
    case Kind::kEncodingError:
      return fmt::format("Tokenizer encoding failed: {}", payload_);
    case Kind::kJsonError:
      return fmt::format("JSON serialization failed: {}", payload_);
    case Kind::kMediaError:
      return fmt::format("Media handler error: {}", payload_);
    case Kind::kOther:
      return payload_;
  }
  // As with kOther, a Kind outside the enumerators shows the payload alone.
  return payload_;
}

RenderError render_error_from_json(const json::Error& error) {
  return RenderError::json_error(error.text());
}

RenderResult<json::Value> parse_json_for_render(std::string_view text) {
  std::expected<json::Value, json::Error> value = json::parse(text);
  // A parse failure becomes kJsonError, so users read "JSON serialization failed: " before the
  // reader's text.
  if (!value) return std::unexpected(render_error_from_json(value.error()));
  return std::move(*value);
}

RenderError render_error_from_parse_error_text(std::string_view parse_error_message) {
  return RenderError::other(fmt::format("ParseError: {}", parse_error_message));
}

}  // namespace ossel
