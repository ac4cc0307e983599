// The turns of a DeepSeek V4 / V4.1 conversation: system turns, user turns (user texts and tool
// results, merged per the tag set's rules) and model turns (thinking, text and structured tool
// calls), as the V4 renderer writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/tool.h"
#include "ossel/formats/deepseek/v4_markup.h"

namespace ossel::deepseek {

// One entry of a user turn: a user text or a tool result.
struct V4Entry {
  enum class Kind : std::uint8_t { kUserText, kToolResult };
  Kind kind = Kind::kUserText;
  std::optional<std::uint64_t> message_id;
  std::string text;
  std::optional<std::string> tool_call_id;  // tool results only

  friend bool operator==(const V4Entry&, const V4Entry&) = default;
};

// A structured tool call of a model turn. The renderer writes the name and the arguments (and
// V4.1 reads tool_call_id to order the results); metadata and headerless are carried only.
struct V4ToolCall {
  std::string name;
  std::vector<ToolArg> args;
  std::vector<ToolMetadata> metadata;
  std::optional<std::string> tool_call_id;
  bool headerless = false;

  friend bool operator==(const V4ToolCall&, const V4ToolCall&) = default;
};

struct V4Turn {
  enum class Kind : std::uint8_t { kSystem, kUser, kModel };
  Kind kind = Kind::kSystem;
  std::string text;                    // System and Model
  std::vector<V4Entry> entries;        // User: at least one
  std::string thinking;                // Model
  std::vector<V4ToolCall> tool_calls;  // Model

  friend bool operator==(const V4Turn&, const V4Turn&) = default;
};

// Groups the messages into turns (tool declarations dropped first, whatever their author):
//  - a System message (Text or ToolError) is one System turn, never merged;
//  - a run of Model messages is one Model turn: Text and Thinking appended to its text and
//    thinking, structured InvokeTool calls to its calls; a ModelEndSampling ends the run (and
//    makes no turn when it opens one);
//  - a run of User and Tool messages (Text or ToolError) is one User turn whose entries merge
//    per `rules.merges_entries_by_id` (see V4Rules).
// Any other content fails with UnsupportedContentType carrying the content's debug form.
RenderResult<std::vector<V4Turn>> build_v4_turns(std::span<const Message> messages,
                                                 const V4Rules& rules);

// The index of the last user turn: the last User turn, or with
// `rules.later_system_turn_is_user_turn` also a System turn at an index above 0.
std::optional<std::size_t> last_user_turn(std::span<const V4Turn> turns, const V4Rules& rules);

// The entries of a user turn in writing order: with `rules.orders_tool_results` the tool
// results sorted stably by the position of their tool_call_id in `order_ids` (absent or
// unlisted: 0), written back into the places tool results occupy; user texts stay in place.
std::vector<const V4Entry*> ordered_entries(std::span<const V4Entry> entries,
                                            std::span<const std::string> order_ids,
                                            const V4Rules& rules);

}  // namespace ossel::deepseek
