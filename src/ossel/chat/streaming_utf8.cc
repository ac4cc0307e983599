// StreamingUtf8Decoder. The raw bytes of the held tokens tell where characters end; the text
// handed out is the tokenizer's own decode of the same tokens.
#include "ossel/chat/streaming_utf8.h"

#include <fmt/format.h>

#include "ossel/base/panic.h"
#include "ossel/base/utf8.h"

namespace ossel {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

ParseResult<std::optional<std::string>> StreamingUtf8Decoder::push_token(
    const ChatTokenizer& tokenizer, Rank token) {
  if (state_ == State::kFailed) return std::unexpected(failed_error());
  tokens_.push_back(token);
  state_ = State::kClean;  // until the held list is judged below

  auto bytes = tokenizer.decode_bytes(tokens_);
  if (bytes) {
    if (auto valid = utf8::validate(*bytes); !valid) {
      const bool cut_at_end = !valid.error().error_len.has_value();
      if (cut_at_end && tokens_.size() < kMaxHeldTokens) {
        state_ = State::kPending;
        return std::nullopt;
      }
      return std::unexpected(
          fail_with_held(fmt::format("invalid streamed UTF-8: {}", valid.error().to_string())));
    }
  } else if (bytes.error().kind() != TokenizerError::Kind::kDecodeBytesUnsupported) {
    return std::unexpected(fail_with_held(
        fmt::format("failed to decode streamed token bytes: {}", bytes.error().to_string())));
  }

  auto text = tokenizer.decode(tokens_);
  if (!text) {
    return std::unexpected(fail_with_held(
        fmt::format("failed to decode streamed token text: {}", text.error().to_string())));
  }
  if (!bytes) {
    // No raw bytes: a trailing U+FFFD may be a character that the next tokens complete; one
    // anywhere else is a real decoding fault.
    if (text->ends_with(kReplacementUtf8) && tokens_.size() < kMaxHeldTokens) {
      state_ = State::kPending;
      return std::nullopt;
    }
    if (text->find(kReplacementUtf8) != std::string::npos) {
      return std::unexpected(
          fail_with_held("invalid streamed UTF-8 from tokenizer without raw-byte decoding"));
    }
  }
  tokens_.clear();
  return std::optional<std::string>(std::move(*text));
}

ParseResult<void> StreamingUtf8Decoder::finish() {
  switch (state_) {
    case State::kClean:
      return {};
    case State::kPending:
      return std::unexpected(fail_with_held("incomplete UTF-8 sequence at message boundary"));
    case State::kFailed:
      return std::unexpected(failed_error());
  }
  panic("StreamingUtf8Decoder: bad state");
}

void StreamingUtf8Decoder::reset() {
  state_ = State::kClean;
  tokens_.clear();
  message_.clear();
}

ParseError StreamingUtf8Decoder::failed_error() const {
  if (state_ != State::kFailed) {
    panic("internal error: entered unreachable code: failed_error requires a failed decoder");
  }
  return ParseError::utf8_content(message_).with_sampled_tokens(tokens_);
}

ParseError StreamingUtf8Decoder::fail(std::string message, std::vector<Rank> tokens) {
  state_ = State::kFailed;
  message_ = std::move(message);
  tokens_ = std::move(tokens);
  return failed_error();
}

ParseError StreamingUtf8Decoder::fail_with_held(std::string message) {
  state_ = State::kFailed;
  message_ = std::move(message);
  return failed_error();
}

}  // namespace ossel
