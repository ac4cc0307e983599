// GlmParser: the response parser of GLM-5.2, GLM-5.3 and GLM-5.3-Flash. The prompt ends with
// "assistant" "<think>", so the sampled output starts inside the model's reasoning:
//
//   response := [<think>…] reasoning [</think> content] stop …
//   content  := (text | <tool_call> NAME (<arg_key> KEY </arg_key> <arg_value> VALUE
//               </arg_value>)* </tool_call>)*
//   stop     := endoftext | user | observation | assistant
//
// Two passes over the same tokens. While sampling, `feed` streams the reasoning (chunk index 0)
// and the content (index 1) as decoded text, markup included: tool calls are not interpreted.
// At the end, `finish` re-reads every token fed since the last reset and emits the reasoning,
// the answer text (everything of the content outside recognised calls), one message per
// recognised call and the end-of-turn message (synthetic when no stop token came).
//
// Malformed markup is never an error: it stays text. The block scan tries, at each
// "</tool_call>", every unmatched "<tool_call>" before it, earliest first, within a budget of
// 1024 attempts per `finish`; after that the rest of the content is text.
//
// What it buffers, and why: every token fed (finish decodes and scans them; the positions of the
// first stop token and "</think>" are noted as they are fed) and the decoder's held tokens.
// Markers are recognised by id (the ids of their bare names, looked up once); an ordinary token
// spelling a tag is text. Per token `feed` does O(1) work plus the decoder's bounded push.
//
// Failures are decoding errors only (Content/Utf8Content): the streaming decoder's (with every
// token fed attached when it fails at a stop token, "</think>" or the end) and, in `finish`,
// "Could not decode content as UTF-8: …" with every token fed. A failing `finish` leaves the
// parser as it was (its owner resets it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ossel/chat/parse_error.h"
#include "ossel/chat/response_parser.h"
#include "ossel/chat/streaming_utf8.h"
#include "ossel/chat/tool_schema.h"
#include "ossel/chat/update.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::glm {

class GlmParser final : public ResponseParser {
 public:
  // Where the stream stands. Values are stable.
  enum class Phase : std::uint8_t {
    kAwaitingThinking = 0,  // nothing decoded yet
    kInThinking = 1,        // reasoning text has been decoded
    kInContent = 2,         // after "</think>"
    kDone = 3,              // a stop token was seen; later tokens are only recorded
  };

  // The attempts the block scan may make in one `finish`.
  static constexpr std::size_t kBlockAttemptBudget = 1024;

  // `string_params`: per declared tool, the parameters whose schema is string-typed (absent
  // for a parser made without a prompt). A marker the tokenizer lacks is never recognised.
  GlmParser(SharedTokenizer tokenizer, std::optional<StringParamsByTool> string_params);

  ParseResult<void> feed(Rank token, std::vector<Update>& out) override;
  ParseResult<void> finish(std::vector<Update>& out) override;
  // True when no token was fed since the last reset, or a stop token was seen.
  bool is_complete() const override { return tokens_.empty() || phase_ == Phase::kDone; }
  // Back to the initial state; the string parameters stay.
  void reset() override;

  Phase phase() const { return phase_; }
  const std::vector<Rank>& tokens() const { return tokens_; }

 private:
  enum Marker : std::uint8_t {
    kThinkStart,
    kThinkEnd,
    kToolCallStart,
    kToolCallEnd,
    kArgKeyStart,
    kArgKeyEnd,
    kArgValueStart,
    kArgValueEnd,
    kStop,  // any of the four stop tokens
    kNotAMarker,
  };
  static constexpr std::size_t kMarkerIdCount = 12;

  struct Call {
    std::string name;
    std::vector<ToolArg> args;
  };
  struct Scan;

  Marker classify(Rank token) const;
  // The text of tokens [begin, end), strict; errors carry every token fed.
  ParseResult<std::string> decode(std::size_t begin, std::size_t end) const;
  ParseResult<void> finish_decoder();
  ParseResult<void> scan_blocks(std::size_t begin, std::size_t end, Scan& scan) const;
  // Builds the scan's index of the content [begin, end) (see Scan).
  void index_content(std::size_t begin, std::size_t end, Scan& scan) const;
  // Reads the body of a block [begin, end) (the tokens between its markers). Outcomes: a
  // call, "try the next start" (nullopt with `drop_start` false), "drop this start" (nullopt
  // with `drop_start` true), or a decoding error.
  ParseResult<std::optional<Call>> read_block(std::size_t begin, std::size_t end,
                                              const Scan& scan, bool& drop_start) const;
  // True when token `i` decodes on its own to text that is empty after trimming; a token whose
  // bytes are not UTF-8 on their own counts as text.
  bool is_blank_token(std::size_t i) const;
  bool is_string_param(const std::string& tool, const std::string& key) const;

  SharedTokenizer tokenizer_;
  std::optional<StringParamsByTool> string_params_;
  // (id, marker) of each marker the tokenizer has.
  std::array<std::pair<Rank, Marker>, kMarkerIdCount> marker_ids_{};
  std::size_t marker_id_count_ = 0;

  // Parse state, back to its initial values by reset().
  std::vector<Rank> tokens_;
  // The positions in `tokens_` of the first stop token and of the first "</think>" before it,
  // or npos: recorded as tokens are fed, so `finish` does not search for them.
  std::size_t stop_at_ = std::string::npos;
  std::size_t think_end_ = std::string::npos;
  StreamingUtf8Decoder decoder_;
  bool started_ = false;
  Phase phase_ = Phase::kAwaitingThinking;
};

// The text a parsed argument value is stored as: JSON with ", " and ": " separators, strings
// as JSON literals (non-ASCII as is), members in their parsed order.
std::string glm_argument_text(const json::Value& value);

}  // namespace ossel::glm
