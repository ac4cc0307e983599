// The DeepSeek V4 renderer: construction, effort texts, the tools block, the token operations
// and the ChatRenderer operations. The turns themselves are written in v4_messages.cc.
//
// Every operation writes into one V4TokenWriter, which gathers the ordinary text between two
// special tokens and encodes it once. This gives the ids the format defines (each special as
// produced, the text written between two specials encoded as one text) without encoding
// pieces and then decoding and re-encoding them.
#include "ossel/formats/deepseek/v4_renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ossel/base/debug_text.h"
#include "ossel/base/panic.h"
#include "ossel/base/stable_json.h"
#include "ossel/chat/memoizing_tokenizer.h"
#include "ossel/chat/sft.h"
#include "ossel/chat/tool_schema.h"
#include "ossel/chat/validation.h"
#include "ossel/formats/deepseek/v4_parser.h"

namespace ossel::deepseek {
namespace {

RenderError tokenizer_failure(const TokenizerError& error) {
  // Every tokenizer error becomes an encoding_error carrying the error's display text.
  return RenderError::encoding_error(error.to_string());
}

// The 22 lines of the tools preamble; {0} the prefix, {1} {2} {3} the calls, invoke and
// parameter tags.
constexpr std::string_view kToolsPreambleTemplate =
    "## Tools\n"
    "\n"
    "You have access to a set of tools to help answer the user's question. You can invoke tools "
    "by writing a \"<{0}{1}>\" block like the following:\n"
    "\n"
    "<{0}{1}>\n"
    "<{0}{2} name=\"$TOOL_NAME\">\n"
    "<{0}{3} name=\"$PARAMETER_NAME\" string=\"true|false\">$PARAMETER_VALUE</{0}{3}>\n"
    "...\n"
    "</{0}{2}>\n"
    "<{0}{2} name=\"$TOOL_NAME2\">\n"
    "...\n"
    "</{0}{2}>\n"
    "</{0}{1}>\n"
    "\n"
    "String parameters should be specified as is and set `string=\"true\"`. For all other types "
    "(numbers, booleans, arrays, objects), pass the value in JSON format and set "
    "`string=\"false\"`.\n"
    "\n"
    "If thinking_mode is enabled (triggered by <think>), you MUST output your complete reasoning "
    "inside <think>...</think> BEFORE any tool calls or final response.\n"
    "\n"
    "Otherwise, output directly after </think> with tool calls or final response.\n"
    "\n"
    "### Available Tool Schemas\n"
    "\n";

// The texts that become special tokens inside the preamble and the closing sentence.
constexpr std::string_view kInlineSpecials[] = {kDsmlPrefix, kThinkOpen, kThinkClose};

}  // namespace

// ---------------------------------------------------------------------------- effort texts

std::string v4_effort_text(DeepSeekV4EffortKind kind, std::uint8_t level) {
  // Preview looks only at bit 0, so level 2 gives no text and level 3 the maximum text. Official
  // maps 1 to the maximum text and any level of 2 or more to the beyond-maximum text. Numeric
  // formats the level, so 75 gives "Reasoning Effort: 75 (range 1-100, …)" followed by two line
  // feeds.
  switch (kind) {
    case DeepSeekV4EffortKind::kPreview:
      return (level & 1) != 0 ? std::string(kEffortMaximumText) : std::string();
    case DeepSeekV4EffortKind::kOfficial:
      if (level == 0) return {};
      return std::string(level == 1 ? kEffortMaximumText : kEffortBeyondMaximumText);
    case DeepSeekV4EffortKind::kNumeric:
      return fmt::format(
          "Reasoning Effort: {} (range 1-100, the higher the value, the more thorough the "
          "reasoning)\n\n",
          level);
  }
  // Reached only for a kind value outside the three enumerators.
  return {};
}

std::expected<V4Effort, std::string> parse_reasoning_effort(
    std::optional<std::string_view> text, std::optional<std::uint32_t> integer) {
  // The level is 75 when neither argument is given. `text` is checked first, so the integer is
  // ignored whenever text is present. The result is always Numeric.
  std::uint8_t level = 75;
  if (text.has_value()) {
    if (*text == "low") {
      level = 50;
    } else if (*text == "high") {
      level = 75;
    } else if (*text == "max") {
      level = 100;
    } else {
      return std::unexpected(std::string(kV41EffortError));
    }
  } else if (integer.has_value()) {
    // Both 0 and 101 fail, while 1 and 100 are kept as they are.
    if (*integer < 1 || *integer > 100) return std::unexpected(std::string(kV41EffortError));
    level = static_cast<std::uint8_t>(*integer);
  }
  return V4Effort{DeepSeekV4EffortKind::kNumeric, level};
}

std::optional<V4Effort> v4_profile_effort(std::string_view profile,
                                          std::optional<std::string_view> effort) {
  using K = DeepSeekV4EffortKind;
  // An empty effort string is not the same as an absent one: under either profile, "" matches
  // nothing and gives nullopt.
  const std::string_view text = effort.value_or("");
  if (profile == "official") {
    if (!effort || text == "low") return V4Effort{K::kOfficial, 0};
    if (text == "high") return V4Effort{K::kOfficial, 1};
    if (text == "max") return V4Effort{K::kOfficial, 2};
  } else if (profile == "preview") {
    if (!effort || text == "high") return V4Effort{K::kPreview, 0};
    if (text == "max") return V4Effort{K::kPreview, 1};
  }
  return std::nullopt;
}

std::string v4_tools_preamble(const V4Rules& rules) {
  // fmt::runtime is used because the positional arguments {0} to {3} are substituted many times
  // across the template.
  return fmt::format(fmt::runtime(kToolsPreambleTemplate), kDsmlPrefix, rules.calls_tag,
                     rules.invoke_tag, rules.parameter_tag);
}

// ----------------------------------------------------------------------------- tools

RenderResult<std::optional<std::vector<DeclaredTool>>> collect_declared_tools(
    std::span<const Message> messages) {
  std::vector<DeclaredTool> tools;
  for (ToolSpecJson& spec : collect_declared_tool_specs(messages)) {
    // An empty parameters text is replaced by "{}" before parsing. The text is kept alongside the
    // parsed value, and the first text that is not JSON aborts the whole collection.
    std::string text = spec.parameters.empty() ? std::string("{}") : std::move(spec.parameters);
    auto parsed = json::parse(text);
    if (!parsed) {
      return std::unexpected(RenderError::other(fmt::format(
          "invalid parameters JSON for tool {}: {}", spec.name, parsed.error().text())));
    }
    tools.push_back(DeclaredTool{std::move(spec.name), std::move(spec.description),
                                 std::move(text), std::move(*parsed)});
  }
  // With no declarations the result is nullopt, not an empty list.
  if (tools.empty()) return std::nullopt;
  return tools;
}

// The preamble's prefix and think tags become special ids. Each tool line uses the fixed key order
// name, description, parameters. The parameters come from the stored text with separators
// pythonized, not re-serialized. Everything after the preamble's last special stays pending, so
// the schema lines and the closing sentence are encoded as one run.
void DeepSeekV4Renderer::render_tools_block(std::span<const DeclaredTool> tools,
                                            V4TokenWriter& out) const {
  out.text_with_inline_specials(tools_preamble_);
  std::string line;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const DeclaredTool& tool = tools[i];
    line.clear();
    // A line feed goes before every line except the first, so no line feed follows the last line.
    // The closing sentence supplies its own leading blank line.
    if (i != 0) line += '\n';
    line += "{\"name\": ";
    json::append_quoted(line, tool.name);
    line += ", \"description\": ";
    json::append_quoted(line, tool.description);
    line += ", \"parameters\": ";
    line += stable_json::pythonize_json_separators(tool.parameters_text);
    line += '}';
    out.text(line);
  }
  out.text_with_inline_specials(kV4ToolsClosingSentence);
}

// ---------------------------------------------------------------------------- token writer

void V4TokenWriter::flush() {
  // The pending text is cleared even when encoding fails. The failure is recorded, and later
  // writes become no-ops.
  if (pending_.empty()) return;
  auto encoded = tokenizer_.encode_ordinary(pending_);
  pending_.clear();
  if (!encoded) {
    fail(tokenizer_failure(encoded.error()));
    return;
  }
  ids_.insert(ids_.end(), encoded->begin(), encoded->end());
}

void V4TokenWriter::special(std::string_view name) {
  if (error_) return;
  // The pending text is flushed first, so its ids come before the special's id. If the flush
  // fails, the special is not written.
  flush();
  if (error_) return;
  auto id = tokenizer_.encode_special(name);
  if (!id) {
    fail(tokenizer_failure(id.error()));
    return;
  }
  ids_.push_back(*id);
}

void V4TokenWriter::text_with_inline_specials(std::string_view text) {
  while (!text.empty()) {
    std::size_t at = std::string_view::npos;
    std::string_view found;
    // Each round takes the earliest match among the three inline specials. For example,
    // "a<think>b" writes text "a", the <think> special, then text "b".
    for (std::string_view special : kInlineSpecials) {
      const std::size_t pos = text.find(special);
      if (pos < at) {
        at = pos;
        found = special;
      }
    }
    if (at == std::string_view::npos) break;
    this->text(text.substr(0, at));
    special(found);
    text.remove_prefix(at + found.size());
  }
  this->text(text);
}

RenderResult<std::vector<Rank>> V4TokenWriter::finish() && {
  // Flushes the last pending run. The first recorded error wins over any ids gathered.
  flush();
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(ids_);
}

// ------------------------------------------------------------------------ token operations

RenderResult<std::vector<Rank>> DeepSeekV4Renderer::encode_text(std::string_view text) const {
  auto encoded = tokenizer_->encode_ordinary(text);
  if (!encoded) return std::unexpected(tokenizer_failure(encoded.error()));
  return std::move(*encoded);
}

RenderResult<Rank> DeepSeekV4Renderer::encode_special_name(std::string_view name) const {
  auto id = tokenizer_->encode_special(name);
  if (!id) return std::unexpected(tokenizer_failure(id.error()));
  return *id;
}

RenderResult<std::vector<Rank>> DeepSeekV4Renderer::encode_with_inline_specials(
    std::string_view text) const {
  V4TokenWriter out(*tokenizer_);
  out.text_with_inline_specials(text);
  return std::move(out).finish();
}

// Runs between specials are decoded strictly and re-encoded. For example, [t1, t2, S, t3] becomes
// encode(decode(t1 t2)), then S, then encode(decode(t3)). Empty input gives an empty result.
RenderResult<std::vector<Rank>> DeepSeekV4Renderer::retokenize(std::span<const Rank> ids) const {
  std::vector<Rank> out;
  out.reserve(ids.size());
  std::size_t run_start = 0;
  auto flush = [&](std::size_t end) -> RenderResult<void> {
    if (run_start == end) return {};
    auto text = tokenizer_->decode_strict(ids.subspan(run_start, end - run_start));
    if (!text) return std::unexpected(tokenizer_failure(text.error()));
    auto encoded = tokenizer_->encode_ordinary(*text);
    if (!encoded) return std::unexpected(tokenizer_failure(encoded.error()));
    out.insert(out.end(), encoded->begin(), encoded->end());
    return {};
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!tokenizer_->is_special_token(ids[i])) continue;
    if (auto flushed = flush(i); !flushed) return std::unexpected(std::move(flushed.error()));
    out.push_back(ids[i]);
    run_start = i + 1;
  }
  // This flushes the trailing run after the last special, or the whole input when it holds no
  // specials.
  if (auto flushed = flush(ids.size()); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  return out;
}

// ------------------------------------------------------------------------- construction

DeepSeekV4Renderer DeepSeekV4Renderer::make(SharedTokenizer tokenizer, std::uint8_t tag_set,
                                            bool thinking, DeepSeekV4EffortKind kind,
                                            std::uint8_t level) {
  // The renderer keeps the address of the rules that v4_rules returns for this tag set.
  const V4Rules& rules = v4_rules(tag_set);
  return DeepSeekV4Renderer(v4_effort_text(kind, level), v4_tools_preamble(rules),
                            std::move(tokenizer), rules, thinking);
}

// Always returns exactly one span, even for empty ids.
std::vector<Span> v4_single_span(std::vector<Rank> ids) {
  std::vector<Span> spans;
  spans.emplace_back(EncodedTextTokenSpan{SharedTokenList(std::move(ids))});
  return spans;
}

// ------------------------------------------------------------------- ChatRenderer operations

RenderResult<std::vector<Span>> DeepSeekV4Renderer::render(
    std::span<const Message> messages) const {
  V4TokenWriter out(*tokenizer_);
  // No begin_of_sentence and no generation prefix. `first` is false because no System special has
  // been written.
  render_v4_messages(messages, false, out);
  auto ids = std::move(out).finish();
  if (!ids) return std::unexpected(std::move(ids.error()));
  return v4_single_span(std::move(*ids));
}

RenderResult<std::vector<Rank>> DeepSeekV4Renderer::completion_ids(
    const ChatTokenizer& tokenizer, std::span<const Message> messages) const {
  V4TokenWriter out(tokenizer);
  // The order is begin_of_sentence, System (V4.1 thinking only), the effort text, then the
  // messages with the generation prefix. In chat mode the effort text is skipped even when it is
  // not empty. The effort text stays pending and is encoded together with the text that follows
  // it.
  out.special(kBeginOfSentence);
  // The effort text heads thinking-mode prompts only; V4.1 writes it inside a system turn.
  const bool system_first = thinking_ && rules_->writes_system_token;
  if (system_first) out.special(kSystem);
  if (thinking_) out.text(effort_prompt_);
  render_with_prefix(messages, system_first, out);
  return std::move(out).finish();
}

RenderResult<std::vector<Span>> DeepSeekV4Renderer::render_for_completion(
    std::span<const Message> messages) const {
  // Messages are validated before any tokenizer work.
  if (RenderResult<void> valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto ids = completion_ids(*tokenizer_, messages);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return v4_single_span(std::move(*ids));
}

RenderResult<std::vector<Span>> DeepSeekV4Renderer::render_next_message(
    std::span<const Message> conversation, std::span<const Message> new_messages) const {
  // Both lists are checked as a chain, but only the new messages are rendered: no
  // begin_of_sentence and no System.
  if (RenderResult<void> valid = validate_messages_chain(conversation, new_messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  V4TokenWriter out(*tokenizer_);
  render_with_prefix(new_messages, false, out);
  auto ids = std::move(out).finish();
  if (!ids) return std::unexpected(std::move(ids.error()));
  return v4_single_span(std::move(*ids));
}

RenderResult<std::vector<TrainingExample>> DeepSeekV4Renderer::render_for_sft(
    std::span<const Message> messages) const {
  // The prompt is built with the tokenizer passed in, which may be a memoizing one. Each action
  // renders its run of messages without the generation prefix, and its weights come from
  // loss_weights over its spans.
  const auto prompt = [this](const ChatTokenizer& tokenizer,
                             std::span<const Message> prefix) -> RenderResult<std::vector<Span>> {
    auto ids = completion_ids(tokenizer, prefix);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return v4_single_span(std::move(*ids));
  };
  const auto action = [this](const ChatTokenizer& tokenizer, std::span<const Message> conversation,
                             ActionRun run) -> RenderResult<RenderedAction> {
    V4TokenWriter out(tokenizer);
    render_v4_messages(conversation.subspan(run.start, run.end - run.start), false, out);
    auto ids = std::move(out).finish();
    if (!ids) return std::unexpected(std::move(ids.error()));
    RenderedAction rendered;
    rendered.spans = v4_single_span(std::move(*ids));
    rendered.weights = loss_weights(rendered.spans);
    return rendered;
  };
  return render_sft_by_actions(*this, messages, ActionSelection::kAllRuns, prompt, action);
}

StopCondition DeepSeekV4Renderer::stop() const {
  // stop returns a StopCondition with no error channel, so a tokenizer without end_of_sentence
  // panics.
  auto eos = encode_special_name(kEndOfSentence);
  if (!eos) {
    panic(fmt::format("V4 tokenizer has EOS: {}({})", RenderError::kind_name(eos.error().kind()),
                      debug_text::quoted(eos.error().payload())));
  }
  return StopCondition::token_ids({*eos});
}

ParserResult DeepSeekV4Renderer::make_parser(
    std::optional<std::vector<DeclaredToolSchema>> schemas,
    std::span<const Message> prompt) const {
  ParseResult<DeepSeekV4Parser> parser =
      DeepSeekV4Parser::create(tokenizer_, rules_->tag_set, thinking_, std::move(schemas));
  // A creation failure becomes an encoding_error whose text is prefixed with "ParseError: ".
  if (!parser) {
    return std::unexpected(
        RenderError::encoding_error(fmt::format("ParseError: {}", parser.error().message())));
  }
  auto completion =
      std::make_unique<CompletionParser>(std::make_unique<DeepSeekV4Parser>(std::move(*parser)));
  // Tool-call ids already present in the prompt are reserved in the wrapping CompletionParser.
  completion->reserve_prompt_tool_call_ids(prompt);
  return completion;
}

// No schemas and an empty prompt, so no ids are reserved.
ParserResult DeepSeekV4Renderer::create_parser() const { return make_parser(std::nullopt, {}); }

// Reuses collect_declared_tools, so bad parameters JSON fails the same way as in rendering. With
// no declared tools the schemas stay nullopt. Otherwise each parsed value is moved in.
ParserResult DeepSeekV4Renderer::parser_for_prompt(std::span<const Message> messages) const {
  auto tools = collect_declared_tools(messages);
  if (!tools) return std::unexpected(std::move(tools.error()));
  std::optional<std::vector<DeclaredToolSchema>> schemas;
  if (tools->has_value()) {
    schemas.emplace();
    for (DeclaredTool& tool : **tools) {
      schemas->push_back(DeclaredToolSchema{std::move(tool.name), std::move(tool.parameters)});
    }
  }
  return make_parser(std::move(schemas), messages);
}

}  // namespace ossel::deepseek
