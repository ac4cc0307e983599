// Turns of the GLM format and the weighted render items they become: the grouping of messages
// into system, user, tool and model turns (with the version's media rule and the clearing of
// earlier reasoning), and the item list whose texts merge only at equal weight.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/render_piece.h"
#include "ossel/chat/tool.h"
#include "ossel/formats/glm/glm_format.h"

namespace ossel::glm {

// One render piece (text or special token by bare name) with the loss weight of its tokens.
struct GlmRenderItem {
  RenderPiece piece;
  float weight = 0.0f;

  friend bool operator==(const GlmRenderItem&, const GlmRenderItem&) = default;
};

// Appends `piece` at `weight`: an empty text is dropped; a text whose predecessor is a text of
// exactly the same weight is appended to it (so the two are tokenized as one run); everything
// else, special tokens always, becomes a new item.
void push_glm_item(std::vector<GlmRenderItem>& items, RenderPiece piece, float weight);
// push_glm_item of a text or a special token.
inline void push_text(std::vector<GlmRenderItem>& items, std::string_view text, float weight) {
  push_glm_item(items, text_item(text), weight);
}
inline void push_special(std::vector<GlmRenderItem>& items, std::string_view name, float weight) {
  push_glm_item(items, special_item(name), weight);
}

// The visible text of a group of system, user or tool messages.
struct SystemTurn {
  std::string text;
  friend bool operator==(const SystemTurn&, const SystemTurn&) = default;
};
struct UserTurn {
  std::string text;
  friend bool operator==(const UserTurn&, const UserTurn&) = default;
};
struct ToolTurn {
  std::string text;
  friend bool operator==(const ToolTurn&, const ToolTurn&) = default;
};
// A group of model messages. `content` is trimmed of White_Space, `thinking` is not (and is
// empty when cleared). The weights are the largest message loss weights of the reasoning and
// of the answer and call messages, at least 0.0; `end_weight` is the loss weight of a closing
// ModelEndSampling message.
struct AssistantTurn {
  std::string thinking;
  std::string content;
  std::vector<InvokeTool> tool_calls;
  std::optional<float> end_weight;
  float thinking_weight = 0.0f;
  float content_weight = 0.0f;

  friend bool operator==(const AssistantTurn&, const AssistantTurn&) = default;
};
using GlmTurn = std::variant<SystemTurn, UserTurn, ToolTurn, AssistantTurn>;

// The turns of `messages`. ToolDeclareJson messages are skipped. A message joins the current
// group when its author kind equals that of the group's first message, it is not a tool message
// and the group's last message is not ModelEndSampling; so every tool message is a turn of its
// own. With `clear_thinking`, a model turn keeps its reasoning only when it comes after the
// last user turn (or there is none). Errors (UnsupportedContentType), the first one met:
//   "GLM cannot render {content debug} in an assistant turn" (audio, image, tool error,
//     thinking effort in a model turn);
//   "GLM cannot render {content debug} as visible text" (end marker, thinking, tool call,
//     thinking effort elsewhere);
//   "GLM-5.3-Flash cannot render audio content" / "... image content" when `rules` refuse
//     media; otherwise media becomes its reminder text.
RenderResult<std::vector<GlmTurn>> build_glm_turns(std::span<const Message> messages,
                                                   bool clear_thinking, const GlmRules& rules);

}  // namespace ossel::glm
