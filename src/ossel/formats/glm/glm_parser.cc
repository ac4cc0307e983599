// GlmParser: the streaming pass (one phase switch per token) and the final pass (reasoning,
// answer text and the tool-call block scan over the recorded tokens).
//
// Cost (bench/glm_format, through CompletionParser, feed and finish): about 115 ns per token
// at 1k tokens and 130 at 32k, against 4-12 ns per token for one decode of the same ids; 117
// ns per token on 16k "<tool_call>" followed by 16k "</tool_call>" (the scan's worst case).
#include "ossel/formats/glm/glm_parser.h"

#include <algorithm>
#include <utility>

#include "ossel/base/unicode.h"
#include "ossel/base/utf8.h"
#include "ossel/formats/glm/glm_format.h"
#include "ossel/formats/glm/glm_tools.h"

namespace ossel::glm {
namespace {

bool contains_white_space(std::string_view text) {
  for (const utf8::CharAt& c : utf8::chars(text)) {
    if (unicode::is_white_space(c.code_point)) return true;
  }
  return false;
}

// A name or key the block scan accepts: not empty, no "<".
bool is_acceptable_key(std::string_view text) {
  return !text.empty() && text.find('<') == std::string_view::npos;
}

}  // namespace

// The state of one block scan: the unmatched starts, the attempts left, the calls found and
// the token ranges [first, last] they cover.
//
// When an end meets several unmatched starts, each earlier start's body holds the later
// "<tool_call>" tokens and is rejected for its name, but only after its name run is decoded:
// 1024 attempts over long bodies cost 1024 decodes of up to the whole content (bench/
// glm_format's worst case: 14 us per token). So from the first such end on, the scan keeps an
// index of the content: the next marker and the next "<arg_key>" after each position, and
// whether the content is valid UTF-8 as a whole. A name run starts right after "<tool_call>" and
// ends right before "<arg_key>" or "</tool_call>", all ASCII, so in valid content it decodes,
// and it is rejected without decoding when it holds a marker (every marker's text holds "<").
struct GlmParser::Scan {
  std::vector<std::size_t> pending;
  std::size_t budget = kBlockAttemptBudget;
  std::vector<Call> calls;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // The index, built on demand; positions relative to `base`.
  bool is_indexed = false;
  bool is_valid_content = false;
  std::size_t base = 0;
  std::vector<std::size_t> next_marker;
  std::vector<std::size_t> next_key;
};

GlmParser::GlmParser(SharedTokenizer tokenizer, std::optional<StringParamsByTool> string_params)
    : tokenizer_(std::move(tokenizer)), string_params_(std::move(string_params)) {
  const std::pair<std::string_view, Marker> names[] = {
      // The class's marker names shadow the format's: the spellings are named by namespace.
      {glm::kThinkStart, kThinkStart},       {glm::kThinkEnd, kThinkEnd},
      {glm::kToolCallStart, kToolCallStart}, {glm::kToolCallEnd, kToolCallEnd},
      {glm::kArgKeyStart, kArgKeyStart},     {glm::kArgKeyEnd, kArgKeyEnd},
      {glm::kArgValueStart, kArgValueStart}, {glm::kArgValueEnd, kArgValueEnd},
      {kParserStopTokens[0], kStop},  {kParserStopTokens[1], kStop},
      {kParserStopTokens[2], kStop},  {kParserStopTokens[3], kStop},
  };
  static_assert(std::size(names) == kMarkerIdCount);
  for (const auto& [name, marker] : names) {
    if (auto id = optional_special(*tokenizer_, name)) {
      marker_ids_[marker_id_count_++] = {*id, marker};
    }
  }
}

void GlmParser::reset() {
  tokens_.clear();
  stop_at_ = std::string::npos;
  think_end_ = std::string::npos;
  decoder_.reset();
  started_ = false;
  phase_ = Phase::kAwaitingThinking;
}

GlmParser::Marker GlmParser::classify(Rank token) const {
  for (std::size_t i = 0; i < marker_id_count_; ++i) {
    if (marker_ids_[i].first == token) return marker_ids_[i].second;
  }
  return kNotAMarker;
}

ParseResult<void> GlmParser::finish_decoder() {
  if (ParseResult<void> done = decoder_.finish(); !done) {
    return std::unexpected(std::move(done.error()).with_sampled_tokens(tokens_));
  }
  return {};
}

ParseResult<void> GlmParser::feed(Rank token, std::vector<Update>& out) {
  tokens_.push_back(token);
  if (!started_) {
    started_ = true;
    open_message(out, std::nullopt);
  }
  const Marker marker = classify(token);
  if (stop_at_ == std::string::npos) {
    if (marker == kStop) {
      stop_at_ = tokens_.size() - 1;
    } else if (marker == kThinkEnd && think_end_ == std::string::npos) {
      think_end_ = tokens_.size() - 1;
    }
  }
  if (phase_ != Phase::kDone && marker == kStop) {
    if (ParseResult<void> done = finish_decoder(); !done) return done;
    phase_ = Phase::kDone;
    decoder_.reset();
  }
  switch (phase_) {
    case Phase::kAwaitingThinking:
    case Phase::kInThinking: {
      if (marker == kThinkEnd) {
        if (ParseResult<void> done = finish_decoder(); !done) return done;
        phase_ = Phase::kInContent;
        decoder_.reset();
        return {};
      }
      if (marker == kThinkStart && phase_ == Phase::kAwaitingThinking) return {};
      auto text = decoder_.push_token(*tokenizer_, token);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!text->has_value()) return {};
      phase_ = Phase::kInThinking;
      if (!(*text)->empty()) out.emplace_back(StreamingContent{0, Thinking{std::move(**text)}});
      return {};
    }
    case Phase::kInContent: {
      auto text = decoder_.push_token(*tokenizer_, token);
      if (!text) return std::unexpected(std::move(text.error()));
      if (text->has_value() && !(*text)->empty()) {
        out.emplace_back(StreamingContent{1, Text{std::move(**text)}});
      }
      return {};
    }
    case Phase::kDone:
      return {};
  }
  return {};
}

ParseResult<std::string> GlmParser::decode(std::size_t begin, std::size_t end) const {
  const std::span<const Rank> ids(tokens_.data() + begin, end - begin);
  ParseResult<std::string> text = decode_content_utf8(*tokenizer_, ids);
  if (!text) return std::unexpected(std::move(text.error()).with_sampled_tokens(tokens_));
  return text;
}

bool GlmParser::is_blank_token(std::size_t i) const {
  const Rank one[] = {tokens_[i]};
  TokenizerResult<std::string> text = tokenizer_->decode_strict(one);
  return text && unicode::trim_white_space(*text).empty();
}

bool GlmParser::is_string_param(const std::string& tool, const std::string& key) const {
  if (!string_params_.has_value() || string_params_->empty()) return false;
  auto found = string_params_->find(tool);
  return found != string_params_->end() && found->second.contains(key);
}

void GlmParser::index_content(std::size_t begin, std::size_t end, Scan& scan) const {
  scan.is_indexed = true;
  scan.base = begin;
  const std::size_t n = end - begin;
  scan.next_marker.assign(n + 1, end);
  scan.next_key.assign(n + 1, end);
  for (std::size_t i = n; i-- > 0;) {
    const Marker marker = classify(tokens_[begin + i]);
    scan.next_marker[i] = marker != kNotAMarker ? begin + i : scan.next_marker[i + 1];
    scan.next_key[i] = marker == kArgKeyStart ? begin + i : scan.next_key[i + 1];
  }
  const std::span<const Rank> content(tokens_.data() + begin, n);
  scan.is_valid_content = tokenizer_->decode_strict(content).has_value();
}

ParseResult<std::optional<GlmParser::Call>> GlmParser::read_block(std::size_t begin,
                                                                  std::size_t end,
                                                                  const Scan& scan,
                                                                  bool& drop_start) const {
  using Outcome = ParseResult<std::optional<Call>>;
  const Outcome try_next = std::optional<Call>();
  drop_start = false;
  // The first token at or after `from` in the body that is `marker`, or `end`.
  auto find = [&](std::size_t from, Marker marker) {
    for (std::size_t i = from; i < end; ++i) {
      if (classify(tokens_[i]) == marker) return i;
    }
    return end;
  };

  std::size_t first_key;
  if (scan.is_indexed) {
    first_key = std::min(scan.next_key[begin - scan.base], end);
    if (scan.is_valid_content && scan.next_marker[begin - scan.base] < first_key) return try_next;
  } else {
    first_key = find(begin, kArgKeyStart);
  }
  ParseResult<std::string> name_text = decode(begin, first_key);
  if (!name_text) return std::unexpected(std::move(name_text.error()));
  Call call{std::string(unicode::trim_white_space(*name_text)), {}};
  if (!is_acceptable_key(call.name) || contains_white_space(call.name)) return try_next;

  std::size_t i = first_key;
  while (i < end) {
    if (classify(tokens_[i]) != kArgKeyStart) {
      if (!is_blank_token(i)) return try_next;
      ++i;
      continue;
    }
    const std::size_t key_end = find(i + 1, kArgKeyEnd);
    if (key_end == end) return try_next;  // also when "<arg_key>" is the last token
    ParseResult<std::string> key_text = decode(i + 1, key_end);
    if (!key_text) return std::unexpected(std::move(key_text.error()));
    std::string key(unicode::trim_white_space(*key_text));
    if (!is_acceptable_key(key) || key_end + 1 == end) return try_next;
    std::size_t value_start = key_end + 1;
    while (value_start < end && classify(tokens_[value_start]) != kArgValueStart) {
      if (!is_blank_token(value_start)) return try_next;
      ++value_start;
    }
    if (value_start == end || value_start + 1 == end) return try_next;
    const std::size_t value_end = find(value_start + 1, kArgValueEnd);
    if (value_end == end) return try_next;
    for (std::size_t j = value_start + 1; j < value_end; ++j) {
      const Marker inner = classify(tokens_[j]);
      if (inner == kArgKeyStart || inner == kArgValueStart) {
        drop_start = true;
        return try_next;
      }
    }
    ParseResult<std::string> value_text = decode(value_start + 1, value_end);
    if (!value_text) return std::unexpected(std::move(value_text.error()));
    const json::Value typed =
        coerce_tool_argument(*value_text, is_string_param(call.name, key));
    std::string stored = glm_argument_text(typed);
    auto same_key = std::find_if(call.args.begin(), call.args.end(),
                                 [&](const ToolArg& arg) { return arg.name == key; });
    if (same_key != call.args.end()) {
      same_key->value = std::move(stored);
    } else {
      call.args.push_back(ToolArg{std::move(key), std::move(stored)});
    }
    i = value_end + 1;
  }
  return std::optional<Call>(std::move(call));
}

ParseResult<void> GlmParser::scan_blocks(std::size_t begin, std::size_t end, Scan& scan) const {
  for (std::size_t e = begin; e < end; ++e) {
    const Marker marker = classify(tokens_[e]);
    if (marker == kToolCallStart) {
      scan.pending.push_back(e);
      continue;
    }
    if (marker != kToolCallEnd) continue;
    if (scan.pending.size() > 1 && !scan.is_indexed) index_content(begin, end, scan);
    // The list changes only right before the loop stops, so it is walked in place.
    for (std::size_t at = 0; at < scan.pending.size(); ++at) {
      if (scan.budget == 0) return {};
      --scan.budget;
      const std::size_t s = scan.pending[at];
      bool drop_start = false;
      ParseResult<std::optional<Call>> block = read_block(s + 1, e, scan, drop_start);
      if (!block) return std::unexpected(std::move(block.error()));
      if (block->has_value()) {
        scan.calls.push_back(std::move(**block));
        scan.ranges.emplace_back(s, e);
        scan.pending.clear();
        break;
      }
      if (drop_start) {
        scan.pending.erase(scan.pending.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
    }
  }
  return {};
}

ParseResult<void> GlmParser::finish(std::vector<Update>& out) {
  if (ParseResult<void> done = finish_decoder(); !done) return done;
  if (tokens_.empty()) {
    reset();
    return {};
  }
  const bool saw_stop = stop_at_ != std::string::npos;
  const std::size_t stop_at = saw_stop ? stop_at_ : tokens_.size();
  const std::size_t think_end = think_end_ != std::string::npos ? think_end_ : stop_at;
  // Reasoning: before "</think>" (or the stop), without leading "<think>" tokens.
  std::size_t reasoning_begin = 0;
  while (reasoning_begin < think_end && classify(tokens_[reasoning_begin]) == kThinkStart) {
    ++reasoning_begin;
  }
  ParseResult<std::string> reasoning = decode(reasoning_begin, think_end);
  if (!reasoning) return std::unexpected(std::move(reasoning.error()));

  // Content: after "</think>", up to the stop; markup is read only here.
  const std::size_t content_begin = think_end < stop_at ? think_end + 1 : stop_at;
  Scan scan;
  if (ParseResult<void> scanned = scan_blocks(content_begin, stop_at, scan); !scanned) {
    return scanned;
  }
  std::vector<Rank> answer_ids;
  answer_ids.reserve(stop_at - content_begin);
  std::size_t next_range = 0;
  for (std::size_t i = content_begin; i < stop_at; ++i) {
    if (next_range < scan.ranges.size() && i == scan.ranges[next_range].first) {
      i = scan.ranges[next_range++].second;
      continue;
    }
    answer_ids.push_back(tokens_[i]);
  }
  ParseResult<std::string> answer = decode_content_utf8(*tokenizer_, answer_ids);
  if (!answer) return std::unexpected(std::move(answer.error()).with_sampled_tokens(tokens_));

  const std::string_view reasoning_text = unicode::trim_white_space(*reasoning);
  if (!reasoning_text.empty()) {
    out.emplace_back(model_message(Thinking{std::string(reasoning_text)}));
  }
  const std::string_view answer_text = unicode::trim_white_space(*answer);
  if (!answer_text.empty()) out.emplace_back(model_message(Text{std::string(answer_text)}));
  for (Call& call : scan.calls) {
    // The tool call's author is named after the tool.
    Message message = model_message(InvokeTool::structured(
        StructuredToolCall{call.name, std::move(call.args), {}, {}}));
    message.author.name = std::move(call.name);
    out.emplace_back(std::move(message));
  }
  out.emplace_back(end_sampling_message(!saw_stop));
  reset();
  return {};
}

std::string glm_argument_text(const json::Value& value) {
  std::string out;
  append_spaced_json(out, value, false);
  return out;
}

}  // namespace ossel::glm
