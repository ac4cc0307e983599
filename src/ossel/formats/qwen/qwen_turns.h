// Turns of the Qwen-family format and every kind of turn body: the grouping of messages into
// turns, the items of each content value, the bodies of system, user and tool turns as items,
// and the body of a model turn as weighted segments (think block, text, tool calls), with the
// think-block layouts and history rules each flavor's rules row sets.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/content.h"
#include "ossel/chat/message.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/render_piece.h"
#include "ossel/formats/qwen/qwen_options.h"

namespace ossel::qwen {

// A turn: a non-empty run of consecutive messages of the prepared conversation, viewed (the
// list it views outlives it).
using Turn = std::span<const Message>;

// A run of render items with one loss weight.
struct Segment {
  std::vector<RenderPiece> items;
  float weight = 0.0f;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// Cuts `messages` into turns: a message joins the last turn when that turn's last message has
// the same author kind (names are not compared) and does not hold ModelEndSampling.
std::vector<Turn> group_turns(std::span<const Message> messages);

// A turn made only of ToolDeclareJson messages, right after a turn whose first message is a
// system message, joins that turn (the two are adjacent, so the result still views one run).
std::vector<Turn> merge_tool_declaration_turns(std::span<const Turn> turns);

// Appends the body of a system, user or tool turn (what stands between its role line and
// im_end) to `items`: a tool turn's results each in a <tool_response> block (result_lead before
// all but the first, result_trail after each); a system or user turn's contents, "\n\n" before
// a tools prompt that follows other content and, with blank_line_after_tools_prompt, after it.
// With `ends_with_effort` (the last user turn of a flavor whose effort text follows it) the
// flavor's effort text, when it has one, closes the body. On failure `items` holds a partial body.
RenderResult<void> append_turn_body(const QwenOptions& options, Turn turn, bool ends_with_effort,
                                    std::vector<RenderPiece>& items);

// The items of one content value: Text (trimmed of White_Space with trims_text), vision_start
// image vision_end, audio audio_end, nothing for ModelEndSampling, the think block of a
// Thinking content (<think> thinking_lead TEXT thinking_trail </think> after_think_end, the
// markers special unless the mode is Off or the flavor writes markers as text), a tool error's
// text, tool_call_items of a call, the tools prompt of a declaration. Errors: those of the
// tools prompt and call markup; ThinkingEffort fails with Other "Qwen does not implement
// scalar ThinkingEffort control".
RenderResult<std::vector<RenderPiece>> content_items(const QwenFlavor& flavor,
                                                     QwenThinkingMode mode,
                                                     const Content& content);

// `text` trimmed as the flavor's thinking_trim says: Qwen35, Qwen38, Nemotron3Ultra trim
// White_Space; Custom, Qwen3 remove line feeds (U+000A only) at both ends; Nemotron3 keeps it.
std::string_view normalize_thinking_text(const QwenFlavor& flavor, std::string_view text);

// An empty, closed think block: <think> empty_block_inner </think> empty_block_after (Nemotron
// <think></think>; the others <think> "\n\n" </think> "\n\n"); empty texts are no items.
std::vector<RenderPiece> empty_think_block_items(const QwenFlavor& flavor, bool special);

// The body of a model turn as weighted segments. `is_current`: the turn stands at or after the
// history boundary (it is written as the model produces it, with the think-block layout of the
// flavor and mode); otherwise it is written as it was, behind an empty block where the row's
// history_empty_block asks for one. `trained`: this render trains on the turn. Fails with Other
// "thinking is disabled for this renderer, but the turn being produced carries reasoning" for
// reasoning in a Prefilled current turn (when trained, or always with
// prefilled_refuses_any_reasoning), and with the errors of content_items.
RenderResult<std::vector<Segment>> model_turn_segments(const QwenOptions& options, Turn messages,
                                                       bool is_current, bool trained);

}  // namespace ossel::qwen
