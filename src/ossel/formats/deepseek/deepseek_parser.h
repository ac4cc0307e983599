// DeepSeekParser: the response parser of the DeepSeek V3, R1 and V3.1 formats. It reads the
// tokens a model samples after a DeepSeek generation prefix and reports each run of answer
// text, each thinking block and each tool call as one completed model message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/parse_error.h"
#include "ossel/chat/tool.h"
#include "ossel/chat/response_parser.h"
#include "ossel/chat/update.h"
#include "ossel/formats/deepseek/deepseek_format.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::deepseek {

// Where in the tool-call grammar the parser stands.
enum class DeepSeekToolState : std::uint8_t {
  kOutside,       // ordinary content, outside any tool-call group
  kBetweenCalls,  // inside a group, before a call or between calls
  kCallHeader,    // after tool_call_begin, before tool_sep
  kCallBody,      // after tool_sep, before tool_call_end
};

// The grammar of a sampled turn:
//
//   turn   := content* (end_of_sentence | </think> | end of sampling)
//   content:= text | <think> | </think> | group
//   group  := tool_calls_begin call ("\n"? call)* tool_calls_end
//   call   := tool_call_begin HEADER tool_sep BODY tool_call_end
//
// HEADER is "function" and BODY is NAME "\n" "```json\n" JSON "\n```" in the fenced grammar
// (V3, R1); HEADER is the name and BODY the JSON arguments in the named grammar (V3.1). After
// end_of_sentence only Assistant (a new turn) or tool_calls_begin (a further group) may follow.
// A variant whose prompt opened the think block starts inside thinking; V3, which has no think
// specials, has its first "<think>…</think>" split out of the text at the end of a content run
// (the text before it, the thinking unless empty, the text after it; an unclosed "<think>" is an
// error).
//
// Events are only Complete model messages, one per boundary (a think marker, the start of a
// group, end_of_sentence, the end of sampling, or a call's tool_call_end). Markers are
// recognised by id; any other special token in content is an error.
//
// What it buffers, and why: the tokens of the current content run, header or call body
// (`pending_`), since a message is made only at its boundary and decoding all of a run's ids
// at once keeps characters split across tokens whole; and a V3.1 call's name between tool_sep
// and tool_call_end. Each token costs a few id comparisons and one append; every pending
// token is decoded once.
//
// Failures are ParseError values; the state after one is unspecified (the CompletionParser
// resets the parser). One parser is used by one thread at a time.
class DeepSeekParser final : public ResponseParser {
 public:
  using ToolState = DeepSeekToolState;

  // Looks up end_of_sentence (required: a failed lookup is Other with the tokenizer error's
  // display text) and the optional markers <think>, </think>, Assistant, tool_calls_begin,
  // tool_calls_end, tool_call_begin, tool_call_end and tool_sep. The parser is in its reset
  // state.
  static ParseResult<DeepSeekParser> create(SharedTokenizer tokenizer, DeepSeekVariant variant);

  ParseResult<void> feed(Rank token, std::vector<Update>& out) override;
  // Fails with UnterminatedContent inside a group, or when tokens were fed and the last one
  // was no boundary (neither end_of_sentence nor </think>); otherwise completes what is
  // pending.
  ParseResult<void> finish(std::vector<Update>& out) override;
  bool is_complete() const override { return complete_ && pending_.empty(); }
  void reset() override;

  ToolState tool_state() const { return tool_state_; }
  bool in_thinking() const { return in_thinking_; }
  DeepSeekVariant variant() const { return rules_->variant; }

 private:
  struct Markers {
    std::optional<Rank> think_open;
    std::optional<Rank> think_close;
    std::optional<Rank> assistant;
    std::optional<Rank> tool_calls_begin;
    std::optional<Rank> tool_calls_end;
    std::optional<Rank> tool_call_begin;
    std::optional<Rank> tool_call_end;
    std::optional<Rank> tool_sep;
  };

  DeepSeekParser(SharedTokenizer tokenizer, const Rules& rules, Markers markers, Rank eos)
      : tokenizer_(std::move(tokenizer)), rules_(&rules), markers_(markers), eos_(eos) {
    reset();
  }

  // The steps of feed by tool state.
  ParseResult<void> feed_outside(Rank token, std::vector<Update>& out);
  ParseResult<void> feed_between_calls(Rank token);
  ParseResult<void> feed_call_header(Rank token);
  ParseResult<void> feed_call_body(Rank token, std::vector<Update>& out);

  // Moves the pending tokens out and decodes them strictly; a decoding failure is Other with
  // the tokenizer error's text, carrying the tokens taken.
  ParseResult<std::string> take_pending_text();
  // Nothing pending: no event; else one Thinking (inside thinking) or Text message.
  ParseResult<void> flush_pending(std::vector<Update>& out);
  // flush_pending, but with the textual think split for a variant without think specials.
  ParseResult<void> flush_final(std::vector<Update>& out);
  // The call whose body ends at tool_call_end: one InvokeTool message.
  ParseResult<void> finish_call(std::vector<Update>& out);

  SharedTokenizer tokenizer_;
  const Rules* rules_;
  Markers markers_;
  Rank eos_;

  // Parse state, back to its starting values by reset().
  std::vector<Rank> pending_;
  std::optional<std::string> pending_tool_name_;
  ToolState tool_state_ = ToolState::kOutside;
  bool in_thinking_ = false;
  bool after_eos_ = false;
  bool complete_ = false;
  bool group_closed_ = false;
  bool started_ = false;
};

// The arguments of a call: the JSON object `arguments_text`, each member one argument in
// member order, its value written back as compact JSON (integers beyond 64 bits keep their
// digits). Errors, both Content: JsonSyntax "DeepSeek tool arguments are not JSON: {reader
// error}" (nesting beyond the reader's 128 levels included); ToolSchemaWrongType field
// "arguments", expected "object".
ParseResult<std::vector<ToolArg>> parse_call_arguments(std::string_view arguments_text);

// A fenced call body, NAME "\n" "```json\n" JSON "\n```": the name (the text before the first
// line feed, not trimmed) and the arguments text between the fences. Errors, both Content/
// JsonSyntax: "a DeepSeek tool call has no newline between its name and arguments"; "DeepSeek
// tool arguments are not inside a ```json fence".
struct FencedCall {
  std::string_view name;
  std::string_view arguments_text;
};
ParseResult<FencedCall> split_fenced_call(std::string_view body);

}  // namespace ossel::deepseek
