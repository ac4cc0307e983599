// The GLM renderer: the walk over turns that emits weighted items, their encoding for prompts
// and for the one training example, the stop tokens and the primed parser.
//
// Cost (bench/glm_format, 200 turns, 26.7k tokens): render_for_completion 1.23x and
// render_for_sft 1.29x the encode_ordinary of the same text runs; the encoding is most of it.
#include "ossel/formats/glm/glm_renderer.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <utility>

#include "ossel/base/panic.h"
#include "ossel/chat/span_encoding.h"
#include "ossel/chat/tool_schema.h"
#include "ossel/chat/validation.h"
#include "ossel/chat/weighted_spans.h"
#include "ossel/formats/glm/glm_parser.h"
#include "ossel/formats/glm/glm_tools.h"

namespace ossel::glm {
namespace {

// Returns true when tools are declared or any system or user turn exists; for example, turns made
// only of assistant and tool results, with no tools, get no header at all.
bool has_header(bool declares_tools, std::span<const GlmTurn> turns) {
  if (declares_tools) return true;
  for (const GlmTurn& turn : turns) {
    if (std::holds_alternative<SystemTurn>(turn) ||
        std::holds_alternative<UserTurn>(turn)) {
      return true;
    }
  }
  return false;
}

// The items of one model turn: the think block, the answer and the calls.
RenderResult<void> push_assistant_turn(const AssistantTurn& turn,
                                       std::vector<GlmRenderItem>& items) {
  // `w`, the content weight, covers "</think>", the answer and every token of every call, while
  // "assistant" and "<think>" get 0 and the reasoning gets its own weight. So training on the
  // answer also trains the model to close its thinking.
  const float w = turn.content_weight;
  push_special(items, kAssistant, 0.0f);
  push_special(items, kThinkStart, 0.0f);
  push_text(items, turn.thinking, turn.thinking_weight);
  push_special(items, kThinkEnd, w);
  push_text(items, turn.content, w);
  for (const InvokeTool& call : turn.tool_calls) {
    // A call given as text has no markup form here. Items already pushed stay in `items`, but the
    // caller returns the error, so they are never encoded.
    if (call.text.has_value()) {
      return std::unexpected(
          RenderError::unsupported_content_type("GLM cannot render text-form tool calls"));
    }
    push_special(items, kToolCallStart, w);
    push_text(items, call.name, w);
    for (const ToolArg& arg : call.args) {
      // The value is converted before any of this argument's markers are pushed. A failure
      // therefore returns before a half-written argument reaches the items.
      RenderResult<std::string> value = glm_argument_value_text(arg.value);
      if (!value) return std::unexpected(std::move(value.error()));
      push_special(items, kArgKeyStart, w);
      push_text(items, arg.name, w);
      push_special(items, kArgKeyEnd, w);
      push_special(items, kArgValueStart, w);
      push_text(items, *value, w);
      push_special(items, kArgValueEnd, w);
    }
    push_special(items, kToolCallEnd, w);
  }
  return {};
}

// Keeps only each item's piece and drops its weight. The items are left moved-from.
std::vector<RenderPiece> pieces_of(std::vector<GlmRenderItem>&& items) {
  std::vector<RenderPiece> pieces;
  pieces.reserve(items.size());
  for (GlmRenderItem& item : items) pieces.push_back(std::move(item.piece));
  return pieces;
}

}  // namespace

// Fails only when the shared tokenizer cannot be obtained. An out-of-range effort index is not an
// error here: the constructor panics on it.
StatusOr<GlmRenderer> make_model_renderer(GlmVersion version, std::size_t effort_index,
                                              bool clear_thinking, const CellWaitHooks& hooks) {
  auto tokenizer = shared_glm_tokenizer(hooks);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  return GlmRenderer(std::move(*tokenizer), version, effort_index, clear_thinking);
}

GlmRenderer::GlmRenderer(SharedTokenizer tokenizer, GlmVersion version,
                         std::size_t effort_index, bool clear_thinking)
    : tokenizer_(std::move(tokenizer)),
      rules_(&rules_of(version)),
      clear_thinking_(clear_thinking) {
  // For example, with three effort lines, index 3 panics instead of returning an error.
  if (effort_index >= rules_->effort_lines.size()) {
    panic(fmt::format("GLM effort index {} is outside the {} efforts of {}", effort_index,
                      rules_->effort_lines.size(), rules_->model_name));
  }
  effort_line_ = rules_->effort_lines[effort_index];
}

RenderResult<GlmRenderer::Items> GlmRenderer::render_glm_messages(
    std::span<const Message> messages) const {
  RenderResult<std::vector<GlmTurn>> turns =
      build_glm_turns(messages, clear_thinking_, *rules_);
  if (!turns) return std::unexpected(std::move(turns.error()));
  return render_turns(messages, *turns);
}

RenderResult<GlmRenderer::Items> GlmRenderer::render_turns(
    std::span<const Message> messages, std::span<const GlmTurn> turns) const {
  // When there are specs, has_header is always true, so the tools prompt always follows the system
  // header and effort line.
  const std::vector<ToolSpecJson> specs = collect_declared_tool_specs(messages);
  Items out;
  std::vector<GlmRenderItem>& items = out.items;
  if (has_header(!specs.empty(), turns)) {
    push_special(items, kGMask, 0.0f);
    push_special(items, kSop, 0.0f);
    push_special(items, kSystem, 0.0f);
    push_text(items, effort_line_, 0.0f);
  }
  if (!specs.empty()) {
    if (RenderResult<void> tools = glm_tools_prompt_items(specs, items); !tools) {
      return std::unexpected(std::move(tools.error()));
    }
  }
  // `pending`: the weight of the token that follows the last model turn; it goes on the next
  // "user" or "observation" token. One "observation" opens a run of tool results.
  std::optional<float>& pending = out.pending;
  // Consecutive tool results share one "observation" token. Any system, user or assistant turn
  // ends the run, so the next tool result opens a new one.
  bool in_results = false;
  for (const GlmTurn& turn : turns) {
    if (const auto* system = std::get_if<SystemTurn>(&turn)) {
      push_special(items, kSystem, 0.0f);
      push_text(items, system->text, 0.0f);
      pending.reset();
      in_results = false;
    } else if (const auto* user = std::get_if<UserTurn>(&turn)) {
      // Carries the weight that ends the preceding assistant turn. It is 0 when the previous turn
      // was not an assistant turn.
      push_special(items, kUser, pending.value_or(0.0f));
      push_text(items, user->text, 0.0f);
      pending.reset();
      in_results = false;
    } else if (const auto* tool = std::get_if<ToolTurn>(&turn)) {
      if (!in_results) {
        // Only the first result of a run takes the pending weight; later results in the run push
        // no "observation".
        push_special(items, kObservation, pending.value_or(0.0f));
        pending.reset();
      }
      push_special(items, kToolResponseStart, 0.0f);
      push_text(items, tool->text, 0.0f);
      push_special(items, kToolResponseEnd, 0.0f);
      in_results = true;
    } else {
      const auto& assistant = std::get<AssistantTurn>(turn);
      if (RenderResult<void> pushed = push_assistant_turn(assistant, items); !pushed) {
        return std::unexpected(std::move(pushed.error()));
      }
      // minNum: a NaN on one side yields the other.
      pending = assistant.end_weight.has_value()
                    ? std::fmin(assistant.content_weight, *assistant.end_weight)
                    : assistant.content_weight;
      in_results = false;
    }
  }
  return out;
}

// All weights are discarded; adjacent spans are merged after encoding.
RenderResult<std::vector<Span>> GlmRenderer::encode_unweighted(Items&& items) const {
  const std::vector<RenderPiece> pieces = pieces_of(std::move(items.items));
  RenderResult<std::vector<Span>> spans =
      encode_content_spans(*tokenizer_, nullptr, nullptr, pieces);
  if (!spans) return spans;
  return coalesce_spans(std::move(*spans));
}

RenderResult<std::vector<Span>> GlmRenderer::render(std::span<const Message> messages) const {
  RenderResult<Items> items = render_glm_messages(messages);
  if (!items) return std::unexpected(std::move(items.error()));
  return encode_unweighted(std::move(*items));
}

RenderResult<std::vector<Span>> GlmRenderer::render_for_completion(
    std::span<const Message> messages) const {
  if (RenderResult<void> valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  RenderResult<std::vector<GlmTurn>> turns =
      build_glm_turns(messages, clear_thinking_, *rules_);
  if (!turns) return std::unexpected(std::move(turns.error()));
  // A conversation that yields no turns renders as an empty prompt, without the "assistant"
  // "<think>" prefix.
  if (turns->empty()) return std::vector<Span>{};
  RenderResult<Items> items = render_turns(messages, *turns);
  if (!items) return std::unexpected(std::move(items.error()));
  // The prompt ends inside an opened think block, so the sampled tokens start with reasoning. This
  // is what GlmParser expects from its first token.
  push_special(items->items, kAssistant, 0.0f);
  push_special(items->items, kThinkStart, 0.0f);
  return encode_unweighted(std::move(*items));
}

RenderResult<std::vector<TrainingExample>> GlmRenderer::render_for_sft(
    std::span<const Message> messages) const {
  if (RenderResult<void> valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  RenderResult<Items> rendered = render_glm_messages(messages);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  // `pending` survives only when the last turn is an assistant turn, because every later system,
  // user or first tool turn resets it. Only then does "endoftext" close the example, weighted like
  // the turn's end.
  if (rendered->pending.has_value()) {
    push_special(rendered->items, kEndOfText, *rendered->pending);
  }
  // Each item alone, so that no token spans two weights.
  WeightedSpanWriter writer(*tokenizer_, nullptr, nullptr, true);
  for (const GlmRenderItem& item : rendered->items) writer.write(item.piece, item.weight);
  // Always yields exactly one training example for the whole conversation.
  RenderResult<WeightedSpans> written = writer.finish();
  if (!written) return std::unexpected(std::move(written.error()));
  std::vector<TrainingExample> examples;
  examples.push_back(to_training_example(std::move(*written)));
  return examples;
}

// The same two tokens that render_for_completion appends after the turns.
RenderResult<std::vector<Span>> GlmRenderer::generation_prefix() const {
  std::vector<GlmRenderItem> items;
  push_special(items, kAssistant, 0.0f);
  push_special(items, kThinkStart, 0.0f);
  return encode_unweighted(Items{std::move(items), std::nullopt});
}

// End-of-sampling messages and non-model authors never train. A model message without training
// metadata does. Otherwise the weight must be above zero: a weight of 0 or NaN is not trainable.
bool GlmRenderer::is_trainable(const Message& message) const {
  if (message.author.kind != AuthorKind::kModel || message.content->is<ModelEndSampling>()) {
    return false;
  }
  if (!message.message_metadata.has_value() ||
      !message.message_metadata->training_metadata.has_value()) {
    return true;
  }
  return static_cast<float>(message.message_metadata->training_metadata->weight) > 0.0f;
}

// Ids follow the order of kStopTokens. A tokenizer lacking any of them panics rather than
// returning a partial list.
StopCondition GlmRenderer::stop() const {
  std::vector<Rank> ids;
  for (std::string_view name : kStopTokens) {
    TokenizerResult<Rank> id = tokenizer_->encode_special(name);
    if (!id) panic("GLM token exists: " + id.error().debug_string());
    ids.push_back(*id);
  }
  return StopCondition::token_ids(std::move(ids));
}

// Built without string parameters, so GlmParser's is_string_param is false for every key. Every
// argument value then goes to coerce_tool_argument as not string-typed.
ParserResult GlmRenderer::create_parser() const {
  return std::make_unique<CompletionParser>(std::make_unique<GlmParser>(tokenizer_, std::nullopt));
}

// String-typed parameters come from the tools these messages declare. An error building them is
// returned before any parser is made.
ParserResult GlmRenderer::parser_for_prompt(std::span<const Message> messages) const {
  RenderResult<StringParamsByTool> string_params =
      string_params_by_tool(collect_declared_tool_specs(messages));
  if (!string_params) return std::unexpected(std::move(string_params.error()));
  auto completion = std::make_unique<CompletionParser>(
      std::make_unique<GlmParser>(tokenizer_, std::move(*string_params)));
  completion->reserve_prompt_tool_call_ids(messages);
  return completion;
}

}  // namespace ossel::glm
