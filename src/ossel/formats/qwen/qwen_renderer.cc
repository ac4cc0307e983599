// The Qwen-family renderer: turns, their encoding and weights, completion prompts, next
// messages, the primed parser and the training examples.
//
// A render walks the turns once: each turn's head (im_start and role line), its body (written by
// qwen_turns) and im_end. Non-model turns and untrained model turns ("flat" form) are encoded as
// one item list (the role line apart with role_line_apart), every token at weight 0.0. A
// trained model turn ("weighted" form) encodes its role line, each segment of its body and its
// im_end separately, so no token spans a segment boundary and each segment takes its own
// weight. The "\n" between turns is always encoded alone.
#include "ossel/formats/qwen/qwen_renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ossel/base/panic.h"
#include "ossel/chat/memoizing_tokenizer.h"
#include "ossel/chat/span_encoding.h"
#include "ossel/chat/tool_schema.h"
#include "ossel/chat/validation.h"
#include "ossel/chat/weighted_spans.h"
#include "ossel/formats/qwen/qwen_format.h"
#include "ossel/formats/qwen/qwen_parser.h"
#include "ossel/formats/qwen/qwen_tools.h"
#include "ossel/media/qwen_vl_image_tokenizer.h"

namespace ossel::qwen {
namespace {


std::string_view role_line(AuthorKind kind) {
  switch (kind) {
    case AuthorKind::kModel:
      return kAssistantRole;
    case AuthorKind::kSystem:
      return kSystemRole;
    case AuthorKind::kUser:
    case AuthorKind::kTool:
      return kUserRole;
  }
  return kUserRole;
}

AuthorKind first_author(const Turn& turn) { return turn.front().author.kind; }

// The turns every render walks: `messages` grouped, tool-declaration turns merged once.
std::vector<Turn> turns_of(std::span<const Message> messages) {
  return merge_tool_declaration_turns(group_turns(messages));
}

bool has_user_turn(std::span<const Turn> turns) {
  return std::any_of(turns.begin(), turns.end(),
                     [](const Turn& t) { return first_author(t) == AuthorKind::kUser; });
}

// A turn in flat form at weight 0.0: `items` whole, or with `head_apart` its first `head_size`
// items apart from the rest.
void write_flat(WeightedSpanWriter& writer, std::span<const RenderPiece> items,
                std::size_t head_size, bool head_apart) {
  if (head_apart) {
    writer.write(items.first(head_size), 0.0f);
    writer.write(items.subspan(head_size), 0.0f);
  } else {
    writer.write(items, 0.0f);
  }
}

// A trained model turn: the head at 0.0, each segment alone at its weight, then im_end.
void write_weighted(WeightedSpanWriter& writer, std::span<const RenderPiece> head,
                    std::span<const Segment> segments, float end_weight) {
  writer.write(head, 0.0f);
  for (const Segment& segment : segments) writer.write(segment.items, segment.weight);
  writer.write(special_item(kImEnd), end_weight);
}

// The history boundary (the row's history_boundary): one past the last user turn, or one past
// the last turn that is not a model turn; 0 when there is none.
std::size_t history_boundary(const Rules& rules, std::span<const Turn> turns) {
  const bool after_user = rules.history_boundary == HistoryBoundary::kAfterLastUserTurn;
  for (std::size_t i = turns.size(); i > 0; --i) {
    const AuthorKind kind = first_author(turns[i - 1]);
    if (after_user ? kind == AuthorKind::kUser : kind != AuthorKind::kModel) return i;
  }
  return 0;
}

// im_end's weight in a weighted model turn: the turn's largest message weight (at least 0.0),
// lowered to the weight of a closing ModelEndSampling message.
float end_marker_weight(Turn turn) {
  const std::optional<float> closing = end_marker_loss_weight(&turn.back());
  return std::min(largest_loss_weight(turn),
                  closing.value_or(std::numeric_limits<float>::infinity()));
}

}  // namespace

StatusOr<SharedTokenizer> family_tokenizer(TokenizerFamily family,
                                           const CellWaitHooks& hooks) {
  switch (family) {
    case TokenizerFamily::kQwen3:
      return shared_qwen3_tokenizer(hooks);
    case TokenizerFamily::kQwen35:
      return shared_qwen35_tokenizer(hooks);
    case TokenizerFamily::kNemotron3:
      return shared_nemotron3_tokenizer(hooks);
  }
  return shared_qwen3_tokenizer(hooks);
}

StatusOr<QwenRenderer> make_model_renderer(QwenOptions options, bool qwen3_vision,
                                                const CellWaitHooks& hooks) {
  const Rules& rules = options.flavor.rules();
  StatusOr<SharedTokenizer> tokenizer = family_tokenizer(rules.tokenizer, hooks);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  const bool vision = rules.vision == Vision::kAlways ||
                      (rules.vision == Vision::kWhenAsked && qwen3_vision);
  QwenRenderer renderer(std::move(*tokenizer), std::move(options));
  if (!vision) return renderer;
  return std::move(renderer).with_image_tokenizer(std::make_shared<QwenVlImageTokenizer>());
}

std::vector<RenderPiece> QwenRenderer::generation_prefix_items() const {
  std::vector<RenderPiece> items = {RenderPiece::special(std::string(kImStart)),
                                    RenderPiece::text(std::string(kAssistantRole))};
  if (!options_.flavor.rules().thinks) return items;
  if (options_.thinking_mode == QwenThinkingMode::kOpened) {
    items.push_back(RenderPiece::special(std::string(kThinkStart)));
    items.push_back(RenderPiece::text("\n"));
  } else if (options_.thinking_mode == QwenThinkingMode::kPrefilled) {
    std::vector<RenderPiece> block = empty_think_block_items(options_.flavor, true);
    std::move(block.begin(), block.end(), std::back_inserter(items));
  }
  return items;
}

RenderResult<QwenRenderer::Rendered> QwenRenderer::render_turns(
    const ChatTokenizer& tokenizer, std::span<const Turn> turns,
    std::optional<std::size_t> target, bool training) const {
  const Rules& rules = options_.flavor.rules();
  const std::size_t boundary = history_boundary(rules, turns);
  const bool any_user_turn = has_user_turn(turns);
  const bool opened_training =
      training && options_.thinking_mode == QwenThinkingMode::kOpened && rules.thinks;
  // The effort text closes the last user turn (FlavorText::kEffortAfterLastUser).
  std::optional<std::size_t> effort_turn;
  if (rules.flavor_text == FlavorText::kEffortAfterLastUser) {
    for (std::size_t i = 0; i < turns.size(); ++i) {
      if (first_author(turns[i]) == AuthorKind::kUser) effort_turn = i;
    }
  }

  WeightedSpanWriter writer(tokenizer, image_tokenizer_.get(), nullptr, training);
  std::vector<RenderPiece> items;
  for (std::size_t position = 0; position < turns.size(); ++position) {
    const Turn& turn = turns[position];
    if (turn.front().content->is<ModelEndSampling>()) continue;
    const AuthorKind kind = first_author(turn);
    for (const Message& message : turn) {
      if (message.author.kind != kind) {
        return std::unexpected(
            RenderError::other("a Qwen turn cannot contain multiple author kinds"));
      }
    }
    if (!writer.empty()) writer.write(text_item("\n"), 0.0f);
    items.clear();
    items.push_back(special_item(kImStart));
    items.push_back(text_item(role_line(kind)));
    const std::size_t head_size = items.size();

    if (kind == AuthorKind::kModel) {
      const bool is_current = position >= boundary && (!rules.current_needs_user_turn ||
                                                       any_user_turn || opened_training);
      const bool is_target = !target.has_value() || *target == position;
      const bool trained =
          training && (is_target || !rules.earlier_turns_untrained_in_example);
      RenderResult<std::vector<Segment>> segments =
          model_turn_segments(options_, turn, is_current, trained);
      if (!segments) return std::unexpected(std::move(segments.error()));
      if (training && is_target) {
        write_weighted(writer, items, *segments, end_marker_weight(turn));
        continue;
      }
      for (Segment& segment : *segments) {
        std::move(segment.items.begin(), segment.items.end(), std::back_inserter(items));
      }
    } else {
      RenderResult<void> body =
          append_turn_body(options_, turn, effort_turn == position, items);
      if (!body) return std::unexpected(std::move(body.error()));
    }
    items.push_back(special_item(kImEnd));
    write_flat(writer, items, head_size, rules.role_line_apart);
  }
  return writer.finish();
}

RenderResult<void> QwenRenderer::check_prefilled_framing(std::span<const Turn> turns) const {
  if (!options_.flavor.rules().prefilled_needs_user_turn ||
      options_.thinking_mode != QwenThinkingMode::kPrefilled) {
    return {};
  }
  const bool any_model_turn = std::any_of(turns.begin(), turns.end(), [](const Turn& t) {
    return first_author(t) == AuthorKind::kModel;
  });
  if (any_model_turn && !has_user_turn(turns)) {
    return std::unexpected(RenderError::other(
        "thinking is disabled for this renderer, but a produced turn with no user message "
        "cannot be framed consistently"));
  }
  return {};
}

RenderResult<std::vector<Span>> QwenRenderer::render_completion_turns(
    std::span<const Turn> turns) const {
  if (RenderResult<void> framing = check_prefilled_framing(turns); !framing) {
    return std::unexpected(std::move(framing.error()));
  }
  RenderResult<Rendered> rendered =
      render_turns(*tokenizer_, merge_tool_declaration_turns(turns), std::nullopt, false);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  std::vector<Span> spans = std::move(rendered->spans);
  if (!spans.empty()) {
    RenderResult<Span> line_feed = encode_text_piece(*tokenizer_, "\n");
    if (!line_feed) return std::unexpected(std::move(line_feed.error()));
    spans.push_back(std::move(*line_feed));
  }
  const std::vector<RenderPiece> prefix = generation_prefix_items();
  RenderResult<std::vector<Span>> prefix_spans = encode_content_spans(
      *tokenizer_, image_tokenizer_.get(), nullptr, prefix);
  if (!prefix_spans) return std::unexpected(std::move(prefix_spans.error()));
  std::move(prefix_spans->begin(), prefix_spans->end(), std::back_inserter(spans));
  return coalesce_spans(std::move(spans));
}

RenderResult<std::vector<Span>> QwenRenderer::render(std::span<const Message> messages) const {
  const std::vector<Message> prepared = prepare_messages(options_.flavor, messages);
  RenderResult<Rendered> rendered =
      render_turns(*tokenizer_, turns_of(prepared), std::nullopt, false);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  return std::move(rendered->spans);
}

RenderResult<std::vector<Span>> QwenRenderer::render_for_completion(
    std::span<const Message> messages) const {
  if (RenderResult<void> valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const std::vector<Message> prepared = prepare_messages(options_.flavor, messages);
  return render_completion_turns(group_turns(prepared));
}

RenderResult<std::vector<Span>> QwenRenderer::render_next_message(
    std::span<const Message> conversation, std::span<const Message> new_messages) const {
  if (RenderResult<void> valid = validate_messages_chain(conversation, new_messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  RenderResult<Span> line_feed = encode_text_piece(*tokenizer_, "\n");
  if (!line_feed) return std::unexpected(std::move(line_feed.error()));
  RenderResult<std::vector<Span>> rest = render_completion_turns(group_turns(new_messages));
  if (!rest) return rest;
  std::vector<Span> spans;
  spans.reserve(rest->size() + 1);
  spans.push_back(std::move(*line_feed));
  std::move(rest->begin(), rest->end(), std::back_inserter(spans));
  return coalesce_spans(std::move(spans));
}

RenderResult<std::vector<Span>> QwenRenderer::generation_prefix() const {
  const std::vector<RenderPiece> prefix = generation_prefix_items();
  RenderResult<std::vector<Span>> spans =
      encode_content_spans(*tokenizer_, image_tokenizer_.get(), nullptr, prefix);
  if (!spans) return spans;
  return coalesce_spans(std::move(*spans));
}

StopCondition QwenRenderer::stop() const {
  TokenizerResult<Rank> im_end = tokenizer_->encode_special(kImEnd);
  if (!im_end) {
    panic("Qwen tokenizer must contain im_end: " + im_end.error().debug_string());
  }
  return StopCondition::token_ids({*im_end});
}

ParserResult QwenRenderer::create_parser() const { return parser_for_prompt({}); }

ParserResult QwenRenderer::parser_for_prompt(std::span<const Message> messages) const {
  const QwenFlavor& flavor = options_.flavor;
  RenderResult<StringParamsByTool> string_parameters =
      flavor.rules().types_arguments
          ? string_params_by_tool(collect_declared_tool_specs(messages))
          : StringParamsByTool{};
  if (!string_parameters) return std::unexpected(std::move(string_parameters.error()));
  const bool starts_in_thinking =
      flavor.rules().thinks && options_.thinking_mode == QwenThinkingMode::kOpened;
  ParseResult<QwenParser> parser =
      QwenParser::create(tokenizer_, starts_in_thinking, flavor.tag, std::move(*string_parameters));
  if (!parser) return std::unexpected(RenderError::encoding_error(parser.error().message()));
  auto completion =
      std::make_unique<CompletionParser>(std::make_unique<QwenParser>(std::move(*parser)));
  completion->reserve_prompt_tool_call_ids(messages);
  return completion;
}

std::vector<std::size_t> QwenRenderer::trainable_model_turn_indices(std::span<const Turn> turns) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (first_author(turns[i]) != AuthorKind::kModel) continue;
    const bool weighted = std::any_of(turns[i].begin(), turns[i].end(), [](const Message& m) {
      return message_loss_weight(m) > 0.0f;
    });
    if (weighted) indices.push_back(i);
  }
  return indices;
}

RenderResult<TrainingExample> QwenRenderer::render_turn_example(const ChatTokenizer& tokenizer,
                                                                std::span<const Turn> turns,
                                                                std::size_t index) const {
  if (index >= turns.size()) {
    return std::unexpected(RenderError::other(
        fmt::format("training turn index {} is past the last of {} turns", index, turns.size())));
  }
  RenderResult<Rendered> rendered = render_turns(tokenizer, turns.first(index + 1), index, true);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  return to_training_example(std::move(*rendered));
}

// Split into one example per trainable model turn when earlier reasoning is hidden from later
// turns (strip_thinking_from_history), and in mode Opened for the flavors whose row says
// splits_opened_training; never for a flavor that does not think. Otherwise one example of the
// whole conversation, whatever its weights.
RenderResult<std::vector<TrainingExample>> QwenRenderer::render_for_sft(
    std::span<const Message> messages) const {
  if (RenderResult<void> valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const std::vector<Message> prepared = prepare_messages(options_.flavor, messages);
  const std::vector<Turn> turns = turns_of(prepared);
  if (RenderResult<void> framing = check_prefilled_framing(turns); !framing) {
    return std::unexpected(std::move(framing.error()));
  }
  const Rules& rules = options_.flavor.rules();
  const bool split = rules.thinks && (options_.strip_thinking_from_history ||
                                      (rules.splits_opened_training &&
                                       options_.thinking_mode == QwenThinkingMode::kOpened));
  std::vector<TrainingExample> examples;
  if (!split) {
    RenderResult<Rendered> rendered = render_turns(*tokenizer_, turns, std::nullopt, true);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    examples.push_back(to_training_example(std::move(*rendered)));
    return examples;
  }
  // Every example renders the conversation up to its turn again: the memo encodes each
  // distinct text once for the whole call. bench/qwen_render, 200 turns, Qwen3 with strip:
  // 128.7 ms -> 22.1 ms (1.32x -> 0.22x of a plain encode of every example's text).
  const MemoizingTokenizer memo(*tokenizer_);
  for (std::size_t index : trainable_model_turn_indices(turns)) {
    RenderResult<TrainingExample> example = render_turn_example(memo, turns, index);
    if (!example) return std::unexpected(std::move(example.error()));
    examples.push_back(std::move(*example));
  }
  return examples;
}

}  // namespace ossel::qwen
