// QwenParser: the response parser of the Qwen3, Qwen3.5, Qwen 3.8 and Nemotron 3 formats. It
// reads the tokens a model samples after the Qwen generation prefix and reports every thinking
// block, tool call and run of answer text as a message of its own.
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
#include "ossel/formats/qwen/qwen_options.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::qwen {

// The grammar of a sampled turn, one block after another until im_end:
//
//   turn      := block* im_end
//   block     := text | <think> thinking </think> | <tool_call> body </tool_call>
//
// A completion whose prompt opened the think block starts inside `thinking`. Markers are
// recognised by token id only ("<think>" spelled out in text is text); a marker the tokenizer
// lacks is never recognised. Events: every text or thinking block is announced by NewMessage,
// streamed by AppendContent and closed by Complete; a tool call is announced, then completed as
// a structured InvokeTool (parse_tool_call) at "</tool_call>"; im_end completes
// ModelEndSampling. Line breaks at the start of thinking and of the text after "</think>" are
// dropped; line breaks at the end of thinking are held back and dropped at "</think>" (they
// separate the thinking from the marker), or released when more thinking text follows.
//
// What it buffers, and why:
//  - the open block's text (`block_text_`): the Complete event carries the whole message, and a
//    tool-call body can only be parsed once "</tool_call>" closes it;
//  - a count of held line feeds at the end of thinking, since whether they belong to the
//    thinking is known only at the next token;
//  - the streaming decoder's held tokens (at most 7), whose bytes end inside a character.
// Per token the work is the decoder's push (bounded) plus the token's own text; a tool-call body
// is parsed once, in time linear in its length.
//
// Failures (ParseError; the state after one is unspecified and the driver resets the parser):
//   Other "Qwen3 parser received tokens after im_end";
//   Other "nested Qwen3 {thinking|tool} block" for an opening marker inside thinking or a call;
//   Other "unexpected Qwen3 {thinking|tool} closing marker" for a closing marker of a block
//     that is not open;
//   Other, the body errors of parse_tool_call;
//   Content/UnterminatedContent for im_end inside a tool call, finish inside thinking or a
//     call, and finish after tokens without im_end;
//   Content/Utf8Content from the streaming decoder (a marker or the end arriving while bytes of
//     a character are held, or bytes that are not UTF-8).
// One parser is used by one thread at a time.
class QwenParser final : public ResponseParser {
 public:
  // The block being read. Values are stable.
  enum class Block : std::uint8_t {
    kText = 0,      // answer text
    kThinking = 1,  // inside <think> ... </think>
    kToolCall = 2,  // inside <tool_call> ... </tool_call>
    kNone = 3,      // between blocks
  };

  // Looks up "<think>", "</think>", "<tool_call>", "</tool_call>" (absent when the tokenizer
  // lacks them) and im_end (required: a failed lookup is Other with the tokenizer error's
  // display text). `starts_in_thinking`: the prompt ends inside an opened think block.
  // `string_parameters` types XML-form call arguments (see parse_tool_call). The parser is
  // in its reset state.
  static ParseResult<QwenParser> create(SharedTokenizer tokenizer, bool starts_in_thinking,
                                        QwenFlavor::Tag flavor,
                                        StringParamsByTool string_parameters);

  ParseResult<void> feed(Rank token, std::vector<Update>& out) override;
  ParseResult<void> finish(std::vector<Update>& out) override;
  bool is_complete() const override { return complete_; }
  void reset() override;

  Block block() const { return block_; }
  std::uint32_t content_index() const { return content_index_; }

 private:
  // The marker tokens other than im_end, in the order a token is tested against them.
  enum Marker : std::uint8_t { kThinkStart, kThinkEnd, kToolCallStart, kToolCallEnd };
  static constexpr std::uint8_t kMarkerCount = 4;
  static constexpr std::uint8_t kNotAMarker = kMarkerCount;

  QwenParser(SharedTokenizer tokenizer, std::array<std::optional<Rank>, kMarkerCount> markers,
             Rank im_end, bool starts_in_thinking, QwenFlavor::Tag flavor,
             StringParamsByTool string_parameters);

  // The marker `token` stands for, or kNotAMarker.
  std::uint8_t classify(Rank token) const;
  ParseResult<void> read_text(Rank token, std::vector<Update>& out);
  ParseResult<void> read_marker(Marker marker, std::vector<Update>& out);
  ParseResult<void> read_im_end(std::vector<Update>& out);
  // Thinking text: prepends the held line feeds and holds back the trailing ones. Returns the
  // text to stream (possibly empty).
  std::string release_thinking(std::string text);
  // Completes the open text or thinking block when it holds text; otherwise only leaves it.
  void close_block(std::vector<Update>& out);
  ParseResult<void> close_tool_call(std::vector<Update>& out);

  SharedTokenizer tokenizer_;
  std::array<std::optional<Rank>, kMarkerCount> markers_;
  Rank im_end_;
  StringParamsByTool string_parameters_;
  QwenFlavor::Tag flavor_;
  bool starts_in_thinking_;

  // Parse state, back to its starting values by reset().
  StreamingUtf8Decoder decoder_;
  std::string block_text_;
  std::size_t held_line_feeds_ = 0;
  std::uint32_t content_index_ = 0;
  Block block_ = Block::kNone;
  bool header_pending_ = false;  // the first thinking block's NewMessage is still to come
  bool strip_leading_newlines_ = false;
  bool ended_ = false;
  bool complete_ = false;
  bool received_any_ = false;
};

}  // namespace ossel::qwen
