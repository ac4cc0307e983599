// DeepSeekV4Parser: the response parser of DeepSeek V4 and V4.1. It is not incremental: it
// keeps the sampled ids until end_of_sentence, then decodes the turn, splits off the reasoning
// at the "</think>" token, reads the DSML tool-call block and emits every message at once.
// When that strict parse fails, the tool-call repair (v4_repair.h) gets the decoded turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/parse_error.h"
#include "ossel/chat/response_parser.h"
#include "ossel/chat/tool.h"
#include "ossel/chat/update.h"
#include "ossel/formats/deepseek/v4_markup.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::deepseek {

// Whether `text` holds the prefix directly followed by the calls tag or by the invoke tag of
// `rules` (no "<" required in front), or the text "<invoke".
bool has_tool_call_markup(std::string_view text, const V4Rules& rules);

// A message the parser emits: author Model (named `tool_name` when given), channel "main",
// channel Main, no metadata.
Message make_v4_message(Content content, std::optional<std::string> tool_name = std::nullopt);

// What one completion parses into, before it becomes messages.
struct V4Completion {
  std::string thinking;
  std::string text;
  std::vector<InvokeTool> calls;
};

// Appends, as Complete updates: the thinking (when not empty), the text (when not empty), one
// message per call named after its tool, and ModelEndSampling when there was a call.
void append_v4_messages(V4Completion completion, std::vector<Update>& out);

// The strict parse of one decoded content text (after the reasoning split): visible text and
// the calls of the DSML block. Failures are Other, or Content/JsonSyntax for a string="false"
// value that is not JSON. A tool or parameter name holding a quotation mark or a line feed is
// "... has an invalid name", so the repair gets such a completion.
ParseResult<V4Completion> parse_v4_content(std::string_view content, const DsmlMarkers& markers,
                                           const V4Rules& rules);

// Buffers every fed id (the whole completion is decoded once at end_of_sentence, so nothing is
// decoded or searched before it: O(1) per token, O(n) work at the end). Failures:
//   Other "DeepSeek V4 parser received tokens after EOS" (nothing changes, no repair);
//   Other with the tokenizer's text when the full decode fails (carries the tokens, no repair);
//   the strict parse's failures when the repair salvages nothing and the text holds no markup;
//   Other "the DeepSeek V4 tool call was malformed and could not be parsed; re-emit it using
//     the declared tool-call format" when it holds markup;
//   Content/UnterminatedContent at finish after tokens without end_of_sentence.
// One parser is used by one thread at a time.
class DeepSeekV4Parser final : public ResponseParser {
 public:
  // Looks up end_of_sentence (failure: Other with the tokenizer error's display text).
  static ParseResult<DeepSeekV4Parser> create(SharedTokenizer tokenizer, std::uint8_t tag_set,
                                              bool thinking,
                                              std::optional<std::vector<DeclaredToolSchema>> tools);

  ParseResult<void> feed(Rank token, std::vector<Update>& out) override;
  ParseResult<void> finish(std::vector<Update>& out) override;
  bool is_complete() const override { return complete_; }
  void reset() override;

  const DsmlMarkers& markers() const { return markers_; }
  const std::vector<Rank>& tokens() const { return tokens_; }

 private:
  DeepSeekV4Parser(SharedTokenizer tokenizer, Rank eos, const V4Rules& rules, bool thinking,
                   std::optional<std::vector<DeclaredToolSchema>> tools)
      : markers_(DsmlMarkers::of(rules)),
        tool_schemas_(std::move(tools)),
        tokenizer_(std::move(tokenizer)),
        eos_token_(eos),
        rules_(&rules),
        thinking_(thinking) {}

  // At end_of_sentence: decode, parse, repair.
  ParseResult<void> parse_completion(std::vector<Update>& out) const;

  DsmlMarkers markers_;
  std::vector<Rank> tokens_;
  std::optional<std::vector<DeclaredToolSchema>> tool_schemas_;
  SharedTokenizer tokenizer_;
  Rank eos_token_;
  const V4Rules* rules_;
  bool thinking_;
  bool eos_seen_ = false;
  bool complete_ = false;
};

}  // namespace ossel::deepseek
