// CompletionParser: the object a renderer hands out to turn sampled tokens back into messages.
// It drives a format's ResponseParser, keeps the sampled tokens, checks the order of the parse
// events (UpdateStreamValidator) and gives every tool call a unique id (ToolCallIdAllocator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/chat/parse_error.h"
#include "ossel/chat/response_parser.h"
#include "ossel/chat/span.h"
#include "ossel/chat/update.h"

namespace ossel {

// Checks that a parser's events form a sound stream: no second header while content of the
// first is open, no empty content, and some content in every non-empty parse.
class UpdateStreamValidator {
 public:
  enum class Phase : std::uint8_t {
    kHeaderOpen = 0,       // a header was announced, no content yet
    kContentOpen = 1,      // content was appended to the announced message
    kBetweenMessages = 2,  // no message is open
  };

  // Counts one fed token.
  void count_token() { ++fed_tokens_; }

  // Checks the events in order (an empty list passes):
  //  - NewMessage while content is open: Structure/InternalState "parser emitted a second
  //    message header before completing the first"; otherwise the header is open;
  //  - AppendContent with non-empty text: content is seen; the phase becomes ContentOpen
  //    unless no message is open (content without a header leaves the phase alone);
  //  - Complete: EmptyResponse when the content is empty (Text, Thinking, ToolError with empty
  //    text, a raw InvokeTool with empty text). ModelEndSampling closes the message and fails
  //    with EmptyResponse when tokens were fed and no content was seen; any other content is
  //    seen and closes the message.
  // Errors carry no tokens.
  ParseResult<void> check_batch(std::span<const Update> updates);

  // EmptyResponse when tokens were fed but no content was seen.
  ParseResult<void> finish() const;

  void reset() { *this = UpdateStreamValidator(); }

  std::size_t fed_tokens() const { return fed_tokens_; }
  Phase phase() const { return phase_; }
  bool content_seen() const { return content_seen_; }

 private:
  std::size_t fed_tokens_ = 0;
  Phase phase_ = Phase::kBetweenMessages;
  bool content_seen_ = false;
};

// Gives every sampled tool call an id that is unique within the prompt and the completion:
// the call's own id when it is free and not blank, else "functions.{name}:{n}" ("unknown" for
// an empty name) with the next free number. Numbering starts after the prompt's tool calls.
class ToolCallIdAllocator {
 public:
  // Seeds the allocator from the prompt: every InvokeTool content counts one call, and the
  // non-blank ids of those calls and of the messages' metadata `tool_call_id` are reserved
  // (untrimmed). Replaces any earlier reservation and resets the parse state.
  void reserve_prompt_tool_call_ids(std::span<const Message> prompt);

  // Replaces the tool_call_id of every InvokeTool in a Complete event, in order, by
  // unique_id(name, current id). A content shared with other holders is copied first; other
  // events and the message metadata are not touched.
  void assign(std::span<Update> updates);

  // 1. A `given` id that is present, not blank (it holds a character that is not Unicode
  //    White_Space) and not yet used is kept unchanged and consumes a number.
  // 2. Otherwise the first "functions.{name}:{n}" not yet used, n counting up from the next
  //    number; every candidate tried consumes its number.
  std::string unique_id(std::string_view name, const std::optional<std::string>& given);

  // Back to the prompt's reservations: the ids of this parse are forgotten and numbering
  // restarts at the prompt's call count.
  void reset();

  std::size_t reserved_count() const { return reserved_count_; }
  std::size_t next_index() const { return next_index_; }
  // True when `id` is reserved by the prompt or was handed out in this parse.
  bool is_used(const std::string& id) const {
    return reserved_ids_.contains(id) || issued_ids_.contains(id);
  }

 private:
  // Marks `id` used unless it already is; answers whether it was free.
  bool take(const std::string& id);

  // The used set of a parse is reserved_ids_ plus issued_ids_; keeping them apart makes a
  // reset O(ids issued) instead of a copy of the reservations.
  std::unordered_set<std::string> reserved_ids_;
  std::unordered_set<std::string> issued_ids_;
  std::size_t reserved_count_ = 0;
  std::size_t next_index_ = 0;
};

// True when `id` holds no character other than Unicode White_Space (the empty id included).
bool is_blank_tool_call_id(std::string_view id);

// Parses completion after completion for one prompt. Parse protocol:
//  - feed: the token is recorded, counted, fed to the format parser; the events get their
//    tool-call ids, are checked, and are appended to the output;
//  - finish: for a non-empty parse, the format parser's final events (ids, checks), then
//    UnterminatedStructure when the format parser never saw its end marker, then the
//    validator's own end check; the parse state is reset;
//  - any error: it carries the parse's sampled tokens unless it already names tokens (the
//    streaming decoder names only those it held); the parse state is reset and the events of
//    the failing call are dropped.
// Resetting the parse state resets the format parser, the sampled tokens, the validator and
// the allocator's ids of the parse (the prompt's reservations stay). Every failure is a value;
// no input makes a call stop. One parser is used by one thread at a time.
class CompletionParser {
 public:
  explicit CompletionParser(std::unique_ptr<ResponseParser> parser);

  // Seeds the tool-call id allocator from the prompt (see ToolCallIdAllocator).
  void reserve_prompt_tool_call_ids(std::span<const Message> prompt);

  // Feeds one token, appending its events to `out`. O(1) amortised plus the format parser's
  // cost. On error `out` is left as it was on entry.
  ParseResult<void> feed(Rank token, std::vector<Update>& out);

  // Feeds the ids of a text span one by one. Any other span fails with Other "Parser only
  // supports text tokens, got {span debug text}" (an image location cut after 256 bytes). On error
  // `out` is left as it was on entry.
  ParseResult<void> feed_span(const Span& span, std::vector<Update>& out);

  // Ends the parse, appending the final events to `out`. Nothing happens when no token was
  // fed since the last reset. On error `out` is left as it was on entry.
  ParseResult<void> finish(std::vector<Update>& out);

  // Feeds `tokens`, then finishes: the messages of all Complete events, in order.
  ParseResult<std::vector<Message>> parse_tokens(std::span<const Rank> tokens);
  // Feeds the ids of each span in order (stopping at the first error), then finishes.
  ParseResult<std::vector<Message>> parse(std::span<const Span> spans);
  // The same over the spans of TokenSpan values, the form Python hands over: a non-text span
  // is shown as "TokenSpan { span: {span debug text} }" in the error.
  ParseResult<std::vector<Message>> parse(std::span<const TokenSpan> spans);

  // Resets the parse state (not the prompt's reservations).
  void reset();

  const std::vector<Rank>& sampled_tokens() const { return sampled_tokens_; }
  const UpdateStreamValidator& validator() const { return validator_; }
  const ToolCallIdAllocator& tool_call_ids() const { return tool_call_ids_; }
  ResponseParser& parser() { return *parser_; }
  const ResponseParser& parser() const { return *parser_; }

 private:
  // feed_span, with the non-text span named as a TokenSpan's span when `in_token_span`.
  ParseResult<void> feed_span_as(const Span& span, bool in_token_span, std::vector<Update>& out);
  // Feeds spans[i] (through `span_of`) for each i, then finishes.
  template <class T, class SpanOf>
  ParseResult<std::vector<Message>> parse_spans(std::span<const T> spans, bool in_token_span,
                                                SpanOf span_of);
  // Gives the events out[begin, end) their ids and checks them.
  ParseResult<void> amend_and_check(std::vector<Update>& out, std::size_t begin);
  // The error path: attaches the sampled tokens when the error names none, resets the parse
  // state and drops the events from `keep` on.
  ParseError fail(ParseError error, std::vector<Update>& out, std::size_t keep);

  std::vector<Rank> sampled_tokens_;
  UpdateStreamValidator validator_;
  std::unique_ptr<ResponseParser> parser_;
  ToolCallIdAllocator tool_call_ids_;
};

// The debug text of a span as error messages show it, e.g. "PaddingTokenSpan(PaddingTokenSpan
// { num_tokens: 2 })". An image location longer than `max_location_bytes` is cut there (at a
// character boundary) and followed by "...".
std::string span_debug_text(const Span& span,
                            std::size_t max_location_bytes = static_cast<std::size_t>(-1));

}  // namespace ossel
