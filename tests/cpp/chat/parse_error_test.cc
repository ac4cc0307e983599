// Parse errors: the message text and Python class of every kind, tool-call rule violations as
// content errors, unfinished messages and strict content decoding.
#include "ossel/chat/parse_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_tokenizer.h"

namespace ossel {
namespace {

using testing::FakeTokenizer;

// One error with its expected Python class name and its message text before any sampled tokens are
// attached.
struct KindCase {
  ParseError error;
  const char* python_class;
  const char* message;  // without sampled tokens
};

// Structure and content kinds print "Error: <kind>" and "Detail: <text>" on two lines, while
// empty_response and other print plain text only.
TEST(ParseError, MessageAndPythonClassOfEveryKind) {
  using S = StructureParseError;
  using C = ContentParseError;
  const std::vector<KindCase> cases = {
      {ParseError::structure(S::MissingMessageHeader{7, "<|x|>"}), "MissingMessageHeaderError",
       "Error: missing_message_header\nDetail: expected message header, got <|x|>"},
      {ParseError::structure(S::UnterminatedStructure{}), "UnterminatedStructureError",
       "Error: unterminated_structure\nDetail: stream ended before the message structure was "
       "complete"},
      {ParseError::structure(S::InternalState{"bad state"}), "InternalStateError",
       "Error: internal_state_error\nDetail: bad state"},
      {ParseError::structure(S::InvalidTokenInDuplexFrame{"audio", 5, "tok5"}),
       "InvalidTokenInDuplexFrameError",
       "Error: invalid_token_in_duplex_frame\nDetail: invalid token tok5 in duplex frame "
       "(entered via audio)"},
      {ParseError::structure(S::DuplexFrameTooLong{"audio", 12, 10}), "DuplexFrameTooLongError",
       "Error: duplex_frame_too_long\nDetail: 12 tokens exceeds max 10"},
      {ParseError::unterminated_content(), "UnterminatedContentError",
       "Error: unterminated_content\nDetail: stream ended before the message content was "
       "complete"},
      {ParseError::content(C::JsonSyntax{"expected value"}), "JsonSyntaxError",
       "Error: json_syntax\nDetail: expected value"},
      {ParseError::content(C::JsonIncomplete{"EOF"}), "JsonIncompleteError",
       "Error: json_incomplete\nDetail: EOF"},
      {ParseError::content(C::ToolSchemaMissingField{"name"}), "ToolSchemaMissingFieldError",
       "Error: tool_schema_missing_field\nDetail: missing field: name"},
      {ParseError::content(C::ToolSchemaWrongType{"args", "object"}), "ToolSchemaWrongTypeError",
       "Error: tool_schema_wrong_type\nDetail: args should be object"},
      {ParseError::content(C::ToolSchemaInvalidValue{"name", "empty"}),
       "ToolSchemaInvalidValueError",
       "Error: tool_schema_invalid_value\nDetail: invalid name: empty"},
      {ParseError::utf8_content("bad bytes"), "Utf8ContentError",
       "Error: utf8_content\nDetail: bad bytes"},
      {ParseError::content(C::InvalidXml{"unclosed"}), "InvalidXmlError",
       "Error: invalid_xml\nDetail: unclosed"},
      {ParseError::content(C::UnknownContentType{"video"}), "UnknownContentTypeError",
       "Error: unknown_content_type\nDetail: unknown content type: video"},
      {ParseError::content(C::UnknownSelfClosingTag{"br"}), "UnknownSelfClosingTagError",
       "Error: unknown_self_closing_tag\nDetail: unknown self-closing tag: br"},
      {ParseError::empty_response(), "EmptyResponseError",
       "Sampling completed without message content"},
      {ParseError::other("anything at all"), "OtherParseError", "anything at all"},
  };
  // SCOPED_TRACE tags each failure with the expected message, so a failing row can be told from
  // the others.
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.python_class_name(), c.python_class);
    EXPECT_EQ(c.error.message(), c.message);
    // A newly made error carries no sampled tokens, so its message has no failed-output section
    // yet.
    EXPECT_TRUE(c.error.sampled_tokens().empty());

    // Structure and content errors announce the failed output when they carry tokens; the
    // other two kinds keep their text.
    const ParseError with_tokens = ParseError(c.error).with_sampled_tokens({1, 2});
    // The copy keeps c.error free of tokens for the next row; the new token list is read back as
    // given.
    EXPECT_EQ(with_tokens.sampled_tokens(), (std::vector<Rank>{1, 2}));
    // Only errors that answer structure_error() or content_error() gain the "Model output that
    // failed to parse:" section once tokens are attached; for the other kinds the message stays
    // the same.
    const bool is_detailed = c.error.structure_error() || c.error.content_error();
    EXPECT_EQ(with_tokens.message(),
              is_detailed ? std::string(c.message) + "\n\nModel output that failed to parse:\n"
                          : std::string(c.message));
  }
}

// Calling with_sampled_tokens again on the same object replaces the list ({1, 2, 3} then {9} gives
// {9}) rather than appending. The render error of an "other" error is "ParseError: " plus its
// text, with no token section.
TEST(ParseError, WithSampledTokensReplacesTheList) {
  ParseError error = ParseError::other("x").with_sampled_tokens({1, 2, 3});
  error.with_sampled_tokens({9});
  EXPECT_EQ(error.sampled_tokens(), std::vector<Rank>{9});
  EXPECT_EQ(render_error_from_parse_error(error).to_string(), "ParseError: x");
}

// Every violation that check_invoke_tool rejects turns into a tool_schema_invalid_value content
// error whose detail names the rule.
TEST(ParseError, ToolCallViolationsAsContentErrors) {
  struct Case {
    InvokeTool call;
    const char* detail;
  };
  // Builds an InvokeTool one field at a time, so each case sets name, args and raw text
  // independently.
  const auto call = [](std::string name, std::vector<ToolArg> args,
                       std::optional<std::string> text) {
    InvokeTool c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.text = std::move(text);
    return c;
  };
  const std::vector<Case> cases = {
      {call("f", {}, "raw"),
       "invalid representation: raw text cannot coexist with structured name or args"},
      {call("", {{"a", "1"}}, ""),
       "invalid representation: raw text cannot coexist with structured name or args"},
      {call("", {}, std::nullopt), "invalid name: structured tool name must not be empty"},
      {call("f", {{"x", "1"}, {"y", "2"}, {"x", "3"}}, std::nullopt),
       "invalid args.x: duplicate argument name"},
  };
  // Raw text counts as present even when it is the empty string, which is why the second case is a
  // coexistence error. The duplicate "x" is reported even though "y" sits between the two copies.
  for (const Case& c : cases) {
    auto checked = check_invoke_tool(c.call);
    ASSERT_FALSE(checked.has_value()) << c.detail;
    const ContentParseError error = ContentParseError::from_invoke_tool_error(checked.error());
    EXPECT_EQ(error.kind_name(), "tool_schema_invalid_value");
    EXPECT_EQ(error.detail(), c.detail);
  }
}

// Only an anonymous model message with non-empty Text or Thinking is packaged, as an
// UnterminatedContent content error that holds the message and has no tokens. Any other message
// gets back its reason string.
TEST(ParseError, CompleteUnfinishedMessage) {
  // Makes an anonymous model message with the given content and all other fields left at their
  // defaults.
  const auto model = [](SharedContent content) {
    Message m;
    m.author.kind = AuthorKind::kModel;
    m.content = std::move(content);
    return m;
  };
  // Each of these variants differs from a valid message in one field only, so each rule is tested
  // on its own.
  Message named = model(Text{"hi"});
  named.author.name = "bot";
  Message user = model(Text{"hi"});
  user.author.kind = AuthorKind::kUser;

  struct Case {
    Message message;
    const char* reason;  // empty: packaged
  };
  const std::vector<Case> cases = {
      {model(Text{"partial"}), ""},
      {model(Thinking{"thoughts"}), ""},
      {named, "unfinished message requires an anonymous model author"},
      {user, "unfinished message requires an anonymous model author"},
      {model(ToolError{"e"}), "unfinished message must have Text or Thinking content"},
      {model(ModelEndSampling{}), "unfinished message must have Text or Thinking content"},
      {model(Text{""}), "unfinished message content must not be empty"},
      {model(Thinking{""}), "unfinished message content must not be empty"},
  };
  for (const Case& c : cases) {
    auto packaged = complete_unfinished_message(c.message);
    // An empty reason marks a row that should be packaged, and the test takes the success branch.
    if (std::string_view(c.reason).empty()) {
      ASSERT_TRUE(packaged.has_value());
      const auto* content = packaged->content_error();
      ASSERT_NE(content, nullptr);
      const auto* unterminated =
          std::get_if<ContentParseError::UnterminatedContent>(&content->value);
      ASSERT_NE(unterminated, nullptr);
      EXPECT_EQ(unterminated->partial_message, c.message);
      EXPECT_TRUE(packaged->sampled_tokens().empty());
    } else {
      ASSERT_FALSE(packaged.has_value());
      EXPECT_EQ(packaged.error(), c.reason);
    }
  }
}

// Strict decoding of byte ids: 0xC3 0xA9 is the UTF-8 encoding of "é", and kAb adds "ab", giving
// "éab".
TEST(ParseError, DecodeContentUtf8) {
  const FakeTokenizer tokenizer;
  auto text = decode_content_utf8(tokenizer, std::vector<Rank>{0xC3, 0xA9, FakeTokenizer::kAb});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "éab");

  // 'x' is followed by a lead byte 0xC3 with no continuation byte, so strict decoding fails as
  // invalid UTF-8, and the error carries the input ids as its sampled tokens.
  const std::vector<Rank> cut = {'x', 0xC3};
  auto invalid = decode_content_utf8(tokenizer, cut);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().content_error()->detail(),
            "Could not decode content as UTF-8: Invalid UTF-8");
  EXPECT_EQ(invalid.error().sampled_tokens(), cut);

  // 5000 is not a byte id, not kAb and not kNoBytes, so the fake tokenizer fails before any UTF-8
  // check. Its message appears after "Decoding failed: ".
  auto unknown = decode_content_utf8(tokenizer, std::vector<Rank>{5000});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().content_error()->detail(),
            "Could not decode content as UTF-8: Decoding failed: Invalid token for decoding: 5000");
}

}  // namespace
}  // namespace ossel
