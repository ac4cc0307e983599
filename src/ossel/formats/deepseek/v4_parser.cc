// DeepSeekV4Parser: collect ids until end_of_sentence; then decode, split the reasoning at the
// first "</think>" id, parse the DSML block with substring searches and prefix tests, and on a
// failure hand the decoded turn to the repair.
#include "ossel/formats/deepseek/v4_parser.h"

#include <fmt/format.h>

#include <algorithm>

#include "ossel/base/stable_json.h"
#include "ossel/formats/deepseek/v4_repair.h"

namespace ossel::deepseek {
namespace {

// Every structural failure below is reported through this helper, so each becomes an Other error
// carrying a fixed message.
ParseError failure(std::string_view text) { return ParseError::other(std::string(text)); }

// Removes `prefix` from the front of `text` when it is there.
bool consume(std::string_view& text, std::string_view prefix) {
  // On a miss `text` is left untouched, so callers can use this for optional separators such as
  // the "\n" between calls and parameters.
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The text before the first `end` (moved past it), or nothing when `end` is absent.
std::optional<std::string_view> take_until(std::string_view& text, std::string_view end) {
  // Only the first occurrence counts. Both the taken text and the delimiter are removed from
  // `text`. For example, `a" string="true">x` with end `" string="` yields "a" and leaves
  // `true">x`.
  const std::size_t at = text.find(end);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view taken = text.substr(0, at);
  text.remove_prefix(at + end.size());
  return taken;
}

bool is_clean_name(std::string_view name) {
  // An empty name passes. Only a double quote or a line feed rejects a name, which sends such a
  // completion to the repair.
  return name.find_first_of("\"\n") == std::string_view::npos;
}

// Reads one parameter and leaves `body` just past its close. The steps are: the opener, the name
// up to `" string="`, the flag up to `">`, then the raw value up to the parameter close. Any
// missing piece fails.
ParseResult<ToolArg> parse_parameter(std::string_view& body, const DsmlMarkers& markers) {
  if (!consume(body, markers.parameter_open)) {
    return std::unexpected(failure("DeepSeek V4 parameter has an invalid opener"));
  }
  std::optional<std::string_view> name = take_until(body, "\" string=\"");
  if (!name || !is_clean_name(*name)) {
    return std::unexpected(failure("DeepSeek V4 parameter has an invalid name"));
  }
  std::optional<std::string_view> flag = take_until(body, "\">");
  if (!flag) return std::unexpected(failure("DeepSeek V4 parameter has an invalid string flag"));
  std::optional<std::string_view> raw = take_until(body, markers.parameter_close);
  if (!raw) return std::unexpected(failure("DeepSeek V4 parameter is not closed"));
  // With flag "true" the value goes through dsml_string_value. With "false" the raw text must
  // parse as JSON, but the stored argument is that raw text with its separators pythonized, not a
  // re-serialization of the parsed value. Any other flag fails.
  if (*flag == "true") return ToolArg{std::string(*name), dsml_string_value(*raw)};
  if (*flag == "false") {
    auto value = json::parse(*raw);
    if (!value) {
      return std::unexpected(ParseError::content(ContentParseError::JsonSyntax{fmt::format(
          "DeepSeek V4 parameter {} is not JSON: {}", *name, value.error().text())}));
    }
    return ToolArg{std::string(*name), stable_json::pythonize_json_separators(*raw)};
  }
  return std::unexpected(
      ParseError::other(fmt::format("DeepSeek V4 parameter has invalid string flag {}", *flag)));
}

// Reads one invoke and leaves `block` just past its close. The name ends at `">` followed by a
// line feed. The text up to invoke_close is the body, which is then read as parameters.
ParseResult<InvokeTool> parse_call(std::string_view& block, const DsmlMarkers& markers) {
  if (!consume(block, markers.invoke_open)) {
    return std::unexpected(failure("DeepSeek V4 tool call has an invalid opener"));
  }
  std::optional<std::string_view> name = take_until(block, "\">\n");
  if (!name || !is_clean_name(*name)) {
    return std::unexpected(failure("DeepSeek V4 tool call has an invalid name"));
  }
  std::optional<std::string_view> body = take_until(block, markers.invoke_close);
  if (!body) return std::unexpected(failure("DeepSeek V4 tool call is not closed"));
  StructuredToolCall call{.name = std::string(*name)};
  // Each round consumes one whole parameter and at most one line feed. Any other text between
  // parameters fails the next opener check. An empty body gives a call with no arguments.
  while (!body->empty()) {
    ParseResult<ToolArg> arg = parse_parameter(*body, markers);
    if (!arg) return std::unexpected(std::move(arg.error()));
    call.args.push_back(std::move(*arg));
    consume(*body, "\n");
  }
  return InvokeTool::structured(std::move(call));
}

}  // namespace

bool has_tool_call_markup(std::string_view text, const V4Rules& rules) {
  // Restarting at at + 1 finds every occurrence of the prefix, including overlapping ones. Each
  // occurrence is tested only against the text right after it.
  for (std::size_t at = text.find(kDsmlPrefix); at != std::string_view::npos;
       at = text.find(kDsmlPrefix, at + 1)) {
    const std::string_view after = text.substr(at + kDsmlPrefix.size());
    if (after.starts_with(rules.calls_tag) || after.starts_with(rules.invoke_tag)) return true;
  }
  return text.find("<invoke") != std::string_view::npos;
}

Message make_v4_message(Content content, std::optional<std::string> tool_name) {
  Message message = model_message(std::move(content), "main");
  message.author.name = std::move(tool_name);
  return message;
}

// Messages are appended in a fixed order: thinking, text, one per call, then ModelEndSampling. The
// end marker is written only when there was at least one call.
void append_v4_messages(V4Completion completion, std::vector<Update>& out) {
  if (!completion.thinking.empty()) {
    out.emplace_back(make_v4_message(Thinking{std::move(completion.thinking)}));
  }
  if (!completion.text.empty()) out.emplace_back(make_v4_message(Text{std::move(completion.text)}));
  if (completion.calls.empty()) return;
  for (InvokeTool& call : completion.calls) {
    // The name is copied before the call is moved into the message, because the message's author
    // name comes from it.
    std::string name = call.name;
    out.emplace_back(make_v4_message(std::move(call), std::move(name)));
  }
  out.emplace_back(make_v4_message(ModelEndSampling{}));
}

// Only the first tool_calls_open is used, and everything before it is visible text. For
// "hi<open>…<close>", text is "hi". The block must end exactly with the close, so any text after
// it fails.
ParseResult<V4Completion> parse_v4_content(std::string_view content, const DsmlMarkers& markers,
                                           const V4Rules& rules) {
  V4Completion parsed;
  const std::size_t open = content.find(markers.tool_calls_open);
  if (open == std::string_view::npos) {
    // Tool-call markup without a proper opener is a failure, not text, so the caller can hand the
    // turn to the repair.
    if (has_tool_call_markup(content, rules)) {
      return std::unexpected(failure("DeepSeek V4 completion contains malformed tool-call markup"));
    }
    parsed.text = std::string(content);
    return parsed;
  }
  parsed.text = std::string(content.substr(0, open));
  std::string_view block = content.substr(open + markers.tool_calls_open.size());
  if (!block.ends_with(markers.tool_calls_close)) {
    return std::unexpected(failure("DeepSeek V4 tool-call block is not closed"));
  }
  block.remove_suffix(markers.tool_calls_close.size());
  // Calls may be separated by at most one line feed each. Anything else there fails the next
  // invoke opener check.
  while (!block.empty()) {
    ParseResult<InvokeTool> call = parse_call(block, markers);
    if (!call) return std::unexpected(std::move(call.error()));
    parsed.calls.push_back(std::move(*call));
    consume(block, "\n");
  }
  return parsed;
}

// --------------------------------------------------------------------------------- parser

ParseResult<DeepSeekV4Parser> DeepSeekV4Parser::create(
    SharedTokenizer tokenizer, std::uint8_t tag_set, bool thinking,
    std::optional<std::vector<DeclaredToolSchema>> tools) {
  // The end_of_sentence id is looked up once here, so feed only compares ids.
  auto eos = tokenizer->encode_special(kEndOfSentence);
  if (!eos) return std::unexpected(ParseError::other(eos.error().to_string()));
  return DeepSeekV4Parser(std::move(tokenizer), *eos, v4_rules(tag_set), thinking,
                          std::move(tools));
}

// Clears the buffered ids and both flags. The tokenizer, rules, mode and schemas stay as
// configured.
void DeepSeekV4Parser::reset() {
  tokens_.clear();
  eos_seen_ = false;
  complete_ = false;
}

ParseResult<void> DeepSeekV4Parser::feed(Rank token, std::vector<Update>& out) {
  // This check comes before the push, so a token fed after EOS leaves the buffer unchanged.
  if (eos_seen_) return std::unexpected(failure("DeepSeek V4 parser received tokens after EOS"));
  tokens_.push_back(token);
  complete_ = false;
  if (token != eos_token_) return {};
  eos_seen_ = true;
  complete_ = true;
  // The whole parse runs inside the feed call that receives EOS, and its failure is that call's
  // result.
  return parse_completion(out);
}

ParseResult<void> DeepSeekV4Parser::finish(std::vector<Update>& /*out*/) {
  // A parser that was never fed is complete and emits nothing. After EOS the messages were already
  // emitted by feed, so finish has nothing left to do.
  if (tokens_.empty()) {
    complete_ = true;
    return {};
  }
  if (!eos_seen_) return std::unexpected(ParseError::unterminated_content());
  return {};
}

// The turn is decoded in parts (reasoning and content, without the "</think>" and
// end_of_sentence tokens) and the full text is joined from them: decode_strict of a
// concatenation is the concatenation of the parts' decodes, and a part fails to decode exactly
// when the whole does, since the two special tokens between the parts decode to complete ASCII
// texts. So the turn is decoded once instead of twice (bench/deepseek_v4: parse 3.0x -> 2.0x a
// decode of the same ids).
ParseResult<void> DeepSeekV4Parser::parse_completion(std::vector<Update>& out) const {
  const std::span<const Rank> all(tokens_);
  // The last id is EOS, because parse_completion is called only from feed right after EOS was
  // pushed.
  const std::span<const Rank> turn = all.first(all.size() - 1);
  std::optional<ParseError> failure_of_split;
  std::optional<std::size_t> think_end_at;
  std::optional<Rank> think_end;
  // In thinking mode the turn splits at the first </think> id. If that id is missing, the failure
  // is recorded but decoding goes on, so the repair still gets the text.
  if (thinking_) {
    auto id = tokenizer_->encode_special(kThinkClose);
    if (!id) {
      failure_of_split = ParseError::other(id.error().to_string());
    } else {
      think_end = *id;
      const auto at = std::find(turn.begin(), turn.end(), *id);
      if (at == turn.end()) {
        failure_of_split = failure("DeepSeek V4 thinking completion is missing </think>");
      } else {
        think_end_at = static_cast<std::size_t>(at - turn.begin());
      }
    }
  }
  // When no split point was found, the reasoning is empty and the content is the whole turn.
  const std::span<const Rank> reasoning_ids =
      think_end_at ? turn.first(*think_end_at) : turn.first(0);
  const std::span<const Rank> content_ids = think_end_at ? turn.subspan(*think_end_at + 1) : turn;
  auto reasoning = tokenizer_->decode_strict(reasoning_ids);
  auto content = tokenizer_->decode_strict(content_ids);
  // EOS is decoded on its own so that the full text can be rebuilt later without decoding all ids
  // again.
  auto eos_text = tokenizer_->decode_strict(all.last(1));
  if (!reasoning || !content || !eos_text) {
    // After a part fails, the full decode runs only to pick the error to report. Its error is
    // preferred, and the sampled tokens are attached. No repair follows.
    auto full = tokenizer_->decode_strict(all);
    const TokenizerError& error =
        !full ? full.error() : (!reasoning ? reasoning.error()
                                           : (!content ? content.error() : eos_text.error()));
    return std::unexpected(ParseError::other(error.to_string()).with_sampled_tokens(tokens_));
  }

  // A split failure skips the strict parse and goes straight to the repair path.
  ParseResult<V4Completion> parsed =
      failure_of_split ? ParseResult<V4Completion>(std::unexpected(*failure_of_split))
                       : parse_v4_content(*content, markers_, *rules_);
  if (parsed) {
    // In chat mode the reasoning is always empty, so no Thinking message is emitted.
    parsed->thinking = std::move(*reasoning);
    append_v4_messages(std::move(*parsed), out);
    return {};
  }
  // Rebuilds the text of every id: reasoning, the </think> text (only when a split was found),
  // content and EOS. When the split failed, reasoning is empty and content already holds the whole
  // turn.
  std::string full_text = std::move(*reasoning);
  if (think_end_at) {
    const Rank think_end_id[] = {*think_end};
    auto think_end_text = tokenizer_->decode_strict(think_end_id);
    if (!think_end_text) {
      return std::unexpected(ParseError::other(think_end_text.error().to_string()));
    }
    full_text += *think_end_text;
  }
  full_text += *content;
  full_text += *eos_text;
  std::optional<RepairedCompletion> repaired =
      recover_v4_tool_calls(full_text, *rules_, thinking_, tool_schemas_);
  if (repaired) {
    V4Completion completion{std::move(repaired->thinking), std::move(repaired->text), {}};
    for (const RepairedToolCall& call : repaired->tool_calls) {
      completion.calls.push_back(repaired_call_to_invoke_tool(call));
    }
    append_v4_messages(std::move(completion), out);
    return {};
  }
  // When the repair recovers nothing, a turn that still holds markup gets a fixed instruction to
  // re-emit. Otherwise the original strict-parse error is returned.
  if (has_tool_call_markup(full_text, *rules_)) {
    return std::unexpected(failure(
        "the DeepSeek V4 tool call was malformed and could not be parsed; re-emit it using the "
        "declared tool-call format"));
  }
  return std::unexpected(std::move(parsed.error()));
}

}  // namespace ossel::deepseek
