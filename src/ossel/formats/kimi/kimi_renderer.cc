// The Kimi renderers: the conversation walk (tools block, default system message, turns with
// thinking kept or stripped), the generation prefix, stops, the parser and the training
// examples through the shared assembly by actions.
#include "ossel/formats/kimi/kimi_renderer.h"

#include <fmt/format.h>

#include <utility>

#include "ossel/base/panic.h"
#include "ossel/chat/sft.h"
#include "ossel/chat/span_encoding.h"
#include "ossel/chat/validation.h"
#include "ossel/formats/kimi/kimi_parser.h"
#include "ossel/formats/kimi/kimi_tools.h"
#include "ossel/media/navit_image_tokenizer.h"

namespace ossel::kimi {
namespace {

// The id of one special token; a tokenizer failure is EncodingError with its text.
RenderResult<Rank> special_token_id(const ChatTokenizer& tokenizer, std::string_view name) {
  // The tokenizer's own error is turned into text and rewrapped as an encoding RenderError, so
  // callers of this helper handle a single error type.
  TokenizerResult<Rank> id = tokenizer.encode_special(name);
  if (!id) return std::unexpected(RenderError::encoding_error(id.error().to_string()));
  return *id;
}

// This is built from the same pieces render_message_header writes for a system author, so the
// default message reads as a system turn of its own. render_items adds it only when the first turn
// is not already a system turn.
void append_default_system_message(std::vector<RenderPiece>& items) {
  items.push_back(special_item(kImSystem));
  items.push_back(text_item(kSystemRole));
  items.push_back(special_item(kImMiddle));
  items.push_back(text_item(kDefaultSystemMessage));
  items.push_back(special_item(kImEnd));
}

}  // namespace

RenderResult<std::vector<Span>> KimiRenderer::encode(const ChatTokenizer& tokenizer,
                                                     std::span<const RenderPiece> items) const {
  // Any error from the shared content encoder is returned unchanged. Spans are coalesced only
  // after the whole item list has encoded.
  RenderResult<std::vector<Span>> spans =
      encode_content_spans(tokenizer, image_tokenizer_.get(), nullptr, items);
  if (!spans) return spans;
  return coalesce_spans(std::move(*spans));
}

RenderResult<std::vector<RenderPiece>> KimiRenderer::render_items(
    std::span<const Message> messages) const {
  // group_turns skips ToolDeclareJson messages, which is why the tools block is built from
  // `messages` directly and not from the turns.
  const std::vector<Turn> turns = group_turns(messages);
  std::vector<RenderPiece> items;
  // The tools block comes first, ahead of the default system message and of any system turn.
  if (auto tools = render_tool_declarations(messages, items); !tools) {
    return std::unexpected(std::move(tools.error()));
  }
  // Example: with writes_default_system_message, [user "hi"] renders as the tools block (if any),
  // the default system message, then the user turn. [system, user] gets no default message. An
  // empty conversation gets one.
  if (rules_->writes_default_system_message &&
      (turns.empty() || turns.front().kind() != AuthorKind::kSystem)) {
    append_default_system_message(items);
  }
  // With strip_thinking_from_history, the last plain model turn (the last answer) and every
  // model turn before it lose their thinking; the tool-calling turns after it keep theirs.
  const std::optional<std::size_t> last_plain = last_plain_model_turn(turns);
  const ContentRules content = content_rules();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const Turn& turn = turns[i];
    render_message_header(turn.first().author, items);
    RenderResult<void> body;
    if (turn.kind() == AuthorKind::kModel) {
      // Trace with stripping: for turns [user, model A plain, user, model B with calls, tool,
      // model C with calls], last_plain is 1. A (i=1) loses its thinking, while B (i=3) and C
      // (i=5) keep theirs because 3 > 1 and 5 > 1. With no plain model turn, every model turn
      // keeps its thinking.
      const bool keep = !strip_thinking_from_history_ || !last_plain.has_value() || i > *last_plain;
      // open=true means every history model turn writes both think tags even when its thinking is
      // dropped, giving "<think></think>CONTENT".
      body = render_model_turn(content, turn, /*open=*/true, keep, items);
    } else {
      body = render_other_turn(content, turn, items);
    }
    // The first failing turn ends the whole render, and the items built so far are discarded.
    if (!body) return std::unexpected(std::move(body.error()));
    items.push_back(special_item(kImEnd));
  }
  return items;
}

RenderResult<std::vector<Span>> KimiRenderer::render(std::span<const Message> messages) const {
  RenderResult<std::vector<RenderPiece>> items = render_items(messages);
  if (!items) return std::unexpected(std::move(items.error()));
  // This uses the renderer's own tokenizer. render_prompt_for_sft encodes the same kind of items
  // through a tokenizer supplied by its caller.
  return encode(*tokenizer_, *items);
}

std::vector<RenderPiece> KimiRenderer::generation_prefix_items() const {
  std::vector<RenderPiece> items = {special_item(kImAssistant), text_item(kAssistantRole),
                                    special_item(kImMiddle)};
  // Without thinking support the prefix holds an empty, closed think block, so the model starts
  // directly at its content. With thinking support it leaves the block open for the model to fill
  // and close.
  if (rules_->prefix_opens_think_block) {
    items.push_back(special_item(kThinkStart));
    if (!support_thinking_) items.push_back(special_item(kThinkEnd));
  }
  return items;
}

RenderResult<std::vector<Span>> KimiRenderer::generation_prefix() const {
  return encode(*tokenizer_, generation_prefix_items());
}

RenderResult<std::vector<Span>> KimiRenderer::render_prompt_for_sft(
    const ChatTokenizer& tokenizer, std::span<const Message> messages) const {
  // Unlike render, the SFT prompt validates its messages first.
  if (auto valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  RenderResult<std::vector<RenderPiece>> items = render_items(messages);
  if (!items) return std::unexpected(std::move(items.error()));
  const std::vector<RenderPiece> prefix = generation_prefix_items();
  // With the generation prefix appended, the prompt ends where the action's items begin.
  // render_action_for_sft relies on this when it leaves out the first turn's header.
  items->insert(items->end(), prefix.begin(), prefix.end());
  return encode(tokenizer, *items);
}

RenderResult<std::vector<RenderPiece>> KimiRenderer::render_action_for_sft(
    std::span<const Message> messages) const {
  const std::vector<Turn> turns = group_turns(messages);
  std::vector<RenderPiece> items;
  const ContentRules content = content_rules();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const Turn& turn = turns[i];
    // A run that contains a user, system or tool turn is rejected as a whole rather than partly
    // rendered.
    if (turn.kind() != AuthorKind::kModel) {
      return std::unexpected(RenderError::other(fmt::format(
          "Kimi action contains non-model turn {}", author_kind_name(turn.kind()))));
    }
    // The prompt ends with the generation prefix, which is the first turn's header.
    const bool first = i == 0;
    if (!first) render_message_header(turn.first().author, items);
    // Trace: when the prefix opens the think block, the prompt already wrote <think>, plus
    // </think> if thinking is unsupported. The first turn therefore skips <think>.
    // render_model_turn then writes thinking and </think> only with thinking support, so the tags
    // still pair up. Later turns have their own headers and always open.
    const bool open = !first || !rules_->prefix_opens_think_block;
    // The training target keeps its thinking whatever strip_thinking_from_history says.
    if (auto body = render_model_turn(content, turn, open, /*keep=*/true, items); !body) {
      return std::unexpected(std::move(body.error()));
    }
    items.push_back(special_item(kImEnd));
  }
  return items;
}

RenderResult<std::vector<TrainingExample>> KimiRenderer::render_for_sft(
    std::span<const Message> messages) const {
  // Validation happens here only under this rule; otherwise each prompt is validated inside
  // render_prompt_for_sft.
  if (rules_->trains_only_when_model_speaks_last) {
    if (auto valid = validate_messages(messages); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    // Example: [user, model, user] yields no training examples, and this is not an error.
    if (messages.empty() || messages.back().author.kind != AuthorKind::kModel) {
      return std::vector<TrainingExample>{};
    }
  }
  // When only the last run is trained, one prompt is rendered and the assembly's memo only adds
  // its bookkeeping: the prompt encodes through the tokenizer itself (bench/kimi_render_parse,
  // K2, 200 turns: 3.17 ms with the memo, 2.79 to 2.92 ms without).
  const bool single_prompt = rules_->trained_runs == ActionSelection::kLastRun;
  const SftPromptRendering prompt = [this, single_prompt](const ChatTokenizer& memo,
                                                          std::span<const Message> prefix) {
    // For any other run selection, the tokenizer the assembly passes in is used.
    return render_prompt_for_sft(single_prompt ? *tokenizer_ : memo, prefix);
  };
  const SftActionRendering action =
      [this](const ChatTokenizer& tokenizer, std::span<const Message> conversation,
             ActionRun run) -> RenderResult<RenderedAction> {
    // run.start and run.end index the whole conversation, with end exclusive, so the slice is
    // messages [start, end).
    const std::span<const Message> run_messages =
        conversation.subspan(run.start, run.end - run.start);
    RenderResult<std::vector<RenderPiece>> items = render_action_for_sft(run_messages);
    if (!items) return std::unexpected(std::move(items.error()));
    RenderResult<std::vector<Span>> spans = encode(tokenizer, *items);
    if (!spans) return std::unexpected(std::move(spans.error()));
    // Every weight of the run is scaled by the first message's weight. Example: span weights [1,
    // 1, 0] with a first-message weight of 0.5 become [0.5, 0.5, 0].
    std::vector<float> weights = loss_weights(*spans);
    const float scale = message_loss_weight(run_messages.front());
    for (float& weight : weights) weight *= scale;
    return RenderedAction{std::move(*spans), std::move(weights)};
  };
  // The assembly calls `prompt` with the messages before a run and `action` for each run selected
  // by trained_runs.
  return render_sft_by_actions(*this, messages, rules_->trained_runs, prompt, action);
}

ParserResult KimiRenderer::create_parser() const {
  // The parser shares this renderer's tokenizer and its thinking setting.
  return std::make_unique<CompletionParser>(
      std::make_unique<KimiParser>(tokenizer_, support_thinking_));
}

StopCondition KimiRenderer::stop() const {
  RenderResult<Rank> im_end = special_token_id(*tokenizer_, kImEnd);
  // stop() has no error channel, so a missing im_end panics instead of returning.
  if (!im_end) panic("Kimi tokenizer has im_end");
  return StopCondition::token_ids({*im_end});
}

RenderResult<StopCondition> KimiRenderer::stop_for_phase(std::string_view phase) const {
  // Example: with the rule set, phase "thinking" stops at </think>. Any other phase string, or
  // "thinking" without the rule, falls back to the im_end stop.
  if (!rules_->thinking_phase_stops_at_think_end || phase != kThinkingPhase) return stop();
  RenderResult<Rank> think_end = special_token_id(*tokenizer_, kThinkEnd);
  if (!think_end) return std::unexpected(std::move(think_end.error()));
  return StopCondition::token_ids({*think_end});
}

bool KimiRenderer::is_trainable(const Message& message) const {
  return is_trainable_by_f32_weight(message);
}

StatusOr<KimiK2Renderer> make_k2_renderer(bool strip_thinking_from_history,
                                          const CellWaitHooks& hooks) {
  // The hooks are passed through to the shared tokenizer lookup, and its failure is returned
  // unchanged.
  auto tokenizer = shared_kimi_k2_thinking_tokenizer(hooks);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  return KimiK2Renderer(std::move(*tokenizer), strip_thinking_from_history);
}

StatusOr<KimiK25Renderer> make_k25_renderer(bool support_thinking,
                                            bool strip_thinking_from_history,
                                            const CellWaitHooks& hooks) {
  auto tokenizer = shared_kimi_k25_tokenizer(hooks);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  // with_image_tokenizer takes an rvalue, so it is called on the freshly built temporary.
  return KimiK25Renderer(std::move(*tokenizer), support_thinking, strip_thinking_from_history)
      .with_image_tokenizer(std::make_shared<NavitImageTokenizer>());
}

}  // namespace ossel::kimi
