// ParseError: the one error type of response parsing (format parsers, the completion parser and
// the streaming UTF-8 decoder), with its kinds, their names, the Python exception class of each
// kind, the detail texts and the message text users see.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/tool.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// A fault in the structure of the sampled message sequence. Alternatives in their fixed order.
struct StructureParseError {
  // "expected message header, got {got_debug}"
  struct MissingMessageHeader {
    Rank got_token = 0;
    std::string got_debug;
    friend bool operator==(const MissingMessageHeader&, const MissingMessageHeader&) = default;
  };
  // "stream ended before the message structure was complete"
  struct UnterminatedStructure {
    friend bool operator==(const UnterminatedStructure&, const UnterminatedStructure&) = default;
  };
  // The detail itself.
  struct InternalState {
    std::string detail;
    friend bool operator==(const InternalState&, const InternalState&) = default;
  };
  // "invalid token {got_debug} in duplex frame (entered via {entered_via})"
  struct InvalidTokenInDuplexFrame {
    std::string entered_via;
    Rank got_token = 0;
    std::string got_debug;
    friend bool operator==(const InvalidTokenInDuplexFrame&,
                           const InvalidTokenInDuplexFrame&) = default;
  };
  // "{accumulated_tokens} tokens exceeds max {max_allowed}"
  struct DuplexFrameTooLong {
    std::string entered_via;
    std::size_t accumulated_tokens = 0;
    std::size_t max_allowed = 0;
    friend bool operator==(const DuplexFrameTooLong&, const DuplexFrameTooLong&) = default;
  };

  using Variant = std::variant<MissingMessageHeader, UnterminatedStructure, InternalState,
                               InvalidTokenInDuplexFrame, DuplexFrameTooLong>;
  // Per alternative, in order: the kind name (used in messages and metric names) and the
  // Python exception class.
  static constexpr std::array<std::string_view, 5> kKindNames = {
      "missing_message_header", "unterminated_structure", "internal_state_error",
      "invalid_token_in_duplex_frame", "duplex_frame_too_long"};
  static constexpr std::array<std::string_view, 5> kPythonClassNames = {
      "MissingMessageHeaderError", "UnterminatedStructureError", "InternalStateError",
      "InvalidTokenInDuplexFrameError", "DuplexFrameTooLongError"};

  Variant value;

  std::string_view kind_name() const { return kKindNames[value.index()]; }
  std::string_view python_class_name() const { return kPythonClassNames[value.index()]; }
  std::string detail() const;

  friend bool operator==(const StructureParseError&, const StructureParseError&) = default;
};

// A fault in the content of a sampled message. Alternatives in their fixed order.
struct ContentParseError {
  // "stream ended before the message content was complete"; may carry the partial message.
  struct UnterminatedContent {
    std::optional<Message> partial_message;
    friend bool operator==(const UnterminatedContent&, const UnterminatedContent&) = default;
  };
  struct JsonSyntax {  // the detail itself
    std::string detail;
    friend bool operator==(const JsonSyntax&, const JsonSyntax&) = default;
  };
  struct JsonIncomplete {  // the detail itself
    std::string detail;
    friend bool operator==(const JsonIncomplete&, const JsonIncomplete&) = default;
  };
  struct ToolSchemaMissingField {  // "missing field: {field}"
    std::string field;
    friend bool operator==(const ToolSchemaMissingField&, const ToolSchemaMissingField&) = default;
  };
  struct ToolSchemaWrongType {  // "{field} should be {expected}"
    std::string field;
    std::string expected;
    friend bool operator==(const ToolSchemaWrongType&, const ToolSchemaWrongType&) = default;
  };
  struct ToolSchemaInvalidValue {  // "invalid {field}: {detail}"
    std::string field;
    std::string detail;
    friend bool operator==(const ToolSchemaInvalidValue&, const ToolSchemaInvalidValue&) = default;
  };
  struct Utf8Content {  // the detail itself
    std::string detail;
    friend bool operator==(const Utf8Content&, const Utf8Content&) = default;
  };
  struct InvalidXml {  // the detail itself
    std::string detail;
    friend bool operator==(const InvalidXml&, const InvalidXml&) = default;
  };
  struct UnknownContentType {  // "unknown content type: {tag}"
    std::string tag;
    friend bool operator==(const UnknownContentType&, const UnknownContentType&) = default;
  };
  struct UnknownSelfClosingTag {  // "unknown self-closing tag: {tag}"
    std::string tag;
    friend bool operator==(const UnknownSelfClosingTag&, const UnknownSelfClosingTag&) = default;
  };

  using Variant = std::variant<UnterminatedContent, JsonSyntax, JsonIncomplete,
                               ToolSchemaMissingField, ToolSchemaWrongType, ToolSchemaInvalidValue,
                               Utf8Content, InvalidXml, UnknownContentType, UnknownSelfClosingTag>;
  static constexpr std::array<std::string_view, 10> kKindNames = {
      "unterminated_content",   "json_syntax",
      "json_incomplete",        "tool_schema_missing_field",
      "tool_schema_wrong_type", "tool_schema_invalid_value",
      "utf8_content",           "invalid_xml",
      "unknown_content_type",   "unknown_self_closing_tag"};
  static constexpr std::array<std::string_view, 10> kPythonClassNames = {
      "UnterminatedContentError", "JsonSyntaxError",
      "JsonIncompleteError",      "ToolSchemaMissingFieldError",
      "ToolSchemaWrongTypeError", "ToolSchemaInvalidValueError",
      "Utf8ContentError",         "InvalidXmlError",
      "UnknownContentTypeError",  "UnknownSelfClosingTagError"};

  Variant value;

  std::string_view kind_name() const { return kKindNames[value.index()]; }
  std::string_view python_class_name() const { return kPythonClassNames[value.index()]; }
  std::string detail() const;

  // The content error of a broken tool-call rule (ToolSchemaInvalidValue):
  //   raw text with structure: field "representation",
  //     detail "raw text cannot coexist with structured name or args";
  //   empty name: field "name", detail "structured tool name must not be empty";
  //   repeated argument: field "args.{name}", detail "duplicate argument name".
  static ContentParseError from_invoke_tool_error(const InvokeToolViolation& violation);

  friend bool operator==(const ContentParseError&, const ContentParseError&) = default;
};

// "Sampling completed without message content".
struct EmptyResponseParseError {
  friend bool operator==(const EmptyResponseParseError&, const EmptyResponseParseError&) = default;
};

// Any other failure; the text is the whole message.
struct OtherParseError {
  std::string text;
  friend bool operator==(const OtherParseError&, const OtherParseError&) = default;
};

// The kinds of parse errors, in their fixed order: Structure, Content, EmptyResponse, Other.
using ParseErrorKind =
    std::variant<StructureParseError, ContentParseError, EmptyResponseParseError, OtherParseError>;

// A parse error and the sampled tokens it is about. Plain value; copies are independent.
class ParseError {
 public:
  // Python exception classes of the two kinds without sub-kinds.
  static constexpr std::string_view kEmptyResponsePythonClass = "EmptyResponseError";
  static constexpr std::string_view kOtherPythonClass = "OtherParseError";
  static constexpr std::string_view kEmptyResponseText =
      "Sampling completed without message content";

  // An error of `kind` without sampled tokens.
  explicit ParseError(ParseErrorKind kind) : kind_(std::move(kind)) {}

  static ParseError structure(StructureParseError::Variant error) {
    return ParseError(StructureParseError{std::move(error)});
  }
  static ParseError content(ContentParseError::Variant error) {
    return ParseError(ContentParseError{std::move(error)});
  }
  static ParseError empty_response() { return ParseError(EmptyResponseParseError{}); }
  static ParseError other(std::string text) { return ParseError(OtherParseError{std::move(text)}); }
  // Content/UnterminatedContent without a partial message: what parsers return from finish
  // when the stream stopped inside content.
  static ParseError unterminated_content() {
    return content(ContentParseError::UnterminatedContent{});
  }
  // Content/Utf8Content with `detail`.
  static ParseError utf8_content(std::string detail) {
    return content(ContentParseError::Utf8Content{std::move(detail)});
  }

  // Replaces the sampled tokens (the old list is dropped) and returns the error.
  ParseError with_sampled_tokens(std::vector<Rank> tokens) && {
    sampled_tokens_ = std::move(tokens);
    return std::move(*this);
  }
  ParseError& with_sampled_tokens(std::vector<Rank> tokens) & {
    sampled_tokens_ = std::move(tokens);
    return *this;
  }

  const ParseErrorKind& kind() const { return kind_; }
  const std::vector<Rank>& sampled_tokens() const { return sampled_tokens_; }
  // The structure or content error, or nullptr for the other kinds.
  const StructureParseError* structure_error() const {
    return std::get_if<StructureParseError>(&kind_);
  }
  const ContentParseError* content_error() const { return std::get_if<ContentParseError>(&kind_); }

  // The text users see:
  //   Structure and Content: "Error: {kind name}\nDetail: {detail}", followed, when sampled
  //     tokens are present, by "\n\nModel output that failed to parse:\n" (the tokens travel
  //     in sampled_tokens, not in the text);
  //   EmptyResponse: "Sampling completed without message content";
  //   Other: its text.
  std::string message() const;

  // The Python exception class of the error, e.g. "Utf8ContentError", "EmptyResponseError".
  std::string_view python_class_name() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  ParseErrorKind kind_;
  std::vector<Rank> sampled_tokens_;
};

template <typename T>
using ParseResult = std::expected<T, ParseError>;

// The render error of a parse error met while a renderer pre-fed its prompt to a parser:
// Other with "ParseError: " followed by the message.
RenderError render_error_from_parse_error(const ParseError& error);

// Decodes a whole content run with the tokenizer's strict decode. A tokenizer error becomes
// Content/Utf8Content "Could not decode content as UTF-8: {error text}" carrying a copy of
// `tokens`.
ParseResult<std::string> decode_content_utf8(const ChatTokenizer& tokenizer,
                                             std::span<const Rank> tokens);

// Packages a message that a parser still held open when the stream ended: the
// Content/UnterminatedContent error carrying the message, without tokens. The message must
// have a Model author without a name and non-empty Text or Thinking content; otherwise the
// result is the fixed reason, one of
//   "unfinished message requires an anonymous model author",
//   "unfinished message must have Text or Thinking content",
//   "unfinished message content must not be empty"
// (a parser that meets a reason built an impossible message).
std::expected<ParseError, std::string_view> complete_unfinished_message(Message message);

}  // namespace ossel
