// QwenParser: one switch on the token's marker kind per fed token, then a step of the block
// state machine (see the header for the grammar and what is buffered).
//
// Cost (bench/qwen_parser, through CompletionParser): about 115 ns per token at 1k tokens and
// 120 at 32k, against 4-11 ns per token for one decode of the same ids. About half of it is
// the streaming decoder (perf), which decodes each token's bytes and then its text.
#include "ossel/formats/qwen/qwen_parser.h"

#include <fmt/format.h>

#include <utility>

#include "ossel/base/unicode.h"
#include "ossel/formats/qwen/qwen_format.h"
#include "ossel/formats/qwen/qwen_tool_call_parser.h"

namespace ossel::qwen {
namespace {

std::string_view block_word(bool is_thinking) { return is_thinking ? "thinking" : "tool"; }

}  // namespace

ParseResult<QwenParser> QwenParser::create(SharedTokenizer tokenizer, bool starts_in_thinking,
                                           QwenFlavor::Tag flavor,
                                           StringParamsByTool string_parameters) {
  const std::array<std::optional<Rank>, kMarkerCount> markers = {
      optional_special(*tokenizer, qwen::kThinkStart),
      optional_special(*tokenizer, qwen::kThinkEnd),
      optional_special(*tokenizer, qwen::kToolCallStart),
      optional_special(*tokenizer, qwen::kToolCallEnd),
  };
  auto im_end = tokenizer->encode_special(kImEnd);
  if (!im_end) return std::unexpected(ParseError::other(im_end.error().to_string()));
  return QwenParser(std::move(tokenizer), markers, *im_end, starts_in_thinking, flavor,
                    std::move(string_parameters));
}

QwenParser::QwenParser(SharedTokenizer tokenizer,
                       std::array<std::optional<Rank>, kMarkerCount> markers, Rank im_end,
                       bool starts_in_thinking, QwenFlavor::Tag flavor,
                       StringParamsByTool string_parameters)
    : tokenizer_(std::move(tokenizer)),
      markers_(markers),
      im_end_(im_end),
      string_parameters_(std::move(string_parameters)),
      flavor_(flavor),
      starts_in_thinking_(starts_in_thinking) {
  reset();
}

void QwenParser::reset() {
  decoder_.reset();
  block_text_.clear();
  held_line_feeds_ = 0;
  content_index_ = 0;
  block_ = starts_in_thinking_ ? Block::kThinking : Block::kNone;
  header_pending_ = starts_in_thinking_;
  strip_leading_newlines_ = false;
  ended_ = false;
  complete_ = false;
  received_any_ = false;
}

std::uint8_t QwenParser::classify(Rank token) const {
  for (std::uint8_t m = 0; m < kMarkerCount; ++m) {
    if (markers_[m] == token) return m;
  }
  return kNotAMarker;
}

ParseResult<void> QwenParser::feed(Rank token, std::vector<Update>& out) {
  received_any_ = true;
  if (ended_) {
    return std::unexpected(ParseError::other("Qwen3 parser received tokens after im_end"));
  }
  // The four tag markers are tested before im_end, as a tokenizer could (absurdly) give two
  // names one id.
  const std::uint8_t marker = classify(token);
  if (marker != kNotAMarker) return read_marker(static_cast<Marker>(marker), out);
  if (token == im_end_) return read_im_end(out);
  return read_text(token, out);
}

ParseResult<void> QwenParser::read_text(Rank token, std::vector<Update>& out) {
  auto pushed = decoder_.push_token(*tokenizer_, token);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  if (!pushed->has_value()) return {};  // held back: the character is not complete yet
  std::string text = std::move(**pushed);

  if (block_ == Block::kToolCall) {
    block_text_ += text;
    return {};
  }
  if (header_pending_) {
    header_pending_ = false;
    if (block_ == Block::kNone) block_ = Block::kText;
    open_message(out, MessageChannel::kMain);
  } else if (block_ == Block::kNone) {
    block_ = Block::kText;
    open_message(out, MessageChannel::kMain);
  }
  if (strip_leading_newlines_) {
    const std::size_t kept = text.find_first_not_of('\n');
    if (kept == std::string::npos) {
      text.clear();  // the flag stays on until some text is left
    } else {
      text.erase(0, kept);
      strip_leading_newlines_ = false;
    }
  }
  const bool is_thinking = block_ == Block::kThinking;
  if (is_thinking) text = release_thinking(std::move(text));
  if (text.empty()) return {};
  block_text_ += text;
  StreamingContent chunk{content_index_, Text{}};
  if (is_thinking) {
    chunk.content = Thinking{std::move(text)};
  } else {
    chunk.content = Text{std::move(text)};
  }
  out.emplace_back(std::move(chunk));
  return {};
}

std::string QwenParser::release_thinking(std::string text) {
  const std::size_t last_kept = text.find_last_not_of('\n');
  if (last_kept == std::string::npos) {
    // Only line feeds: all of them wait for the next token. Counting instead of prepending
    // keeps a long run of line-feed tokens linear.
    held_line_feeds_ += text.size();
    return {};
  }
  const std::size_t trailing = text.size() - last_kept - 1;
  text.resize(last_kept + 1);
  if (held_line_feeds_ != 0) text.insert(0, held_line_feeds_, '\n');
  held_line_feeds_ = trailing;
  return text;
}

void QwenParser::close_block(std::vector<Update>& out) {
  if (block_text_.empty()) {
    block_ = Block::kNone;
    strip_leading_newlines_ = false;
    held_line_feeds_ = 0;
    return;
  }
  if (block_ != Block::kText && block_ != Block::kThinking) return;
  std::string text = std::move(block_text_);
  block_text_.clear();
  if (block_ == Block::kText) {
    out.emplace_back(model_message(Text{std::move(text)}));
  } else {
    out.emplace_back(model_message(Thinking{std::move(text)}));
  }
  block_ = Block::kNone;
  strip_leading_newlines_ = false;
  held_line_feeds_ = 0;  // held line feeds end the thinking; they are never emitted
  ++content_index_;
}

ParseResult<void> QwenParser::read_im_end(std::vector<Update>& out) {
  if (block_ == Block::kToolCall) return std::unexpected(ParseError::unterminated_content());
  if (auto done = decoder_.finish(); !done) return done;
  close_block(out);
  out.emplace_back(model_message(ModelEndSampling{}));
  ended_ = true;
  complete_ = true;
  return {};
}

ParseResult<void> QwenParser::read_marker(Marker marker, std::vector<Update>& out) {
  if (auto done = decoder_.finish(); !done) return done;
  const bool is_thinking = marker == kThinkStart || marker == kThinkEnd;
  const Block marked = is_thinking ? Block::kThinking : Block::kToolCall;

  if (marker == kThinkStart || marker == kToolCallStart) {
    if (block_ == Block::kThinking || block_ == Block::kToolCall) {
      return std::unexpected(
          ParseError::other(fmt::format("nested Qwen3 {} block", block_word(is_thinking))));
    }
    close_block(out);
    block_ = marked;
    header_pending_ = false;
    block_text_.clear();
    held_line_feeds_ = 0;
    strip_leading_newlines_ = is_thinking;
    open_message(out, MessageChannel::kMain);
    return {};
  }

  if (block_ != marked) {
    return std::unexpected(ParseError::other(
        fmt::format("unexpected Qwen3 {} closing marker", block_word(is_thinking))));
  }
  if (is_thinking) {
    held_line_feeds_ = 0;
    close_block(out);
    strip_leading_newlines_ = true;  // the answer after a think block loses its line breaks
    return {};
  }
  return close_tool_call(out);
}

ParseResult<void> QwenParser::close_tool_call(std::vector<Update>& out) {
  auto call = parse_tool_call(flavor_, unicode::trim_white_space(block_text_), string_parameters_);
  if (!call) return std::unexpected(std::move(call.error()));
  out.emplace_back(model_message(std::move(*call)));
  block_ = Block::kNone;
  block_text_.clear();
  ++content_index_;
  return {};
}

ParseResult<void> QwenParser::finish(std::vector<Update>& out) {
  if (auto done = decoder_.finish(); !done) return done;
  if (block_ == Block::kThinking || block_ == Block::kToolCall) {
    return std::unexpected(ParseError::unterminated_content());
  }
  const std::size_t first_event = out.size();
  close_block(out);
  if (!received_any_ || ended_) {
    complete_ = true;
    return {};
  }
  // A turn cut off before im_end: its last events are dropped.
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(first_event), out.end());
  return std::unexpected(ParseError::unterminated_content());
}

}  // namespace ossel::qwen
