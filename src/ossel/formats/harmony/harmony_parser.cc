// HarmonyParser: one test for a control token per fed token, then a step of the phase machine
// (see the header for the grammar, the events and what is buffered).
#include "ossel/formats/harmony/harmony_parser.h"

#include <fmt/format.h>

#include <utility>

#include "ossel/base/json.h"
#include "ossel/base/stable_json.h"
#include "ossel/base/unicode.h"
#include "ossel/base/utf8.h"
#include "ossel/chat/message.h"
#include "ossel/formats/harmony/harmony_format.h"

namespace ossel::harmony {
namespace {

// The words of `text` split at Unicode white space, in order; `visit` returns true to stop.
template <class Visit>
void for_each_word(std::string_view text, Visit visit) {
  // npos means the scan is not inside a word.
  std::size_t word_start = std::string_view::npos;
  // Offsets are byte offsets of decoded characters, so substr cuts at character boundaries even
  // around multi-byte white space.
  for (const utf8::CharAt c : utf8::chars(text)) {
    if (unicode::is_white_space(c.code_point)) {
      // A word ends at the first white-space character after it; a true from `visit` stops the
      // scan, so later words are never visited.
      if (word_start != std::string_view::npos &&
          visit(text.substr(word_start, c.offset - word_start))) {
        return;
      }
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = c.offset;
    }
  }
  // A final word with no white space after it is visited here; its return value is ignored because
  // nothing follows.
  if (word_start != std::string_view::npos) visit(text.substr(word_start));
}

// Empty when the text is empty or all white space; "  commentary json" gives "commentary".
std::string_view first_word(std::string_view text) {
  std::string_view found;
  for_each_word(text, [&](std::string_view word) {
    found = word;
    return true;
  });
  return found;
}

// The arguments of a tool call from its body: a JSON object, each member one argument whose
// value is the member's compact JSON.
ParseResult<InvokeTool> tool_call(std::string name, std::string_view body) {
  // An end-of-input error, as from a truncated body, becomes JsonIncomplete; every other parse
  // error becomes JsonSyntax.
  std::expected<json::Value, json::Error> value = json::parse(unicode::trim_white_space(body));
  if (!value) {
    std::string detail = "Harmony tool arguments: " + value.error().text();
    if (value.error().is_eof()) {
      return std::unexpected(ParseError::content(ContentParseError::JsonIncomplete{std::move(detail)}));
    }
    return std::unexpected(ParseError::content(ContentParseError::JsonSyntax{std::move(detail)}));
  }
  const json::Object* object = value->as_object();
  // An array or scalar body is rejected with a type error naming "arguments" and "object".
  if (object == nullptr) {
    return std::unexpected(
        ParseError::content(ContentParseError::ToolSchemaWrongType{"arguments", "object"}));
  }
  StructuredToolCall call{std::move(name), {}, {}, std::nullopt};
  call.args.reserve(object->size());
  for (const json::Member& member : *object) {
    // Arguments follow the object's member order, each value kept as JSON text, so a string
    // argument keeps its quotes.
    call.args.push_back(ToolArg{member.key, stable_json::to_string(member.value)});
  }
  return InvokeTool::structured(std::move(call));
}

}  // namespace

// Only the first word starting with the prefix counts: "commentary to=functions.get_weather json"
// gives "get_weather", while a bare "to=functions." word ends the search with no recipient.
std::optional<std::string> harmony_recipient(std::string_view text) {
  std::optional<std::string> recipient;
  for_each_word(text, [&](std::string_view word) {
    if (!word.starts_with(kFunctionRecipientPrefix)) return false;
    if (word.size() > kFunctionRecipientPrefix.size()) {
      recipient = std::string(word.substr(kFunctionRecipientPrefix.size()));
    }
    return true;
  });
  return recipient;
}

// Back to the state before any token: history, decoder and message buffers cleared, and at a
// boundary.
void HarmonyParser::reset() {
  sampled_tokens_.clear();
  decoder_.reset();
  clear_message();
  at_boundary_ = true;
}

// Per-message state only: sampled_tokens_ and the decoder are left alone; setting kHeader also
// leaves kEnded.
void HarmonyParser::clear_message() {
  phase_ = Phase::kHeader;
  header_tokens_.clear();
  channel_tokens_.clear();
  body_tokens_.clear();
  recipient_.reset();
  kind_ = BodyKind::kText;
}

// Each error carries every token sampled so far, the failing one included.
ParseError HarmonyParser::fail(ParseError error) const {
  return std::move(error).with_sampled_tokens(sampled_tokens_);
}

HarmonyParser::Control HarmonyParser::classify(Rank token) const {
  // One lookup: decode_special gives a name exactly for the special tokens.
  const std::optional<std::string> name = tokenizer_->decode_special(token);
  if (!name.has_value()) return Control::kNone;
  if (*name == kStart) return Control::kStart;
  if (*name == kChannel) return Control::kChannel;
  if (*name == kMessage) return Control::kMessage;
  if (*name == kEnd) return Control::kEnd;
  if (*name == kCall) return Control::kCall;
  // Both return and endoftext end the turn.
  if (*name == kReturn || *name == kEndOfText) return Control::kReturn;
  return Control::kNone;
}

ParseResult<void> HarmonyParser::feed(Rank token, std::vector<Update>& out) {
  // Recorded before classifying, so errors and finish see control tokens as well.
  sampled_tokens_.push_back(token);
  at_boundary_ = false;
  switch (classify(token)) {
    case Control::kEnd:
    case Control::kCall:
      return close_message(false, out);
    case Control::kReturn:
      return close_message(true, out);
    // A start token drops any buffered header, channel or open body without emitting it, and
    // leaves kEnded, so a new message can begin after a finished turn.
    case Control::kStart:
      clear_message();
      at_boundary_ = true;
      return {};
    case Control::kChannel:
      // A channel token outside the header phase falls through and is handled as content.
      if (phase_ != Phase::kHeader) break;
      phase_ = Phase::kChannel;
      return {};
    case Control::kMessage:
      // A message token before any channel token is content too, so a body opens only after
      // header, channel, message.
      if (phase_ != Phase::kChannel) break;
      return open_message(out);
    case Control::kNone:
      break;
  }
  return append_content(token, out);
}

ParseResult<void> HarmonyParser::append_content(Rank token, std::vector<Update>& out) {
  switch (phase_) {
    case Phase::kHeader:
      header_tokens_.push_back(token);
      return {};
    case Phase::kChannel:
      channel_tokens_.push_back(token);
      return {};
    // After return or endoftext, every token except start fails here.
    case Phase::kEnded:
      return std::unexpected(
          fail(ParseError::other(fmt::format("Harmony received token {} after the turn ended", token))));
    case Phase::kBody:
      break;
  }
  body_tokens_.push_back(token);
  // Tool-call bodies stream nothing; the buffered tokens are decoded and parsed when the message
  // closes.
  if (kind_ == BodyKind::kInvokeToolJson) return {};
  ParseResult<std::optional<std::string>> pushed = decoder_.push_token(*tokenizer_, token);
  if (!pushed) return std::unexpected(fail(std::move(pushed.error())));
  // No chunk when the decoder holds back bytes of an unfinished UTF-8 character or yields empty
  // text.
  if (!pushed->has_value() || (*pushed)->empty()) return {};
  StreamingContent chunk{0, Text{}};
  if (kind_ == BodyKind::kThinking) {
    chunk.content = Thinking{std::move(**pushed)};
  } else {
    chunk.content = Text{std::move(**pushed)};
  }
  out.emplace_back(std::move(chunk));
  return {};
}

ParseResult<void> HarmonyParser::open_message(std::vector<Update>& out) {
  ParseResult<std::string> channel_text = decode_content_utf8(*tokenizer_, channel_tokens_);
  if (!channel_text) return std::unexpected(fail(std::move(channel_text.error())));
  ParseResult<std::string> header_text = decode_content_utf8(*tokenizer_, header_tokens_);
  if (!header_text) return std::unexpected(fail(std::move(header_text.error())));
  const std::string_view channel = first_word(*channel_text);
  // A recipient in the channel text takes precedence over one in the header; header "assistant
  // to=functions.f" with channel "commentary json" gives f.
  std::optional<std::string> recipient = harmony_recipient(*channel_text);
  if (!recipient.has_value()) recipient = harmony_recipient(*header_text);

  // Example: "commentary" with a recipient streams nothing, "analysis" streams thinking, and
  // "final", any other word, or "commentary" without a recipient streams text.
  if (channel == kCommentaryChannel && recipient.has_value()) {
    kind_ = BodyKind::kInvokeToolJson;
  } else if (channel == kAnalysisChannel) {
    kind_ = BodyKind::kThinking;
  } else {
    kind_ = BodyKind::kText;
  }
  ossel::open_message(out, std::nullopt);
  // Reset so bytes held back from an earlier body cannot reach this one.
  decoder_.reset();
  phase_ = Phase::kBody;
  header_tokens_.clear();
  channel_tokens_.clear();
  body_tokens_.clear();
  recipient_ = std::move(recipient);
  return {};
}

ParseResult<void> HarmonyParser::close_message(bool ends_turn, std::vector<Update>& out) {
  const bool was_body = phase_ == Phase::kBody;
  if (was_body) {
    // The streaming decoder must finish without error before the body is decoded again in full
    // from the buffered tokens.
    if (ParseResult<void> done = decoder_.finish(); !done) {
      return std::unexpected(fail(std::move(done.error())));
    }
    ParseResult<std::string> body = decode_content_utf8(*tokenizer_, body_tokens_);
    if (!body) return std::unexpected(fail(std::move(body.error())));
    // With a recipient the body becomes one tool-call message, parsed from the whole decoded text
    // rather than from streamed chunks.
    if (recipient_.has_value()) {
      ParseResult<InvokeTool> call = tool_call(std::move(*recipient_), *body);
      if (!call) return std::unexpected(fail(std::move(call.error())));
      out.emplace_back(model_message(std::move(*call)));
    } else if (!body->empty()) {
      if (kind_ == BodyKind::kThinking) {
        out.emplace_back(model_message(Thinking{std::move(*body)}));
      } else {
        out.emplace_back(model_message(Text{std::move(*body)}));
      }
    }
  }
  // Runs even when no body was open, so end or call also drops a buffered header or channel.
  clear_message();
  // Return or endoftext emits the end marker and enters kEnded, after which only start is
  // accepted.
  if (ends_turn) {
    out.emplace_back(model_message(ModelEndSampling{}));
    phase_ = Phase::kEnded;
    at_boundary_ = false;
  } else {
    at_boundary_ = true;
  }
  return {};
}

ParseResult<void> HarmonyParser::finish(std::vector<Update>& out) {
  // Header tokens without a channel, or a channel without message, fail as unterminated; an empty
  // header, as after start, end or call, passes.
  if (phase_ == Phase::kChannel || (phase_ == Phase::kHeader && !header_tokens_.empty())) {
    return std::unexpected(
        fail(ParseError::structure(StructureParseError::UnterminatedStructure{})));
  }
  const bool was_ended = phase_ == Phase::kEnded;
  // Closes an open body as an end token would; after a turn already ended nothing is open, so
  // nothing is emitted.
  if (ParseResult<void> closed = close_message(false, out); !closed) return closed;
  if (!was_ended && !sampled_tokens_.empty()) {
    // Sampling that stopped without return or endoftext gets a closing end-sampling message, whose
    // argument is false only when the last token was call.
    const bool after_call = classify(sampled_tokens_.back()) == Control::kCall;
    out.push_back(end_sampling_message(!after_call));
  }
  // Reset so the same parser can take a new completion.
  reset();
  return {};
}

}  // namespace ossel::harmony
