// DeepSeekParser: per token, the after-end_of_sentence check, then one step of the tool-call
// state machine (see the header for the grammar and what is buffered).
#include "ossel/formats/deepseek/deepseek_parser.h"

#include <fmt/format.h>

#include <utility>

#include "ossel/base/debug_text.h"
#include "ossel/base/json.h"

namespace ossel::deepseek {
namespace {

// A completed message of the parser: author Model without a name, channel "main" (Main), no
// metadata.
Update complete_model_message(Content content) {
  return Update(model_message(std::move(content), "main"));
}

ParseError json_syntax(std::string detail) {
  return ParseError::content(ContentParseError::JsonSyntax{std::move(detail)});
}

}  // namespace

ParseResult<DeepSeekParser> DeepSeekParser::create(SharedTokenizer tokenizer,
                                                   DeepSeekVariant variant) {
  // Only end_of_sentence must exist. The other markers go through optional_special, so a
  // vocabulary without some of them (V3 has no think specials) still builds a parser.
  const Rules& rules = rules_of(variant);
  auto eos = tokenizer->encode_special(kEndOfSentence);
  if (!eos) return std::unexpected(ParseError::other(eos.error().to_string()));
  const ChatTokenizer& t = *tokenizer;
  const Markers markers{
      optional_special(t, kThinkOpen),      optional_special(t, kThinkClose),
      optional_special(t, kAssistant),      optional_special(t, kToolCallsBegin),
      optional_special(t, kToolCallsEnd),   optional_special(t, kToolCallBegin),
      optional_special(t, kToolCallEnd),    optional_special(t, kToolSep),
  };
  return DeepSeekParser(std::move(tokenizer), rules, markers, *eos);
}

// Returns to the state of a fresh completion. in_thinking_ restarts true for the variants whose
// prefix opened the think block (R1, V3.1 thinking).
void DeepSeekParser::reset() {
  pending_.clear();
  pending_tool_name_.reset();
  tool_state_ = ToolState::kOutside;
  in_thinking_ = rules_->starts_in_thinking;
  after_eos_ = false;
  complete_ = false;
  group_closed_ = false;
  started_ = false;
}

ParseResult<std::string> DeepSeekParser::take_pending_text() {
  // The buffer is moved out before decoding, so pending_ is empty afterwards even when decoding
  // fails; the failed tokens travel with the error instead.
  std::vector<Rank> tokens = std::move(pending_);
  pending_.clear();
  auto text = tokenizer_->decode_strict(tokens);
  if (!text) {
    return std::unexpected(
        ParseError::other(text.error().to_string()).with_sampled_tokens(std::move(tokens)));
  }
  return std::move(*text);
}

// Emits the whole buffer as one complete message: Thinking or Text, chosen by in_thinking_ at the
// moment of flushing. An empty buffer emits nothing.
ParseResult<void> DeepSeekParser::flush_pending(std::vector<Update>& out) {
  if (pending_.empty()) return {};
  auto text = take_pending_text();
  if (!text) return std::unexpected(std::move(text.error()));
  if (in_thinking_) {
    out.push_back(complete_model_message(Thinking{std::move(*text)}));
  } else {
    out.push_back(complete_model_message(Text{std::move(*text)}));
  }
  return {};
}

ParseResult<void> DeepSeekParser::flush_final(std::vector<Update>& out) {
  // Only a variant that splits textual thinking (V3) looks for a think block in the decoded text,
  // and only its first <think>…</think> pair is split out.
  if (!rules_->splits_textual_thinking) return flush_pending(out);
  if (pending_.empty()) return {};
  auto decoded = take_pending_text();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  std::string& text = *decoded;
  const std::size_t open = text.find(kThinkOpen);
  if (open == std::string::npos) {
    out.push_back(complete_model_message(Text{std::move(text)}));
    return {};
  }
  const std::size_t body = open + kThinkOpen.size();
  // The close marker is searched only after the opening one. For "a<think>b</think>c" this gives
  // Text "a", Thinking "b", Text "c". For "<think></think>x" it gives only Text "x".
  const std::size_t close = text.find(kThinkClose, body);
  if (close == std::string::npos) {
    return std::unexpected(
        ParseError::other("DeepSeek V3 completion contains an unterminated <think> block"));
  }
  if (open != 0) out.push_back(complete_model_message(Text{text.substr(0, open)}));
  // An empty block gives no message, as an empty block between think specials gives none (the
  // completion parser refuses an empty message as an empty response).
  if (close != body) {
    out.push_back(complete_model_message(Thinking{text.substr(body, close - body)}));
  }
  const std::size_t after = close + kThinkClose.size();
  if (after < text.size()) out.push_back(complete_model_message(Text{text.substr(after)}));
  return {};
}

ParseResult<void> DeepSeekParser::feed(Rank token, std::vector<Update>& out) {
  started_ = true;
  // After end_of_sentence only Assistant (a new model turn) or tool_calls_begin (a call group
  // after the answer) may follow; any other token is an error.
  if (after_eos_) {
    if (token == markers_.assistant) {
      after_eos_ = false;
      complete_ = false;
      in_thinking_ = rules_->starts_in_thinking;  // a new model turn
      return {};
    }
    if (token == markers_.tool_calls_begin) {
      after_eos_ = false;
      complete_ = false;
      tool_state_ = ToolState::kBetweenCalls;
      return {};
    }
    return std::unexpected(
        ParseError::other("DeepSeek parser received tokens after end_of_sentence"));
  }
  // Every fed token reopens the message, so finish() fails unless a later token completes it
  // again.
  complete_ = false;
  // end_of_sentence inside a call group means the group was never closed with tool_calls_end.
  if (token == eos_ && tool_state_ != ToolState::kOutside) {
    return std::unexpected(ParseError::unterminated_content());
  }
  switch (tool_state_) {
    case ToolState::kOutside:
      return feed_outside(token, out);
    case ToolState::kBetweenCalls:
      return feed_between_calls(token);
    case ToolState::kCallHeader:
      return feed_call_header(token);
    case ToolState::kCallBody:
      return feed_call_body(token, out);
  }
  return {};
}

ParseResult<void> DeepSeekParser::feed_outside(Rank token, std::vector<Update>& out) {
  if (token == eos_) {
    // If a call group just closed and no text followed, its calls were already emitted and there
    // is nothing to flush; clearing the flag limits it to this end_of_sentence.
    if (group_closed_ && pending_.empty()) {
      group_closed_ = false;
    } else {
      // A think block still open when the turn ends was never thinking: it is the answer.
      if (rules_->starts_in_thinking) in_thinking_ = false;
      if (auto flushed = flush_final(out); !flushed) return flushed;
    }
    // From here the next token must open a new turn or a call group (see feed).
    after_eos_ = true;
    complete_ = true;
    return {};
  }
  if (token == markers_.think_open) {
    // Text before the marker is flushed in the current mode, then the following tokens count as
    // thinking.
    if (auto flushed = flush_pending(out); !flushed) return flushed;
    in_thinking_ = true;
    return {};
  }
  if (token == markers_.think_close) {
    if (auto flushed = flush_pending(out); !flushed) return flushed;
    in_thinking_ = false;
    // Closing thinking completes a message, so finish() right after </think> succeeds without
    // end_of_sentence.
    complete_ = true;
    return {};
  }
  if (token == markers_.tool_calls_begin) {
    // Text before a call group goes through flush_final, so V3 textual thinking there is split as
    // well.
    if (auto flushed = flush_final(out); !flushed) return flushed;
    tool_state_ = ToolState::kBetweenCalls;
    return {};
  }
  // Any other special token is refused rather than decoded into content text.
  if (tokenizer_->is_special_token(token)) {
    return std::unexpected(
        ParseError::other(fmt::format("Unexpected special token {} in DeepSeek content", token)));
  }
  pending_.push_back(token);
  return {};
}

ParseResult<void> DeepSeekParser::feed_between_calls(Rank token) {
  if (token == markers_.tool_call_begin) {
    // Text buffered between calls must decode to exactly the "\n" separator; an empty gap is also
    // accepted.
    if (!pending_.empty()) {
      auto text = take_pending_text();
      if (!text) return std::unexpected(std::move(text.error()));
      if (*text != kCallSeparator) {
        return std::unexpected(
            ParseError::other("expected a newline between DeepSeek tool calls, got " +
                              debug_text::quoted(*text)));
      }
    }
    tool_state_ = ToolState::kCallHeader;
    return {};
  }
  if (token == markers_.tool_calls_end) {
    if (!pending_.empty()) {
      return std::unexpected(
          ParseError::other("unexpected text before the end of a DeepSeek tool-call group"));
    }
    tool_state_ = ToolState::kOutside;
    // Marks that this group's calls are already out, so an end_of_sentence that follows right away
    // emits nothing more.
    group_closed_ = true;
    return {};
  }
  if (tokenizer_->is_special_token(token)) {
    return std::unexpected(ParseError::other(
        fmt::format("unexpected special token {} between DeepSeek tool calls", token)));
  }
  pending_.push_back(token);
  return {};
}

ParseResult<void> DeepSeekParser::feed_call_header(Rank token) {
  // Tokens up to tool_sep form the header. In the fenced grammar it must read "function" and the
  // name comes later in the body; in the named grammar it is the name, kept until the call ends.
  if (token != markers_.tool_sep) {
    pending_.push_back(token);
    return {};
  }
  auto header = take_pending_text();
  if (!header) return std::unexpected(std::move(header.error()));
  if (rules_->call_grammar == CallGrammar::kFenced) {
    if (*header != kFunctionType) {
      return std::unexpected(ParseError::other("unsupported DeepSeek tool call type " +
                                               debug_text::quoted(*header)));
    }
  } else {
    pending_tool_name_ = std::move(*header);
  }
  tool_state_ = ToolState::kCallBody;
  return {};
}

ParseResult<void> DeepSeekParser::feed_call_body(Rank token, std::vector<Update>& out) {
  if (token == markers_.tool_call_end) return finish_call(out);
  pending_.push_back(token);
  return {};
}

ParseResult<void> DeepSeekParser::finish_call(std::vector<Update>& out) {
  // The body tokens are moved out first so that every failure below carries them.
  std::vector<Rank> tokens = std::move(pending_);
  pending_.clear();
  auto fail = [&tokens](ParseError error) {
    return std::unexpected(std::move(error).with_sampled_tokens(std::move(tokens)));
  };
  auto text = tokenizer_->decode_strict(tokens);
  if (!text) return fail(ParseError::other(text.error().to_string()));
  std::optional<std::string> stored_name = std::move(pending_tool_name_);
  // Cleared so the next call of the group cannot reuse this name.
  pending_tool_name_.reset();

  std::string name;
  std::string_view arguments_text;
  // A stored name means the named grammar and the whole body is the arguments. Otherwise the body
  // is split as NAME "\n" "```json\n" ARGS "\n```".
  if (stored_name.has_value()) {
    name = std::move(*stored_name);
    arguments_text = *text;
  } else {
    auto fenced = split_fenced_call(*text);
    if (!fenced) return fail(std::move(fenced.error()));
    name = std::string(fenced->name);
    arguments_text = fenced->arguments_text;
  }
  auto args = parse_call_arguments(arguments_text);
  if (!args) return fail(std::move(args.error()));
  out.push_back(complete_model_message(
      InvokeTool::structured(StructuredToolCall{std::move(name), std::move(*args), {}, {}})));
  // Back to waiting for another tool_call_begin or for tool_calls_end.
  tool_state_ = ToolState::kBetweenCalls;
  return {};
}

ParseResult<void> DeepSeekParser::finish(std::vector<Update>& out) {
  // Fails if a call group is still open, or if tokens were fed and the last one neither ended the
  // turn nor closed thinking. With no token fed, nothing is emitted and finish succeeds.
  if (tool_state_ != ToolState::kOutside || (started_ && !after_eos_ && !complete_)) {
    return std::unexpected(ParseError::unterminated_content());
  }
  if (auto flushed = flush_final(out); !flushed) return flushed;
  complete_ = true;
  return {};
}

ParseResult<std::vector<ToolArg>> parse_call_arguments(std::string_view arguments_text) {
  auto value = json::parse(arguments_text);
  if (!value) {
    return std::unexpected(
        json_syntax("DeepSeek tool arguments are not JSON: " + value.error().text()));
  }
  // Arguments must be a JSON object. Each member becomes a ToolArg keyed by its name, with the
  // value serialized back by json::to_string.
  const json::Object* object = value->as_object();
  if (object == nullptr) {
    return std::unexpected(
        ParseError::content(ContentParseError::ToolSchemaWrongType{"arguments", "object"}));
  }
  std::vector<ToolArg> args;
  args.reserve(object->size());
  for (const json::Member& member : *object) {
    args.push_back(ToolArg{member.key, json::to_string(member.value)});
  }
  return args;
}

ParseResult<FencedCall> split_fenced_call(std::string_view body) {
  // Example: "get\n```json\n{}\n```" gives a line feed at 3 and name "get". rest is 14 chars, and
  // the arguments are rest.substr(8, 14 - 8 - 4), which is "{}".
  const std::size_t line_feed = body.find('\n');
  if (line_feed == std::string_view::npos) {
    return std::unexpected(
        json_syntax("a DeepSeek tool call has no newline between its name and arguments"));
  }
  const std::string_view rest = body.substr(line_feed + 1);
  // The size check stops the two fences from overlapping. "```json\n```" starts and ends with them
  // but has 11 chars, fewer than the 12 needed.
  if (rest.size() < kFenceOpen.size() + kFenceClose.size() || !rest.starts_with(kFenceOpen) ||
      !rest.ends_with(kFenceClose)) {
    return std::unexpected(json_syntax("DeepSeek tool arguments are not inside a ```json fence"));
  }
  return FencedCall{body.substr(0, line_feed),
                    rest.substr(kFenceOpen.size(),
                                rest.size() - kFenceOpen.size() - kFenceClose.size())};
}

}  // namespace ossel::deepseek
