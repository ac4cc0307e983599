// Turns and model-turn bodies of the Qwen family.
//
// A model turn's body is a list of segments, each with one loss weight, so that training can
// weight the think block, the answer and each tool call on their own and leave what the prompt
// already holds (an opened or prefilled think block) at 0.0. Turns after the history boundary
// ("current" turns) show their reasoning as the model produces it, in one of the think-block
// layouts chosen in current_model_segments; earlier turns lose it when
// strip_thinking_from_history is set, and some flavors put an empty block in its place.
#include "ossel/formats/qwen/qwen_turns.h"

#include <algorithm>

#include "ossel/base/unicode.h"
#include "ossel/formats/qwen/qwen_format.h"
#include "ossel/formats/qwen/qwen_tools.h"

namespace ossel::qwen {
namespace {

using Tag = QwenFlavor::Tag;

std::string_view trim_line_feeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// What a model turn holds, as the layout rules ask it.
struct TurnFacts {
  const Message* first_thinking = nullptr;  // T: the first Thinking message
  bool has_call = false;                    // some InvokeTool message
  bool has_nonblank_text = false;           // some Text message whose trimmed text is not empty
  bool has_nonempty_text = false;           // some Text message whose text is not empty

  std::string_view thinking_text() const {
    return first_thinking != nullptr ? first_thinking->content->get_if<Thinking>()->text
                                     : std::string_view();
  }
  // T and th not blank.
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

// The text after the think block of a BLOCK or OPEN-THINK layout.
void append_tail(const QwenFlavor& flavor, const TurnFacts& facts,
                 std::vector<RenderPiece>& items) {
  if (flavor.is(Tag::kNemotron3Ultra)) return;
  if (flavor.is(Tag::kNemotron3)) {
    if (!facts.has_call || facts.has_nonempty_text) items.push_back(text_item("\n"));
    return;
  }
  items.push_back(text_item("\n\n"));
}

// `lead`, then the reasoning, "\n" (not for Nemotron3Ultra), </think> and the tail: the think
// block of BLOCK (led by <think> "\n") and the trained part of OPEN-THINK (no lead).
Segment reasoning_segment(const QwenFlavor& flavor, const TurnFacts& facts, float weight,
                          std::vector<RenderPiece> lead) {
  Segment segment{std::move(lead), weight};
  segment.items.push_back(text_item(normalize_thinking_text(flavor, facts.thinking_text())));
  if (!flavor.is(Tag::kNemotron3Ultra)) segment.items.push_back(text_item("\n"));
  segment.items.push_back(special_item(kThinkEnd));
  append_tail(flavor, facts, segment.items);
  return segment;
}

// <think> "\n", the part of an opened think block the generation prefix already holds.
Segment opened_block_segment() {
  return Segment{{special_item(kThinkStart), text_item("\n")}, 0.0f};
}

enum class Layout { kEmpty, kNemoEmpty, kBlock, kOpenThink, kOpenEmpty, kOpenClose };

// The layout of a current turn's think block; every rule that does not name a layout directly
// gives THINK, which the tail of this function resolves.
Layout choose_layout(const QwenFlavor& flavor, QwenThinkingMode mode, const TurnFacts& facts,
                     bool trained) {
  const bool has_thinking = facts.first_thinking != nullptr;
  if (flavor.is(Tag::kNemotron3)) {
    if (trained) {
      if (mode == QwenThinkingMode::kPrefilled) return Layout::kEmpty;
    } else {
      if (!facts.has_reasoning()) return Layout::kNemoEmpty;
      if (mode == QwenThinkingMode::kOpened) return Layout::kOpenThink;
      if (mode == QwenThinkingMode::kHybrid) return Layout::kBlock;
    }
  } else if (mode == QwenThinkingMode::kPrefilled) {
    if (trained || !facts.has_reasoning()) return Layout::kEmpty;
  }
  // THINK.
  if (mode == QwenThinkingMode::kOpened && flavor.is_nemotron() && !has_thinking) {
    return Layout::kOpenClose;
  }
  if (flavor.is_nemotron() && !has_thinking) return Layout::kEmpty;
  if (mode != QwenThinkingMode::kOpened) return Layout::kBlock;
  if (!facts.has_reasoning()) return Layout::kOpenEmpty;
  return Layout::kOpenThink;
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

RenderResult<void> append_content_items(const QwenFlavor& flavor, QwenThinkingMode mode,
                                        const Content& content, std::vector<RenderPiece>& out) {
  return std::visit(
      [&](const auto& item) -> RenderResult<void> {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, Text>) {
          out.push_back(text_item(flavor.is_later() ? unicode::trim_white_space(item.text)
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
          const bool special = mode != QwenThinkingMode::kOff && !flavor.is(Tag::kCustom);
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
              render_qwen_tool_declarations(flavor, item.tool_specs);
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

RenderResult<std::vector<RenderPiece>> content_items(const QwenFlavor& flavor,
                                                     QwenThinkingMode mode,
                                                     const Content& content) {
  std::vector<RenderPiece> items;
  RenderResult<void> appended = append_content_items(flavor, mode, content, items);
  if (!appended) return std::unexpected(std::move(appended.error()));
  return items;
}

std::string_view normalize_thinking_text(const QwenFlavor& flavor, std::string_view text) {
  switch (flavor.tag) {
    case Tag::kQwen35:
    case Tag::kQwen38:
    case Tag::kNemotron3Ultra:
      return unicode::trim_white_space(text);
    case Tag::kCustom:
    case Tag::kQwen3:
      return trim_line_feeds(text);
    case Tag::kNemotron3:
      return text;
  }
  return text;
}

std::vector<RenderPiece> thinking_items(const QwenFlavor& flavor, std::string_view text,
                                        bool special) {
  std::vector<RenderPiece> items;
  items.reserve(4);
  items.push_back(marker(kThinkStart, special));
  if (flavor.is(Tag::kNemotron3)) {
    std::string body = "\n";
    body.append(text).push_back('\n');
    items.push_back(RenderPiece::text(std::move(body)));
    items.push_back(marker(kThinkEnd, special));
    items.push_back(text_item("\n"));
  } else if (flavor.is(Tag::kNemotron3Ultra)) {
    items.push_back(RenderPiece::text("\n" + std::string(unicode::trim_white_space(text))));
    items.push_back(marker(kThinkEnd, special));
  } else {
    items.push_back(text_item(normalize_thinking_text(flavor, text)));
    items.push_back(marker(kThinkEnd, special));
  }
  return items;
}

std::vector<RenderPiece> empty_think_block_items(const QwenFlavor& flavor, bool special) {
  if (flavor.is_nemotron()) return {marker(kThinkStart, special), marker(kThinkEnd, special)};
  return {marker(kThinkStart, special), text_item("\n\n"), marker(kThinkEnd, special),
          text_item("\n\n")};
}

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
    if (!segments.empty() && !flavor.is_nemotron()) segment.items.push_back(text_item("\n"));
    RenderResult<std::vector<RenderPiece>> items = tool_call_items(flavor, *call);
    if (!items) return std::unexpected(std::move(items.error()));
    std::move(items->begin(), items->end(), std::back_inserter(segment.items));
    if (flavor.is_nemotron()) segment.items.push_back(text_item("\n"));
    segments.push_back(std::move(segment));
  }
  return segments;
}

RenderResult<std::vector<Segment>> current_model_segments(const QwenFlavor& flavor,
                                                          QwenThinkingMode mode, Turn messages,
                                                          bool trained) {
  if (flavor.is(Tag::kCustom) || mode == QwenThinkingMode::kOff) {
    return history_model_segments(flavor, mode, messages, true);
  }
  const TurnFacts facts = facts_of(messages);
  if (mode == QwenThinkingMode::kPrefilled && facts.has_reasoning() &&
      (flavor.is(Tag::kQwen3) || trained)) {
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
  switch (choose_layout(flavor, mode, facts, trained)) {
    case Layout::kEmpty:
      segments.push_back(Segment{empty_think_block_items(flavor, true), 0.0f});
      break;
    case Layout::kNemoEmpty: {
      Segment block{{special_item(kThinkStart), special_item(kThinkEnd)}, 0.0f};
      if (facts.has_call && !facts.has_nonblank_text) block.items.push_back(text_item("\n"));
      segments.push_back(std::move(block));
      break;
    }
    case Layout::kBlock:
      segments.push_back(reasoning_segment(flavor, facts, thinking_weight,
                                           {special_item(kThinkStart), text_item("\n")}));
      break;
    case Layout::kOpenThink:
      segments.push_back(opened_block_segment());
      segments.push_back(reasoning_segment(flavor, facts, thinking_weight, {}));
      break;
    case Layout::kOpenEmpty:
      segments.push_back(opened_block_segment());
      segments.push_back(Segment{
          {text_item("\n"), special_item(kThinkEnd), text_item("\n\n")}, body_weight});
      break;
    case Layout::kOpenClose: {
      segments.push_back(opened_block_segment());
      Segment close{{special_item(kThinkEnd)}, body_weight};
      if (flavor.is(Tag::kNemotron3)) close.items.push_back(text_item("\n"));
      segments.push_back(std::move(close));
      break;
    }
  }
  std::move(body->begin(), body->end(), std::back_inserter(segments));
  return segments;
}

// Rules, in order:
//  1. Qwen38 without strip_thinking_from_history and with reasoning: the current form, trained
//     only when the turn is current and trained, whether or not the turn is current.
//  2. A current turn: the current form.
//  3. A history turn: its messages as they were (thinking kept when the flavor is not Custom
//     and strip_thinking_from_history is off), behind an empty think block of weight 0.0 for
//     Qwen38 without thinking and without strip, and for the Nemotron flavors with strip or
//     without thinking (Nemotron3 adds "\n" when the turn thinks and calls no tool).
RenderResult<std::vector<Segment>> model_turn_segments(const QwenOptions& options, Turn messages,
                                                       bool is_current, bool trained) {
  const QwenFlavor& flavor = options.flavor;
  const QwenThinkingMode mode = options.thinking_mode;
  const bool strip = options.strip_thinking_from_history;
  if (flavor.is(Tag::kQwen38) && !strip && facts_of(messages).has_reasoning()) {
    return current_model_segments(flavor, mode, messages, trained && is_current);
  }
  if (is_current) return current_model_segments(flavor, mode, messages, trained);

  RenderResult<std::vector<Segment>> body =
      history_model_segments(flavor, mode, messages, !flavor.is(Tag::kCustom) && !strip);
  if (!body) return body;
  const TurnFacts facts = facts_of(messages);
  const bool has_thinking = facts.first_thinking != nullptr;
  bool empty_block = false;
  if (flavor.is(Tag::kQwen38)) {
    empty_block = !has_thinking && !strip;
  } else if (flavor.is_nemotron()) {
    empty_block = strip || !has_thinking;
  }
  if (!empty_block) return body;
  Segment block{empty_think_block_items(flavor, mode != QwenThinkingMode::kOff), 0.0f};
  if (flavor.is(Tag::kNemotron3) && has_thinking && !facts.has_call) {
    block.items.push_back(text_item("\n"));
  }
  body->insert(body->begin(), std::move(block));
  return body;
}

}  // namespace ossel::qwen
