// The completion parser's parse protocol, the update-stream checks and the tool-call ids.
#include "ossel/chat/completion_parser.h"

#include <fmt/format.h>

#include <utility>

#include "ossel/base/debug_text.h"
#include "ossel/base/panic.h"
#include "ossel/base/unicode.h"
#include "ossel/chat/detail/bounded_text.h"

namespace ossel {
namespace {

// The bound on how much of an image location the non-text span error echoes; feed_span_as passes
// it to span_debug_text.
constexpr std::size_t kMaxEchoedLocation = detail::kMaxEchoedBytes;

// True when a completed message holds no content: empty Text, Thinking or ToolError text, or
// a raw tool call with empty text. Every other kind counts as content.
bool is_empty_content(const Content& content) {
  if (const auto* text = content.get_if<Text>()) return text->text.empty();
  if (const auto* thinking = content.get_if<Thinking>()) return thinking->text.empty();
  if (const auto* error = content.get_if<ToolError>()) return error->text.empty();
  if (const auto* call = content.get_if<InvokeTool>()) {
    // A structured call, with no raw text, counts as content; only a raw call whose text is empty
    // is empty.
    return call->text.has_value() && call->text->empty();
  }
  // ModelEndSampling also lands here, so check_batch applies its own rule for the end marker after
  // this test passes.
  return false;
}

// Writes an optional field the way the span debug text shows it, e.g. 640 as "Some(640)" and an
// absent value as "None".
void append_optional_u32(std::string& out, const std::optional<std::uint32_t>& value) {
  if (value.has_value()) {
    fmt::format_to(std::back_inserter(out), "Some({})", *value);
  } else {
    out += "None";
  }
}

}  // namespace

// ---------------------------------------------------------------- UpdateStreamValidator

ParseResult<void> UpdateStreamValidator::check_batch(std::span<const Update> updates) {
  // The phase and content_seen_ persist across calls, so a header from one token's batch and its
  // content from a later batch are checked as one stream.
  for (const Update& update : updates) {
    if (update.new_message() != nullptr) {
      // Only open content rejects a header; a second header straight after a header with no
      // content is accepted and the message simply stays open.
      if (phase_ == Phase::kContentOpen) {
        return std::unexpected(ParseError::structure(StructureParseError::InternalState{
            "parser emitted a second message header before completing the first"}));
      }
      phase_ = Phase::kHeaderOpen;
    } else if (const StreamingContent* chunk = update.append_content()) {
      // An empty chunk neither marks content seen nor opens content, so it cannot trigger the
      // second-header error.
      if (chunk->content.text().empty()) continue;
      content_seen_ = true;
      // Content arriving with no message open leaves the phase at kBetweenMessages, so a later
      // header is still accepted.
      if (phase_ != Phase::kBetweenMessages) phase_ = Phase::kContentOpen;
    } else if (const Message* message = update.complete()) {
      // Tested before the phase changes; on failure CompletionParser::fail resets the whole
      // validator anyway.
      if (is_empty_content(*message->content)) {
        return std::unexpected(ParseError::empty_response());
      }
      phase_ = Phase::kBetweenMessages;
      if (message->content->is<ModelEndSampling>()) {
        // Example: a parse whose only events are Complete(ModelEndSampling) fails here, because no
        // non-empty chunk or other completed message came before the end marker.
        if (fed_tokens_ != 0 && !content_seen_) {
          return std::unexpected(ParseError::empty_response());
        }
      } else {
        // A message completed without any streamed chunk, such as a tool call emitted whole, still
        // counts as content.
        content_seen_ = true;
      }
    }
  }
  return {};
}

ParseResult<void> UpdateStreamValidator::finish() const {
  // Catches a parse that consumed tokens but never produced content; with zero fed tokens the
  // check passes.
  if (fed_tokens_ != 0 && !content_seen_) return std::unexpected(ParseError::empty_response());
  return {};
}

// ---------------------------------------------------------------- ToolCallIdAllocator

bool is_blank_tool_call_id(std::string_view id) { return unicode::trim_white_space(id).empty(); }

void ToolCallIdAllocator::reserve_prompt_tool_call_ids(std::span<const Message> prompt) {
  // Clearing first makes a second call replace the earlier reservation rather than add to it.
  reserved_ids_.clear();
  reserved_count_ = 0;
  for (const Message& message : prompt) {
    if (const auto* call = message.content->get_if<InvokeTool>()) {
      // Every prompt call is counted, even one with no id or a blank id, so after three prompt
      // calls numbering starts at 3.
      ++reserved_count_;
      if (call->tool_call_id.has_value() && !is_blank_tool_call_id(*call->tool_call_id)) {
        reserved_ids_.insert(*call->tool_call_id);
      }
    }
  }
  // Metadata ids are only reserved; unlike InvokeTool contents, they do not add to
  // reserved_count_.
  for (const Message& message : prompt) {
    if (message.message_metadata.has_value() && message.message_metadata->tool_call_id &&
        !is_blank_tool_call_id(*message.message_metadata->tool_call_id)) {
      reserved_ids_.insert(*message.message_metadata->tool_call_id);
    }
  }
  // Sets next_index_ to reserved_count_ and forgets ids issued by any earlier parse.
  reset();
}

void ToolCallIdAllocator::assign(std::span<Update> updates) {
  for (Update& update : updates) {
    Message* message = update.complete();
    // Only completed messages get ids; streamed chunks keep whatever id the format parser gave
    // them.
    if (message == nullptr) continue;
    const auto* call = message->content->get_if<InvokeTool>();
    if (call == nullptr) continue;
    // The id is computed before make_mut, which may point the message at a fresh copy, so `call`
    // is not read afterwards.
    std::string id = unique_id(call->name, call->tool_call_id);
    // Copy-on-write: the content may be shared with the parser or the caller.
    std::get<InvokeTool>(message->content.make_mut().as_variant()).tool_call_id = std::move(id);
  }
}

bool ToolCallIdAllocator::take(const std::string& id) {
  // A reserved id is never issued; a duplicate issued id fails because insert reports no
  // insertion.
  if (reserved_ids_.contains(id)) return false;
  return issued_ids_.insert(id).second;
}

std::string ToolCallIdAllocator::unique_id(std::string_view name,
                                           const std::optional<std::string>& given) {
  // Example: after two prompt calls, a sampled call with a free id "abc" keeps it and moves
  // next_index_ from 2 to 3, so the next call without an id gets "functions.f:3".
  if (given.has_value() && !is_blank_tool_call_id(*given) && take(*given)) {
    ++next_index_;
    return *given;
  }
  const std::string_view shown = name.empty() ? std::string_view("unknown") : name;
  // Ends: each candidate is new or already used, and there are finitely many used ids.
  while (true) {
    // Example: name "get_weather" and next_index_ 2 give "functions.get_weather:2"; if that id is
    // used, ":3" is tried next, each attempt consuming its number.
    std::string candidate = fmt::format("functions.{}:{}", shown, next_index_);
    ++next_index_;
    if (take(candidate)) return candidate;
  }
}

void ToolCallIdAllocator::reset() {
  issued_ids_.clear();
  next_index_ = reserved_count_;
}

// ---------------------------------------------------------------- CompletionParser

CompletionParser::CompletionParser(std::unique_ptr<ResponseParser> parser)
    : parser_(std::move(parser)) {
  // Checked once here, so every other method dereferences parser_ without a test.
  if (parser_ == nullptr) panic("CompletionParser needs a response parser");
}

void CompletionParser::reserve_prompt_tool_call_ids(std::span<const Message> prompt) {
  tool_call_ids_.reserve_prompt_tool_call_ids(prompt);
}

ParseResult<void> CompletionParser::amend_and_check(std::vector<Update>& out, std::size_t begin) {
  // The span covers only the events this call appended; events already in `out` from earlier calls
  // are neither renumbered nor checked again.
  const std::span<Update> batch(out.begin() + static_cast<std::ptrdiff_t>(begin), out.end());
  tool_call_ids_.assign(batch);
  return validator_.check_batch(batch);
}

ParseError CompletionParser::fail(ParseError error, std::vector<Update>& out, std::size_t keep) {
  // An error that already names tokens keeps them; otherwise it takes the parse's tokens, which
  // reset would clear anyway.
  if (error.sampled_tokens().empty()) error.with_sampled_tokens(std::move(sampled_tokens_));
  reset();
  // Truncating to `keep` returns `out` to its size on entry, dropping the failing call's events,
  // including any ids already assigned.
  out.resize(keep);
  return error;
}

ParseResult<void> CompletionParser::feed(Rank token, std::vector<Update>& out) {
  const std::size_t keep = out.size();
  // Recorded before the format parser runs, so an error raised by this token carries it too.
  sampled_tokens_.push_back(token);
  // Counted before the check, so a ModelEndSampling among this token's own events already sees a
  // non-zero token count.
  validator_.count_token();
  if (auto fed = parser_->feed(token, out); !fed) {
    return std::unexpected(fail(std::move(fed.error()), out, keep));
  }
  if (auto checked = amend_and_check(out, keep); !checked) {
    return std::unexpected(fail(std::move(checked.error()), out, keep));
  }
  return {};
}

ParseResult<void> CompletionParser::feed_span(const Span& span, std::vector<Update>& out) {
  return feed_span_as(span, /*in_token_span=*/false, out);
}

ParseResult<void> CompletionParser::feed_span_as(const Span& span, bool in_token_span,
                                                 std::vector<Update>& out) {
  const std::size_t keep = out.size();
  const auto* text = span.get_if<EncodedTextTokenSpan>();
  if (text == nullptr) {
    // An image location is echoed cut to a bounded length.
    std::string shown = span_debug_text(span, kMaxEchoedLocation);
    if (in_token_span) shown = "TokenSpan { span: " + shown + " }";
    ParseError error =
        ParseError::other(fmt::format("Parser only supports text tokens, got {}", shown));
    // The parse state is reset even though this span fed nothing; tokens from earlier spans go
    // into the error.
    return std::unexpected(fail(std::move(error), out, keep));
  }
  for (Rank token : text->tokens) {
    if (auto fed = feed(token, out); !fed) {
      // feed has already dropped its own events, but the earlier tokens of this span left theirs,
      // so `out` is cut back to the span's entry size.
      out.resize(keep);
      return fed;
    }
  }
  return {};
}

ParseResult<void> CompletionParser::finish(std::vector<Update>& out) {
  // With no token since the last reset, the format parser's finish is never called and nothing is
  // appended.
  if (sampled_tokens_.empty()) return {};
  const std::size_t keep = out.size();
  if (auto finished = parser_->finish(out); !finished) {
    return std::unexpected(fail(std::move(finished.error()), out, keep));
  }
  if (auto checked = amend_and_check(out, keep); !checked) {
    return std::unexpected(fail(std::move(checked.error()), out, keep));
  }
  // Checked after the final events, so an ordering or empty-content error in them takes precedence
  // over UnterminatedStructure.
  if (!parser_->is_complete()) {
    return std::unexpected(
        fail(ParseError::structure(StructureParseError::UnterminatedStructure{}), out, keep));
  }
  if (auto checked = validator_.finish(); !checked) {
    return std::unexpected(fail(std::move(checked.error()), out, keep));
  }
  // Success also resets, leaving the parser ready for the next completion while the prompt's
  // reservations stay.
  reset();
  return {};
}

namespace {

// Moves the messages of the Complete events of `updates` to `messages` and empties `updates`.
void take_completed(std::vector<Update>& updates, std::vector<Message>& messages) {
  for (Update& update : updates) {
    // The moved-from message is left behind in the update, which the clear below discards.
    if (Message* message = update.complete()) messages.push_back(std::move(*message));
  }
  updates.clear();
}

}  // namespace

// The events of one token are checked, their messages taken and the rest dropped at once: a
// parse keeps its messages, not every streamed chunk (an Update is 224 bytes, so keeping all
// of them made a 32k-token parse touch 7 MB, and its cost per token grew with length:
// bench/qwen_parser, Qwen3 at 32k tokens 295 -> 120 ns per token).
ParseResult<std::vector<Message>> CompletionParser::parse_tokens(std::span<const Rank> tokens) {
  std::vector<Update> updates;
  std::vector<Message> messages;
  for (Rank token : tokens) {
    // feed has already reset the parse state on error, so the error is passed on as it is.
    if (auto fed = feed(token, updates); !fed) return std::unexpected(std::move(fed.error()));
    take_completed(updates, messages);
  }
  if (auto finished = finish(updates); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  // Collects the messages of the events that finish appended.
  take_completed(updates, messages);
  return messages;
}

template <class T, class SpanOf>
ParseResult<std::vector<Message>> CompletionParser::parse_spans(std::span<const T> spans,
                                                                bool in_token_span,
                                                                SpanOf span_of) {
  std::vector<Update> updates;
  std::vector<Message> messages;
  for (const T& item : spans) {
    // feed_span_as receives the flag, so a TokenSpan input names its wrapper in the non-text
    // error.
    if (auto fed = feed_span_as(span_of(item), in_token_span, updates); !fed) {
      return std::unexpected(std::move(fed.error()));
    }
    take_completed(updates, messages);
  }
  if (auto finished = finish(updates); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  take_completed(updates, messages);
  return messages;
}

ParseResult<std::vector<Message>> CompletionParser::parse(std::span<const Span> spans) {
  // The lambdas return references, so no span is copied while feeding.
  return parse_spans(spans, false, [](const Span& span) -> const Span& { return span; });
}

ParseResult<std::vector<Message>> CompletionParser::parse(std::span<const TokenSpan> spans) {
  return parse_spans(spans, true, [](const TokenSpan& item) -> const Span& { return item.span; });
}

void CompletionParser::reset() {
  parser_->reset();
  sampled_tokens_.clear();
  validator_.reset();
  tool_call_ids_.reset();
}

// ---------------------------------------------------------------- span debug text

std::string span_debug_text(const Span& span, std::size_t max_location_bytes) {
  // The variant name is written twice, e.g. "PaddingTokenSpan(PaddingTokenSpan { " before the
  // fields.
  std::string out(span.variant_name());
  out += '(';
  out += span.variant_name();
  out += " { ";
  if (const auto* text = span.get_if<EncodedTextTokenSpan>()) {
    out += "tokens: [";
    for (std::size_t i = 0; i < text->tokens.size(); ++i) {
      if (i > 0) out += ", ";
      fmt::format_to(std::back_inserter(out), "{}", text->tokens[i]);
    }
    out += ']';
  } else if (const auto* image = span.get_if<ImageAssetPointerTokenSpan>()) {
    out += "location: ";
    // With the default limit, the maximum size_t, a location is never cut.
    if (image->location.size() <= max_location_bytes) {
      debug_text::append_quoted(out, image->location);
    } else {
      debug_text::append_quoted(out, detail::bounded(image->location, max_location_bytes));
    }
    fmt::format_to(std::back_inserter(out), ", format: {}, width: {}, height: {}, num_tokens: {}",
                   image_format_name(image->format), image->width, image->height,
                   image->num_tokens);
    out += ", virtual_width: ";
    append_optional_u32(out, image->virtual_width);
    out += ", virtual_height: ";
    append_optional_u32(out, image->virtual_height);
  } else if (const auto* dmel = span.get_if<DmelTokenSpan>()) {
    // The dmel tensor's values are not printed; a fixed text stands in their place.
    fmt::format_to(std::back_inserter(out), "dmel: {}, target_audio_token: {}",
                   ConcurrentTensor::kDebugText, dmel->target_audio_token);
  } else if (const auto* padding = span.get_if<PaddingTokenSpan>()) {
    fmt::format_to(std::back_inserter(out), "num_tokens: {}", padding->num_tokens);
  }
  // A span of any other kind gets no fields between the braces.
  out += " })";
  return out;
}

}  // namespace ossel
