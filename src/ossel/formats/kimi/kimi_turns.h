// Turns of the Kimi formats: how messages group under one header, the header itself, the
// visible content of a turn and the body of a model turn (think block, content, tool calls).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/render_piece.h"

namespace ossel::kimi {

// Consecutive messages written under one header; every message has the author kind of the
// first. The messages are borrowed from the conversation, which must outlive the turn.
struct Turn {
  std::vector<const Message*> messages;

  AuthorKind kind() const { return messages.front()->author.kind; }
  const Message& first() const { return *messages.front(); }
};

// Groups `messages` in order. A ToolDeclareJson message belongs to no turn (and does not split
// the turn around it). A message joins the last turn when its author kind is that of the turn,
// it is not a tool message without a product message id, and it is a ModelEndSampling message
// or its product message id equals that of the turn's first message (both absent counts as
// equal); otherwise it opens a turn.
std::vector<Turn> group_turns(std::span<const Message> messages);

// The product message id of a message, absent when any level of it is.
std::optional<std::uint64_t> product_message_id(const Message& message);

// The index of the last turn that is a model turn without InvokeTool content, if any.
std::optional<std::size_t> last_plain_model_turn(std::span<const Turn> turns);

// Appends the header of a turn whose first message has `author`:
//   user:   im_user "user" im_middle        model: im_assistant "assistant" im_middle
//   system: im_system "system" im_middle    tool:  im_system NAME-or-"tool" im_middle
void render_message_header(const Author& author, std::vector<RenderPiece>& items);

// How a renderer writes content: the name its messages use, whether images become the media
// block (media_begin "image" media_content IMAGE media_end) or fail, and whether the format
// knows thinking at all.
struct ContentRules {
  std::string_view display_name;
  bool allows_images = false;
  bool supports_thinking = true;
};

// Appends the visible content of `turn`: Text and ToolError texts, images per `rules`;
// Thinking, ModelEndSampling and InvokeTool write nothing. Errors:
//   Other "{} does not support images" (an image without image support);
//   UnsupportedContentType "{} cannot render {} as visible content" for AudioPointer,
//   ThinkingEffort and ToolDeclareJson, the second placeholder the content's debug text.
RenderResult<void> render_visible_content(const ContentRules& rules,
                                               std::span<const Message* const> turn,
                                               std::vector<RenderPiece>& items);

// Appends the body of a model turn:
//   <think> when `open`; the Thinking texts when `keep` and thinking is supported;
//   </think> when `open` or thinking is supported; the visible content; the tool-call section.
RenderResult<void> render_model_turn(const ContentRules& rules, const Turn& turn,
                                          bool open, bool keep, std::vector<RenderPiece>& items);

// Appends the body of a user, system or tool turn: for a tool turn the tool-result line, then
// the visible content of every message.
RenderResult<void> render_other_turn(const ContentRules& rules, const Turn& turn,
                                          std::vector<RenderPiece>& items);

}  // namespace ossel::kimi
