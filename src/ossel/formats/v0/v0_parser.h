// V0Parser: the response parser of the OSSELv0 format. It reads back everything the OSSELv0
// renderer writes: messages of any author and content kind, headerless tool calls and the
// end-of-sampling marker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/chat/parse_error.h"
#include "ossel/chat/response_parser.h"
#include "ossel/chat/streaming_utf8.h"
#include "ossel/chat/update.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// The grammar, read one token at a time (special tokens are told apart by the name
// decode_special gives them, ordinary ones have none):
//
//   stream   := (message | content_model_end_sampling | stray)*
//   message  := message_* name-token* content_* payload-token* end_message
//             | content_* payload-token* end_message          (headerless: a model message)
//
// States: Idle (between messages), Header (after message_*, collecting the author name) and
// ContentBlock (after content_*, collecting the payload). In Idle, ordinary tokens, end_message
// and specials of no other role are dropped; content_model_end_sampling completes a
// ModelEndSampling message at once. In Header any special opens the block, its kind being the
// name without "content_" (a header followed by end_message opens a block of kind
// "end_message", refused when it closes). In a block every token but end_message is payload,
// special tokens included, and is decoded into the text; only "text" and "thinking" blocks
// stream their chunks (content index 0). At end_message the text becomes the content by kind:
// text, thinking, tool_error, invoke_tool_text (a raw call) and invoke_tool_json (a structured
// call, v0::parse_invoke_tool_json); any other kind (image, audio_input, xml, ...) is
// Content/UnknownContentType. Messages carry the header's author (Model for headerless ones),
// the empty channel text, channel Main and no metadata; parsed calls have no id (the
// CompletionParser gives them one) and are not headerless.
//
// What it buffers, and why: the author name's tokens (decoded in one piece when the header
// ends), the block's decoded text (its Complete event carries the whole content; a call can
// only be read once the block closes), the block's token ids (the sampled tokens of a content
// error), and the streaming decoder's held tokens (at most 7). Per token the work is one
// special-name lookup and the decoder's bounded push.
//
// Failures (the driver resets the parser after one):
//   Content/Utf8Content: an author name that is not UTF-8 (its tokens), or the decoder's error;
//   Structure/InternalState "Incomplete UTF-8 sequence at end of message: {n} tokens
//     remaining" at end_message while bytes of a character are held (those tokens);
//   Content/UnknownContentType and the payload errors of parse_invoke_tool_json (the block's
//     tokens);
//   Content/UnterminatedContent from finish inside a block, except an anonymous model text or
//     thinking block holding text, which finish completes with the text so far.
// A stream that ends inside a header leaves the parser incomplete (the CompletionParser reports
// UnterminatedStructure). One parser is used by one thread at a time.
class V0Parser final : public ResponseParser {
 public:
  enum class State : std::uint8_t { kIdle, kHeader, kContentBlock };

  // A parser in the Idle state over `tokenizer` (shared with the renderer).
  explicit V0Parser(SharedTokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  ParseResult<void> feed(Rank token, std::vector<Update>& out) override;
  ParseResult<void> finish(std::vector<Update>& out) override;
  // True in Idle with nothing held by the decoder.
  bool is_complete() const override { return state_ == State::kIdle && decoder_.is_clean(); }
  void reset() override;

  State state() const { return state_; }

 private:
  // A special token in Idle.
  void read_idle_special(std::string_view name, std::vector<Update>& out);
  // The special that ends the header: the author name is decoded and the block opened.
  ParseResult<void> end_header(std::string_view name, std::vector<Update>& out);
  // Opens a block of `kind` for `author` and announces it.
  void open_block(std::string_view kind, Author author, std::vector<Update>& out);
  // One payload token of the open block.
  ParseResult<void> read_payload(Rank token, std::vector<Update>& out);
  // end_message inside a block: the content is built and the message completed.
  ParseResult<void> close_block(std::vector<Update>& out);

  SharedTokenizer tokenizer_;

  // Parse state, back to Idle by reset().
  State state_ = State::kIdle;
  Author author_;                  // Header and ContentBlock
  std::vector<Rank> name_tokens_;  // Header: the author name so far
  std::string kind_;               // ContentBlock: the content kind
  std::string text_;               // ContentBlock: the payload decoded so far
  std::vector<Rank> tokens_;       // ContentBlock: every payload token
  StreamingUtf8Decoder decoder_;
};

}  // namespace ossel
