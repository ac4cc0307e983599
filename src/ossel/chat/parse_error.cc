// Texts of parse errors, and the small routines the format parsers share to build them.
#include "ossel/chat/parse_error.h"

#include <fmt/format.h>

namespace ossel {
namespace {

// Merges the lambdas into one callable, so each std::visit below picks the lambda whose parameter
// matches the active alternative. An alternative with no matching lambda makes the visit fail to
// compile, which keeps these visitors in step with the variants.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// Builds only the detail part; the kind name and the "Error:"/"Detail:" framing are added by
// ParseError::message.
std::string StructureParseError::detail() const {
  return std::visit(
      Overloaded{
          [](const MissingMessageHeader& e) {
            return fmt::format("expected message header, got {}", e.got_debug);
          },
          [](const UnterminatedStructure&) {
            return std::string("stream ended before the message structure was complete");
          },
          [](const InternalState& e) { return e.detail; },
          [](const InvalidTokenInDuplexFrame& e) {
            return fmt::format("invalid token {} in duplex frame (entered via {})", e.got_debug,
                               e.entered_via);
          },
          [](const DuplexFrameTooLong& e) {
            // The frame's entered_via is not part of this text; only the two counts appear, e.g.
            // "4097 tokens exceeds max 4096".
            return fmt::format("{} tokens exceeds max {}", e.accumulated_tokens, e.max_allowed);
          },
      },
      value);
}

std::string ContentParseError::detail() const {
  return std::visit(
      Overloaded{
          [](const UnterminatedContent&) {
            return std::string("stream ended before the message content was complete");
          },
          [](const JsonSyntax& e) { return e.detail; },
          [](const JsonIncomplete& e) { return e.detail; },
          [](const ToolSchemaMissingField& e) { return fmt::format("missing field: {}", e.field); },
          [](const ToolSchemaWrongType& e) {
            return fmt::format("{} should be {}", e.field, e.expected);
          },
          [](const ToolSchemaInvalidValue& e) {
            return fmt::format("invalid {}: {}", e.field, e.detail);
          },
          [](const Utf8Content& e) { return e.detail; },
          [](const InvalidXml& e) { return e.detail; },
          [](const UnknownContentType& e) {
            return fmt::format("unknown content type: {}", e.tag);
          },
          [](const UnknownSelfClosingTag& e) {
            return fmt::format("unknown self-closing tag: {}", e.tag);
          },
      },
      value);
}

ContentParseError ContentParseError::from_invoke_tool_error(const InvokeToolViolation& violation) {
  // Each named rule maps to a ToolSchemaInvalidValue; for a duplicate argument the field is built
  // from its name, so argument "x" gives field "args.x".
  switch (violation.rule) {
    case InvokeToolViolation::Rule::kTextWithStructure:
      return {ToolSchemaInvalidValue{"representation",
                                     "raw text cannot coexist with structured name or args"}};
    case InvokeToolViolation::Rule::kEmptyName:
      return {ToolSchemaInvalidValue{"name", "structured tool name must not be empty"}};
    case InvokeToolViolation::Rule::kDuplicateArgument:
      return {ToolSchemaInvalidValue{fmt::format("args.{}", violation.argument_name),
                                     "duplicate argument name"}};
  }
  // The switch has no default, so this line is reached only when rule holds a value none of the
  // cases name.
  return {ToolSchemaInvalidValue{"representation", "unknown tool-call rule"}};
}

std::string ParseError::message() const {
  // The trailer is appended only when sampled tokens exist, and the tokens themselves are never
  // formatted into the string; callers read them from sampled_tokens.
  const auto with_detail = [this](std::string_view kind_name, const std::string& detail) {
    if (sampled_tokens_.empty()) return fmt::format("Error: {}\nDetail: {}", kind_name, detail);
    return fmt::format("Error: {}\nDetail: {}\n\nModel output that failed to parse:\n", kind_name,
                       detail);
  };
  return std::visit(
      Overloaded{
          [&](const StructureParseError& e) { return with_detail(e.kind_name(), e.detail()); },
          [&](const ContentParseError& e) { return with_detail(e.kind_name(), e.detail()); },
          [](const EmptyResponseParseError&) { return std::string(kEmptyResponseText); },
          [](const OtherParseError& e) { return e.text; },
      },
      kind_);
}

std::string_view ParseError::python_class_name() const {
  // Structure and Content answer from their own tables, indexed by the active nested alternative;
  // the two kinds without sub-kinds return fixed constants.
  return std::visit(Overloaded{
                        [](const StructureParseError& e) { return e.python_class_name(); },
                        [](const ContentParseError& e) { return e.python_class_name(); },
                        [](const EmptyResponseParseError&) { return kEmptyResponsePythonClass; },
                        [](const OtherParseError&) { return kOtherPythonClass; },
                    },
                    kind_);
}

RenderError render_error_from_parse_error(const ParseError& error) {
  // Only the message text passes on, so the sampled tokens are not carried into the render error.
  return render_error_from_parse_error_text(error.message());
}

ParseResult<std::string> decode_content_utf8(const ChatTokenizer& tokenizer,
                                             std::span<const Rank> tokens) {
  // Strict decode rejects token runs whose bytes are not valid UTF-8; on failure the span is
  // copied into an owned vector so the error holds its own tokens.
  auto text = tokenizer.decode_strict(tokens);
  if (!text) {
    return std::unexpected(
        ParseError::utf8_content(
            fmt::format("Could not decode content as UTF-8: {}", text.error().to_string()))
            .with_sampled_tokens(std::vector<Rank>(tokens.begin(), tokens.end())));
  }
  return std::move(*text);
}

std::expected<ParseError, std::string_view> complete_unfinished_message(Message message) {
  // The checks run in order (author, content kind, emptiness), and the first that fails decides
  // which fixed reason is returned.
  if (message.author.kind != AuthorKind::kModel || message.author.name.has_value()) {
    return std::unexpected("unfinished message requires an anonymous model author");
  }
  // Points into the message's own content; it is only read before the message is moved at the end.
  const std::string* text = nullptr;
  if (const auto* visible = message.content->get_if<Text>()) {
    text = &visible->text;
  } else if (const auto* thinking = message.content->get_if<Thinking>()) {
    text = &thinking->text;
  } else {
    return std::unexpected("unfinished message must have Text or Thinking content");
  }
  if (text->empty()) return std::unexpected("unfinished message content must not be empty");
  // Returns the error as the expected value, not as its unexpected side: success here means a
  // well-formed unfinished message was packaged.
  return ParseError::content(ContentParseError::UnterminatedContent{std::move(message)});
}

}  // namespace ossel
