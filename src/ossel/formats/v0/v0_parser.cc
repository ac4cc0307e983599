// V0Parser: one special-name lookup per token, then a step of the Idle / Header / ContentBlock
// state machine (see the header for the grammar and what is buffered).
#include "ossel/formats/v0/v0_parser.h"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "ossel/base/panic.h"
#include "ossel/formats/v0/v0_format.h"
#include "ossel/formats/v0/v0_tool_json.h"

namespace ossel {
namespace {

// A message the parser completes: `author`, the empty channel text, channel Main, no metadata.
Message parsed_message(Author author, Content content) {
  Message message = model_message(std::move(content));
  message.author = std::move(author);
  return message;
}

AuthorKind header_author(std::string_view name) {
  if (name == v0::kSystemHeader) return AuthorKind::kSystem;
  if (name == v0::kModelHeader) return AuthorKind::kModel;
  if (name == v0::kToolHeader) return AuthorKind::kTool;
  return AuthorKind::kUser;  // message_user and any other header name
}

// The content of a closed block of `kind`.
ParseResult<Content> build_v0_content(std::string_view kind, std::string text) {
  if (kind == v0::kKindText) return Content(Text{std::move(text)});
  if (kind == v0::kKindThinking) return Content(Thinking{std::move(text)});
  if (kind == v0::kKindToolError) return Content(ToolError{std::move(text)});
  if (kind == v0::kKindInvokeToolText) {
    InvokeTool call;
    call.text = std::move(text);
    return Content(std::move(call));
  }
  if (kind == v0::kKindInvokeToolJson) {
    auto call = v0::parse_invoke_tool_json(text);
    if (!call) return std::unexpected(std::move(call.error()));
    return Content(std::move(*call));
  }
  return std::unexpected(
      ParseError::content(ContentParseError::UnknownContentType{std::string(kind)}));
}

// An ordinary id between messages is dropped, but one the tokenizer cannot decode (an id outside
// the vocabulary) is a sampling fault, reported as the payload decoder reports it.
ParseResult<void> check_decodable(const ChatTokenizer& tokenizer, Rank token) {
  auto bytes = tokenizer.decode_bytes(std::span<const Rank>(&token, 1));
  if (bytes || bytes.error().kind() == TokenizerError::Kind::kDecodeBytesUnsupported) return {};
  return std::unexpected(
      ParseError::utf8_content(
          fmt::format("failed to decode streamed token bytes: {}", bytes.error().to_string()))
          .with_sampled_tokens({token}));
}

}  // namespace

void V0Parser::reset() {
  state_ = State::kIdle;
  author_ = Author{};
  name_tokens_.clear();
  kind_.clear();
  text_.clear();
  tokens_.clear();
  decoder_.reset();
}

ParseResult<void> V0Parser::feed(Rank token, std::vector<Update>& out) {
  const std::optional<std::string> special = tokenizer_->decode_special(token);
  switch (state_) {
    case State::kIdle:
      if (special.has_value()) {
        read_idle_special(*special, out);
        return {};
      }
      return check_decodable(*tokenizer_, token);  // ordinary tokens between messages are dropped
    case State::kHeader:
      if (!special.has_value()) {
        name_tokens_.push_back(token);
        return {};
      }
      return end_header(*special, out);
    case State::kContentBlock:
      if (special == v0::kEndMessage) return close_block(out);
      return read_payload(token, out);
  }
  return {};
}

void V0Parser::read_idle_special(std::string_view name, std::vector<Update>& out) {
  if (name == v0::kModelEndSampling) {
    out.emplace_back(model_message(ModelEndSampling{}));
  } else if (name.starts_with(v0::kHeaderPrefix)) {
    state_ = State::kHeader;
    author_ = Author{header_author(name), std::nullopt};
    name_tokens_.clear();
  } else if (name.starts_with(v0::kContentPrefix)) {
    open_block(name.substr(v0::kContentPrefix.size()), Author{AuthorKind::kModel, std::nullopt},
               out);
  }
  // end_message, audio_end and every other special between messages are ignored.
}

ParseResult<void> V0Parser::end_header(std::string_view name, std::vector<Update>& out) {
  Author author{author_.kind, std::nullopt};
  if (!name_tokens_.empty()) {
    auto decoded = decode_content_utf8(*tokenizer_, name_tokens_);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    author.name = std::move(*decoded);
  }
  name_tokens_.clear();
  open_block(name.starts_with(v0::kContentPrefix) ? name.substr(v0::kContentPrefix.size()) : name,
             std::move(author), out);
  return {};
}

void V0Parser::open_block(std::string_view kind, Author author, std::vector<Update>& out) {
  state_ = State::kContentBlock;
  kind_.assign(kind);
  text_.clear();
  tokens_.clear();
  author_ = std::move(author);
  out.emplace_back(StreamingMessageHeader{author_, std::nullopt});
}

ParseResult<void> V0Parser::read_payload(Rank token, std::vector<Update>& out) {
  tokens_.push_back(token);
  auto pushed = decoder_.push_token(*tokenizer_, token);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  if (!pushed->has_value() || (*pushed)->empty()) return {};
  std::string& chunk = **pushed;
  text_ += chunk;
  if (kind_ == v0::kKindText) {
    out.emplace_back(StreamingContent{0, Text{std::move(chunk)}});
  } else if (kind_ == v0::kKindThinking) {
    out.emplace_back(StreamingContent{0, Thinking{std::move(chunk)}});
  }
  return {};
}

ParseResult<void> V0Parser::close_block(std::vector<Update>& out) {
  if (!decoder_.is_clean()) {
    const std::vector<Rank>& held = decoder_.held_tokens();
    return std::unexpected(
        ParseError::structure(StructureParseError::InternalState{fmt::format(
                                  "Incomplete UTF-8 sequence at end of message: {} tokens remaining",
                                  held.size())})
            .with_sampled_tokens(held));
  }
  state_ = State::kIdle;
  auto content = build_v0_content(kind_, std::move(text_));
  text_.clear();
  if (!content) return std::unexpected(std::move(content.error()).with_sampled_tokens(std::move(tokens_)));
  tokens_.clear();
  out.emplace_back(parsed_message(std::move(author_), std::move(*content)));
  author_ = Author{};
  return {};
}

ParseResult<void> V0Parser::finish(std::vector<Update>& out) {
  if (state_ != State::kContentBlock) return {};  // a Header stays open: is_complete says no
  const bool is_anonymous_model = author_.kind == AuthorKind::kModel && !author_.name.has_value();
  const bool streams = kind_ == v0::kKindText || kind_ == v0::kKindThinking;
  if (!is_anonymous_model || !streams || text_.empty()) {
    return std::unexpected(ParseError::unterminated_content());
  }
  // The unfinished text or thinking is completed with what was decoded; bytes still held by
  // the decoder are not added and keep the parse incomplete.
  Content content = kind_ == v0::kKindText ? Content(Text{std::move(text_)})
                                           : Content(Thinking{std::move(text_)});
  text_.clear();
  auto checked = complete_unfinished_message(parsed_message(std::move(author_), std::move(content)));
  if (!checked) panic("OSSELv0 parser constructed an invalid unfinished message");
  const auto& unterminated =
      std::get<ContentParseError::UnterminatedContent>(checked->content_error()->value);
  out.emplace_back(*unterminated.partial_message);
  state_ = State::kIdle;
  author_ = Author{};
  tokens_.clear();
  return {};
}

}  // namespace ossel
