// KimiParser: the response parser of the Kimi K2 and K2.5 formats. It reads the tokens a model
// samples after the Kimi generation prefix and turns each model turn into parse events.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ossel/chat/parse_error.h"
#include "ossel/chat/response_parser.h"
#include "ossel/chat/streaming_utf8.h"
#include "ossel/chat/update.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::kimi {

// The grammar of a sampled turn:
//
//   turn     := [<think>] thinking </think> text [section] im_end     (starting in thinking)
//             | text [section] im_end
//   section  := tool_calls_section_begin call* tool_calls_section_end
//   call     := tool_call_begin ID tool_call_argument_begin ARGUMENTS-JSON tool_call_end
//
// Markers are recognised by token id (looked up by bare name once); a marker spelled out in
// text is text, and a marker the tokenizer lacks is never recognised. Only thinking and text
// are streamed (AppendContent, thinking at content index 0, text at 1 when the parser starts
// in thinking, else 0); the turn's messages (Thinking, Text, one InvokeTool per call and the
// end-of-turn ModelEndSampling) are completed at im_end, or at finish without im_end (then the
// end-of-turn message is synthetic, weight 0.0). A token after im_end starts a new turn with a
// new NewMessage. A repeated "<think>" as the turn's first token in thinking is dropped.
//
// What it buffers, and why: every token of the current turn (`turn_tokens_`), because the
// messages are built in one pass over the turn when it ends, and a tool-call section can only
// be read once it is complete; and the streaming decoder's held tokens (at most 7). Per token
// the work is the decoder's push plus the token's text; the pass at the end of the turn is
// linear in its length.
//
// Failures (ParseError; the state after one is unspecified and the driver resets the parser):
//   Other "Kimi tool section did not close" (the turn does not end with
//     tool_calls_section_end after a section began);
//   Other "expected Kimi tool call at token {}" (position in the section body);
//   Other "Kimi tool call did not close", "Kimi tool call has no argument delimiter";
//   Other "invalid Kimi tool arguments: {}" (the JSON reader's text; names the argument tokens),
//     "Kimi tool arguments must be a JSON object";
//   Content/Utf8Content from the streaming decoder and from the final decoding ("Could not
//     decode content as UTF-8: {}", naming the decoded tokens).
// One parser is used by one thread at a time.
class KimiParser final : public ResponseParser {
 public:
  // The part of the turn being read. Values are stable.
  enum class Phase : std::uint8_t {
    kThinking = 0,
    kText = 1,
    kToolSection = 2,
  };

  // A parser over `tokenizer`, in its initial state.
  KimiParser(SharedTokenizer tokenizer, bool starts_in_thinking);

  ParseResult<void> feed(Rank token, std::vector<Update>& out) override;
  ParseResult<void> finish(std::vector<Update>& out) override;
  // True after im_end, finish or reset, until the next token.
  bool is_complete() const override { return turn_closed_ && turn_tokens_.empty(); }
  void reset() override;

  Phase phase() const { return phase_; }

  // Builds the messages of a buffered turn: thinking (when starting in thinking), text, the
  // calls of the tool-call section, and the end-of-turn message (synthetic when
  // `closed_by_finish`). Appends Complete events to `out`.
  ParseResult<void> parse_turn(std::span<const Rank> tokens, bool closed_by_finish,
                                            std::vector<Update>& out) const;

 private:
  // The marker tokens, in the order a token is tested against them.
  enum Marker : std::uint8_t {
    kImEndMarker,
    kThinkStartMarker,
    kThinkEndMarker,
    kSectionBeginMarker,
    kSectionEndMarker,
    kCallBeginMarker,
    kArgumentBeginMarker,
    kCallEndMarker,
    kMarkerCount,
  };

  bool is(Rank token, Marker marker) const { return markers_[marker] == token; }
  // The position of the first `marker` in tokens[from, end), or end.
  std::size_t find(std::span<const Rank> tokens, std::size_t from, Marker marker) const;
  // Streams one token of thinking or text.
  ParseResult<void> stream(Rank token, bool is_thinking, std::vector<Update>& out);
  ParseResult<void> end_turn(bool closed_by_finish, std::vector<Update>& out);
  ParseResult<void> parse_calls(std::span<const Rank> body, std::vector<Update>& out) const;

  SharedTokenizer tokenizer_;
  std::optional<Rank> markers_[kMarkerCount];
  bool starts_in_thinking_;

  // Turn state, back to its starting values by reset().
  std::vector<Rank> turn_tokens_;
  StreamingUtf8Decoder decoder_;
  Phase phase_ = Phase::kText;
  bool header_sent_ = false;
  bool turn_closed_ = true;
};

}  // namespace ossel::kimi
