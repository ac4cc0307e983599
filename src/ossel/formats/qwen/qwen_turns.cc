// Turns of the Qwen family and every kind of turn body: system and user contents, tool results
// in their blocks, and model turns as weighted segments. Each flavor's differences come from its
// rules row (qwen_format.h).
//
// A model turn's body is a list of segments, each with one loss weight, so that training can
// weight the think block, the answer and each tool call on their own and leave what the prompt
// already holds (an opened or prefilled think block) at 0.0. Turns after the history boundary
// ("current" turns) show their reasoning as the model produces it, in one of the think-block
// layouts choose_layout picks; earlier turns lose it when
// strip_thinking_from_history is set, and some flavors put an empty block in its place.
#include "ossel/formats/qwen/qwen_turns.h"

#include <algorithm>

#include "ossel/base/unicode.h"
#include "ossel/formats/qwen/qwen_format.h"
#include "ossel/formats/qwen/qwen_tools.h"

namespace ossel::qwen {
namespace {

std::string_view trim_line_feeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// What a model turn holds, as the layout rules ask it.
struct TurnFacts {
  const Message* first_thinking = nullptr;  // the first Thinking message
  bool has_call = false;                    // some InvokeTool message
  bool has_nonblank_text = false;           // some Text message whose trimmed text is not empty
  bool has_nonempty_text = false;           // some Text message whose text is not empty

  std::string_view thinking_text() const {
    return first_thinking != nullptr ? first_thinking->content->get_if<Thinking>()->text
                                     : std::string_view();
  }
  // A Thinking message whose text is not blank: the turn carries reasoning.
  bool has_reasoning() const {
    return first_thinking != nullptr && !is_blank(thinking_text());
  }
};

TurnFacts facts_of(Turn messages) {
  TurnFacts facts;
  for (const Message& message : messages) {
    const Content& content = *message.content;
    if (content.is<Thinking>()) {
      if (facts.first_thinking == nullptr) facts.first_thinking = &message;
    } else if (content.is<InvokeTool>()) {
      facts.has_call = true;
    } else if (const Text* text = content.get_if<Text>()) {
      facts.has_nonempty_text = facts.has_nonempty_text || !text->text.empty();
      facts.has_nonblank_text = facts.has_nonblank_text || !is_blank(text->text);
    }
  }
  return facts;
}

// The largest weight among `segments`, at least 0.0 (a NaN weight never wins).
float largest_weight(const std::vector<Segment>& segments) {
  float largest = 0.0f;
  for (const Segment& segment : segments) largest = larger_loss_weight(largest, segment.weight);
  return largest;
}

std::string_view normalize_thinking_text(const Rules& rules, std::string_view text) {
  switch (rules.thinking_trim) {
    case ThinkingTrim::kWhiteSpace:
      return unicode::trim_white_space(text);
    case ThinkingTrim::kLineFeeds:
      return trim_line_feeds(text);
    case ThinkingTrim::kNone:
      return text;
  }
  return text;
}

// Appends `text` as an item unless it is empty.
void append_text(std::string_view text, std::vector<RenderPiece>& items) {
  if (!text.empty()) items.push_back(text_item(text));
}

// The text after the think block of a kBlock or kOpenThink layout.
void append_tail(const Rules& rules, const TurnFacts& facts, std::vector<RenderPiece>& items) {
  switch (rules.think_tail) {
    case ThinkTail::kBlankLine:
      items.push_back(text_item("\n\n"));
      break;
    case ThinkTail::kLineFeedUnlessBareCall:
      if (!facts.has_call || facts.has_nonempty_text) items.push_back(text_item("\n"));
      break;
    case ThinkTail::kNone:
      break;
  }
}

// `lead`, then the reasoning, "\n" (line_feed_before_think_end), </think> and the tail: the
// think block of kBlock (led by <think> "\n") and the trained part of kOpenThink (no lead).
Segment reasoning_segment(const Rules& rules, const TurnFacts& facts, float weight,
                          std::vector<RenderPiece> lead) {
  Segment segment{std::move(lead), weight};
  segment.items.push_back(text_item(normalize_thinking_text(rules, facts.thinking_text())));
  if (rules.line_feed_before_think_end) segment.items.push_back(text_item("\n"));
  segment.items.push_back(special_item(kThinkEnd));
  append_tail(rules, facts, segment.items);
  return segment;
}

// <think> "\n", the part of an opened think block the generation prefix already holds.
Segment opened_block_segment() {
  return Segment{{special_item(kThinkStart), text_item("\n")}, 0.0f};
}

// The think-block layouts of a current model turn:
//  kEmpty       an empty, closed block (empty_think_block_items), weight 0.0;
//  kBareEmpty   <think></think> (and "\n" before a bare call), weight 0.0;
//  kBlock       <think> "\n" and the reasoning, at the thinking's weight;
//  kOpenThink   the opened block (weight 0.0, the prompt holds it), then the reasoning;
//  kOpenEmpty   the opened block, then "\n" </think> "\n\n" at the body's weight;
//  kOpenClose   the opened block, then </think> (and after_think_end) at the body's weight.
enum class Layout { kEmpty, kBareEmpty, kBlock, kOpenThink, kOpenEmpty, kOpenClose };

// The layout of a current turn's think block. `trained`: the turn is trained in this render.
Layout choose_layout(const Rules& rules, QwenThinkingMode mode, const TurnFacts& facts,
                     bool trained) {
  const bool has_thinking = facts.first_thinking != nullptr;
  if (rules.bare_block_without_reasoning && !trained && !facts.has_reasoning()) {
    return Layout::kBareEmpty;
  }
  // A prefilled prompt already closed the block: a trained turn keeps it empty (its reasoning
  // was refused before), and so does a turn without reasoning.
  if (mode == QwenThinkingMode::kPrefilled && (trained || !facts.has_reasoning())) {
    return Layout::kEmpty;
  }
  if (rules.closes_block_without_thinking && !has_thinking) {
    return mode == QwenThinkingMode::kOpened ? Layout::kOpenClose : Layout::kEmpty;
  }
  if (mode != QwenThinkingMode::kOpened) return Layout::kBlock;
  if (!facts.has_reasoning()) return Layout::kOpenEmpty;
  return Layout::kOpenThink;
}

// The think block of a Thinking content: <think> thinking_lead TEXT thinking_trail </think>
// after_think_end, the markers special tokens with `special`.
std::vector<RenderPiece> thinking_items(const QwenFlavor& flavor, std::string_view text,
                                        bool special) {
  const Rules& rules = flavor.rules();
  std::string body;
  body.reserve(rules.thinking_lead.size() + text.size() + rules.thinking_trail.size());
  body.append(rules.thinking_lead)
      .append(normalize_thinking_text(rules, text))
      .append(rules.thinking_trail);
  std::vector<RenderPiece> items;
  items.reserve(4);
  items.push_back(marker(kThinkStart, special));
  items.push_back(RenderPiece::text(std::move(body)));
  items.push_back(marker(kThinkEnd, special));
  append_text(rules.after_think_end, items);
  return items;
}

// Appends the items of one content value to `out` (nothing is appended on failure): Text
// (trimmed with trims_text), vision_start image vision_end, audio audio_end, nothing for
// ModelEndSampling, thinking_items (special markers unless the mode is Off or the markers are
// text), the tool error text, tool_call_items, the tools prompt. ThinkingEffort fails with
// Other "Qwen does not implement scalar ThinkingEffort control".
RenderResult<void> append_content_items(const QwenFlavor& flavor, QwenThinkingMode mode,
                                        const Content& content, std::vector<RenderPiece>& out) {
  return std::visit(
      [&](const auto& item) -> RenderResult<void> {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, Text>) {
          out.push_back(text_item(flavor.rules().trims_text ? unicode::trim_white_space(item.text)
                                                            : std::string_view(item.text)));
        } else if constexpr (std::is_same_v<T, AudioPointer>) {
          out.push_back(RenderPiece::audio(item));
          out.push_back(special_item(kAudioEnd));
        } else if constexpr (std::is_same_v<T, ImagePointer>) {
          out.push_back(special_item(kVisionStart));
          out.push_back(RenderPiece::image(item));
          out.push_back(special_item(kVisionEnd));
        } else if constexpr (std::is_same_v<T, ModelEndSampling>) {
        } else if constexpr (std::is_same_v<T, Thinking>) {
          const bool special = mode != QwenThinkingMode::kOff && flavor.rules().markers_special;
          std::vector<RenderPiece> items = thinking_items(flavor, item.text, special);
          std::move(items.begin(), items.end(), std::back_inserter(out));
        } else if constexpr (std::is_same_v<T, ToolError>) {
          out.push_back(text_item(item.text));
        } else if constexpr (std::is_same_v<T, InvokeTool>) {
          RenderResult<std::vector<RenderPiece>> items = tool_call_items(flavor, item);
          if (!items) return std::unexpected(std::move(items.error()));
          std::move(items->begin(), items->end(), std::back_inserter(out));
        } else if constexpr (std::is_same_v<T, ToolDeclareJson>) {
          RenderResult<std::vector<RenderPiece>> items =
              render_tool_declarations(flavor, item.tool_specs);
          if (!items) return std::unexpected(std::move(items.error()));
          std::move(items->begin(), items->end(), std::back_inserter(out));
        } else {
          static_assert(std::is_same_v<T, ThinkingEffort>);
          return std::unexpected(
              RenderError::other("Qwen does not implement scalar ThinkingEffort control"));
        }
        return {};
      },
      content.as_variant());
}

// The body of a tool turn: each result in a <tool_response> block.
RenderResult<void> append_tool_turn_body(const QwenOptions& options, Turn turn,
                                         std::vector<RenderPiece>& items) {
  const Rules& rules = options.flavor.rules();
  for (std::size_t i = 0; i < turn.size(); ++i) {
    if (i > 0) append_text(rules.result_lead, items);
    items.push_back(marker(kToolResponseStart, rules.markers_special));
    items.push_back(text_item("\n"));
    RenderResult<void> content =
        append_content_items(options.flavor, options.thinking_mode, *turn[i].content, items);
    if (!content) return content;
    items.push_back(text_item("\n"));
    items.push_back(marker(kToolResponseEnd, rules.markers_special));
    append_text(rules.result_trail, items);
  }
  return {};
}

// The body of a system or user turn: the contents, a blank line before a tools prompt that
// follows something (and after one, with blank_line_after_tools_prompt).
RenderResult<void> append_plain_turn_body(const QwenOptions& options, Turn turn,
                                          std::vector<RenderPiece>& items) {
  const std::size_t body_start = items.size();
  bool after_declaration = false;
  for (const Message& message : turn) {
    const bool is_declaration = message.content->is<ToolDeclareJson>();
    const bool separate =
        is_declaration ||
        (after_declaration && options.flavor.rules().blank_line_after_tools_prompt);
    if (separate && items.size() > body_start) items.push_back(text_item("\n\n"));
    RenderResult<void> content =
        append_content_items(options.flavor, options.thinking_mode, *message.content, items);
    if (!content) return content;
    after_declaration = is_declaration;
  }
  return {};
}

// The segments of a model turn shown as it was (texts and, with `keep_thinking`, thinking, in
// message order, each with its message's loss weight), followed by its tool calls.
RenderResult<std::vector<Segment>> history_model_segments(const QwenFlavor& flavor,
                                                          QwenThinkingMode mode, Turn messages,
                                                          bool keep_thinking) {
  std::vector<Segment> segments;
  segments.reserve(messages.size());
  for (const Message& message : messages) {
    const Content& content = *message.content;
    if (content.is<ModelEndSampling>() || content.is<InvokeTool>()) continue;
    if (content.is<Thinking>() && !keep_thinking) continue;
    Segment segment{{}, message_loss_weight(message)};
    RenderResult<void> appended = append_content_items(flavor, mode, content, segment.items);
    if (!appended) return std::unexpected(std::move(appended.error()));
    segments.push_back(std::move(segment));
  }
  // Calls always follow every text and thinking of the turn.
  for (const Message& message : messages) {
    const InvokeTool* call = message.content->get_if<InvokeTool>();
    if (call == nullptr) continue;
    Segment segment{{}, message_loss_weight(message)};
    if (!segments.empty()) append_text(flavor.rules().call_lead, segment.items);
    RenderResult<std::vector<RenderPiece>> items = tool_call_items(flavor, *call);
    if (!items) return std::unexpected(std::move(items.error()));
    std::move(items->begin(), items->end(), std::back_inserter(segment.items));
    append_text(flavor.rules().call_trail, segment.items);
    segments.push_back(std::move(segment));
  }
  return segments;
}

// The segments of a model turn being produced, with the think-block layout of the flavor and
// mode (choose_layout). `trained`: this render trains on the turn. Fails with Other "thinking is
// disabled for this renderer, but the turn being produced carries reasoning" for reasoning in
// a Prefilled turn (when trained, or always with prefilled_refuses_any_reasoning).
RenderResult<std::vector<Segment>> current_model_segments(const QwenFlavor& flavor,
                                                          QwenThinkingMode mode, Turn messages,
                                                          bool trained) {
  const Rules& rules = flavor.rules();
  if (!rules.thinks || mode == QwenThinkingMode::kOff) {
    return history_model_segments(flavor, mode, messages, true);
  }
  const TurnFacts facts = facts_of(messages);
  if (mode == QwenThinkingMode::kPrefilled && facts.has_reasoning() &&
      (rules.prefilled_refuses_any_reasoning || trained)) {
    return std::unexpected(RenderError::other(
        "thinking is disabled for this renderer, but the turn being produced carries "
        "reasoning"));
  }
  RenderResult<std::vector<Segment>> body = history_model_segments(flavor, mode, messages, false);
  if (!body) return body;
  if (!body->empty() && !body->front().items.empty()) {
    if (auto* text = std::get_if<RenderPiece::Text>(&body->front().items.front().value)) {
      text->text.erase(0, text->text.find_first_not_of('\n'));
    }
  }
  const float body_weight = largest_weight(*body);
  const float thinking_weight =
      facts.first_thinking != nullptr ? message_loss_weight(*facts.first_thinking) : body_weight;

  std::vector<Segment> segments;
  segments.reserve(body->size() + 2);
  switch (choose_layout(rules, mode, facts, trained)) {
    case Layout::kEmpty:
      segments.push_back(Segment{empty_think_block_items(flavor, true), 0.0f});
      break;
    case Layout::kBareEmpty: {
      Segment block{{special_item(kThinkStart), special_item(kThinkEnd)}, 0.0f};
      if (facts.has_call && !facts.has_nonblank_text) block.items.push_back(text_item("\n"));
      segments.push_back(std::move(block));
      break;
    }
    case Layout::kBlock:
      segments.push_back(reasoning_segment(rules, facts, thinking_weight,
                                           {special_item(kThinkStart), text_item("\n")}));
      break;
    case Layout::kOpenThink:
      segments.push_back(opened_block_segment());
      segments.push_back(reasoning_segment(rules, facts, thinking_weight, {}));
      break;
    case Layout::kOpenEmpty:
      segments.push_back(opened_block_segment());
      segments.push_back(Segment{
          {text_item("\n"), special_item(kThinkEnd), text_item("\n\n")}, body_weight});
      break;
    case Layout::kOpenClose: {
      segments.push_back(opened_block_segment());
      Segment close{{special_item(kThinkEnd)}, body_weight};
      append_text(rules.after_think_end, close.items);
      segments.push_back(std::move(close));
      break;
    }
  }
  std::move(body->begin(), body->end(), std::back_inserter(segments));
  return segments;
}

}  // namespace

std::vector<Turn> group_turns(std::span<const Message> messages) {
  std::vector<Turn> turns;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= messages.size(); ++i) {
    if (i < messages.size()) {
      const Message& last = messages[i - 1];
      if (last.author.kind == messages[i].author.kind &&
          !last.content->is<ModelEndSampling>()) {
        continue;
      }
    }
    if (i > start) turns.push_back(messages.subspan(start, i - start));
    start = i;
  }
  return turns;
}

std::vector<Turn> merge_tool_declaration_turns(std::span<const Turn> turns) {
  std::vector<Turn> merged;
  merged.reserve(turns.size());
  for (const Turn& turn : turns) {
    const bool declarations_only = std::all_of(turn.begin(), turn.end(), [](const Message& m) {
      return m.content->is<ToolDeclareJson>();
    });
    if (declarations_only && !merged.empty() &&
        merged.back().front().author.kind == AuthorKind::kSystem &&
        merged.back().data() + merged.back().size() == turn.data()) {
      merged.back() = Turn(merged.back().data(), merged.back().size() + turn.size());
    } else {
      merged.push_back(turn);
    }
  }
  return merged;
}

RenderResult<void> append_turn_body(const QwenOptions& options, Turn turn, bool ends_with_effort,
                                    std::vector<RenderPiece>& items) {
  RenderResult<void> body = turn.front().author.kind == AuthorKind::kTool
                                ? append_tool_turn_body(options, turn, items)
                                : append_plain_turn_body(options, turn, items);
  if (!body) return body;
  if (ends_with_effort) {
    const std::string* effort = options.flavor.effort_text();
    if (effort != nullptr) items.push_back(text_item(*effort));
  }
  return {};
}

RenderResult<std::vector<RenderPiece>> content_items(const QwenFlavor& flavor,
                                                     QwenThinkingMode mode,
                                                     const Content& content) {
  std::vector<RenderPiece> items;
  RenderResult<void> appended = append_content_items(flavor, mode, content, items);
  if (!appended) return std::unexpected(std::move(appended.error()));
  return items;
}

std::string_view normalize_thinking_text(const QwenFlavor& flavor, std::string_view text) {
  return normalize_thinking_text(flavor.rules(), text);
}

std::vector<RenderPiece> empty_think_block_items(const QwenFlavor& flavor, bool special) {
  const Rules& rules = flavor.rules();
  std::vector<RenderPiece> items;
  items.reserve(4);
  items.push_back(marker(kThinkStart, special));
  append_text(rules.empty_block_inner, items);
  items.push_back(marker(kThinkEnd, special));
  append_text(rules.empty_block_after, items);
  return items;
}

// The forms, in order:
//  1. history_reasoning_in_current_form, strip_thinking_from_history off and a turn with
//     reasoning: the current form, trained only when the turn is current and trained.
//  2. A current turn: the current form.
//  3. A history turn: its messages as they were (thinking kept when the flavor thinks and
//     strip_thinking_from_history is off), behind an empty think block of weight 0.0 when the
//     row's history_empty_block asks for one (followed by "\n" for
//     line_feed_after_stripped_thinking when the turn had thinking and calls no tool).
RenderResult<std::vector<Segment>> model_turn_segments(const QwenOptions& options, Turn messages,
                                                       bool is_current, bool trained) {
  const QwenFlavor& flavor = options.flavor;
  const Rules& rules = flavor.rules();
  const QwenThinkingMode mode = options.thinking_mode;
  const bool strip = options.strip_thinking_from_history;
  const TurnFacts facts = facts_of(messages);
  if (rules.history_reasoning_in_current_form && !strip && facts.has_reasoning()) {
    return current_model_segments(flavor, mode, messages, trained && is_current);
  }
  if (is_current) return current_model_segments(flavor, mode, messages, trained);

  RenderResult<std::vector<Segment>> body =
      history_model_segments(flavor, mode, messages, rules.thinks && !strip);
  if (!body) return body;
  const bool has_thinking = facts.first_thinking != nullptr;
  bool empty_block = false;
  switch (rules.history_empty_block) {
    case HistoryEmptyBlock::kNever:
      break;
    case HistoryEmptyBlock::kWithoutThinkingUnlessStripped:
      empty_block = !has_thinking && !strip;
      break;
    case HistoryEmptyBlock::kWithoutThinkingOrStripped:
      empty_block = strip || !has_thinking;
      break;
  }
  if (!empty_block) return body;
  Segment block{empty_think_block_items(flavor, mode != QwenThinkingMode::kOff), 0.0f};
  if (rules.line_feed_after_stripped_thinking && has_thinking && !facts.has_call) {
    block.items.push_back(text_item("\n"));
  }
  body->insert(body->begin(), std::move(block));
  return body;
}

}  // namespace ossel::qwen
