// HarmonyParser: the response parser of the GPT-OSS Harmony format. It reads the tokens sampled
// after the generation prefix (start "assistant") and reports each Harmony message: thinking on
// channel "analysis", text on the other channels, and structured tool calls for messages
// addressed "to=functions.NAME".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ossel/chat/parse_error.h"
#include "ossel/chat/response_parser.h"
#include "ossel/chat/streaming_utf8.h"
#include "ossel/chat/update.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::harmony {

// The grammar of a sampled turn, the prompt having written the first start "assistant":
//
//   turn     := message* (return | endoftext)?
//   message  := header channel CHANNEL-TEXT message BODY (end | call)
//             | start header ...                      (a later message: start, then its header)
//
// The header text (after start, before channel) and the channel text name the recipient with a
// word "to=functions.NAME" (the channel text's wins); the channel text's first word is the
// channel. A body with a recipient is a tool call, read as a JSON object when the message
// closes and never streamed; a body without one streams as thinking on channel "analysis" and
// as text on any other. Control tokens are recognised by bare name (decode_special); every
// other token, special or not, is content of the current phase.
//
// Events: NewMessage (author Model, no channel) at message; AppendContent (index 0) for each
// decoded chunk of a streamed body; at end, call, return or endoftext the body's Complete
// message (none for an empty text), and at return or endoftext a Complete ModelEndSampling.
// Completed messages have author Model without name, the empty channel text, channel Main and
// no metadata. `finish` closes an open body and, unless the turn already ended, adds the
// end-of-turn message (synthetic, weight 0.0, unless the last token was call).
//
// What it buffers, and why: the ids of the open header, channel text and body (the header and
// channel texts are read whole at message; a body is decoded whole when it closes, and a tool
// call's body can only be read as JSON then), the streaming decoder's held tokens (at most 7),
// and every sampled id, which each error carries. Per token the work is one special-token test
// and, for streamed bodies, the decoder's bounded push.
//
// Failures (ParseError, each carrying every token sampled since the last reset or finish):
//   Other "Harmony received token {id} after the turn ended";
//   Content/Utf8Content from decoding a header, channel text or body, or from the streaming
//     decoder (an incomplete character at the end of a body included);
//   Content/JsonIncomplete or JsonSyntax "Harmony tool arguments: {reader message}" for a tool
//     call body that is not JSON; Content/ToolSchemaWrongType (arguments, object) for JSON
//     that is not an object;
//   Structure/UnterminatedStructure at finish inside a header or channel text.
// One parser is used by one thread at a time; only the tokenizer is shared.
// Where the parser is in the grammar above.
enum class HarmonyPhase : std::uint8_t {
  kHeader = 0,   // after start (or at the beginning): header tokens
  kChannel = 1,  // after channel: channel-text tokens
  kBody = 2,     // after message: body tokens
  kEnded = 3,    // after return or endoftext
};

class HarmonyParser final : public ResponseParser {
 public:
  using Phase = HarmonyPhase;
  enum class BodyKind : std::uint8_t { kText = 0, kThinking = 1, kInvokeToolJson = 2 };

  explicit HarmonyParser(SharedTokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  ParseResult<void> feed(Rank token, std::vector<Update>& out) override;
  ParseResult<void> finish(std::vector<Update>& out) override;
  bool is_complete() const override { return at_boundary_; }
  void reset() override;

  Phase phase() const { return phase_; }
  const std::vector<Rank>& sampled_tokens() const { return sampled_tokens_; }

 private:
  enum class Control : std::uint8_t { kNone, kStart, kChannel, kMessage, kEnd, kCall, kReturn };

  Control classify(Rank token) const;
  ParseResult<void> open_message(std::vector<Update>& out);
  ParseResult<void> close_message(bool ends_turn, std::vector<Update>& out);
  ParseResult<void> append_content(Rank token, std::vector<Update>& out);
  // `error` carrying every sampled token.
  ParseError fail(ParseError error) const;
  // Back to phase Header with no tokens.
  void clear_message();

  SharedTokenizer tokenizer_;
  std::vector<Rank> sampled_tokens_;
  StreamingUtf8Decoder decoder_;
  Phase phase_ = Phase::kHeader;
  std::vector<Rank> header_tokens_;
  std::vector<Rank> channel_tokens_;
  std::vector<Rank> body_tokens_;
  BodyKind kind_ = BodyKind::kText;
  std::optional<std::string> recipient_;
  bool at_boundary_ = true;
};

// The tool named by the first word of `text` (words split at Unicode white space) that starts
// with "to=functions.": the rest of that word, or nothing when it is empty or no word starts so.
std::optional<std::string> harmony_recipient(std::string_view text);

}  // namespace ossel::harmony
