// Kimi turn grouping, headers, visible content and turn bodies.
#include "ossel/formats/kimi/kimi_turns.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "ossel/formats/kimi/kimi_format.h"
#include "ossel/formats/kimi/kimi_tools.h"
#include "ossel/serial/serial.h"

namespace ossel::kimi {
namespace {

bool joins(const Turn& turn, const Message& message) {
  // Same author kind is required. A tool message without a product id never joins and always
  // starts its own turn.
  if (turn.kind() != message.author.kind) return false;
  const std::optional<std::uint64_t> id = product_message_id(message);
  if (message.author.kind == AuthorKind::kTool && !id.has_value()) return false;
  // ModelEndSampling joins any turn of its kind whatever its id. Otherwise the ids must match, and
  // two missing ids compare equal. Example: [user, user], both without metadata, form one turn;
  // tool results with ids 7 and 7 join, while 7 and 8 split.
  return message.content->is<ModelEndSampling>() || id == product_message_id(turn.first());
}

}  // namespace

std::optional<std::uint64_t> product_message_id(const Message& message) {
  // The result is nullopt when either the metadata level or the product level is absent.
  if (!message.message_metadata.has_value()) return std::nullopt;
  const std::optional<MessageMetadataProduct>& product = message.message_metadata->product_metadata;
  if (!product.has_value()) return std::nullopt;
  return product->message_id;
}

std::vector<Turn> group_turns(std::span<const Message> messages) {
  std::vector<Turn> turns;
  for (const Message& message : messages) {
    // A declaration is skipped without closing the current turn, so [user A, declare, user A] is
    // still one turn.
    if (message.content->is<ToolDeclareJson>()) continue;
    if (turns.empty() || !joins(turns.back(), message)) turns.emplace_back();
    // Turns hold pointers into `messages`, so they must not outlive that span.
    turns.back().messages.push_back(&message);
  }
  return turns;
}

std::optional<std::size_t> last_plain_model_turn(std::span<const Turn> turns) {
  // The scan runs from the end, and the first model turn found without any InvokeTool is the last
  // plain answer.
  for (std::size_t i = turns.size(); i-- > 0;) {
    if (turns[i].kind() != AuthorKind::kModel) continue;
    bool calls = false;
    // A single call anywhere in the turn marks the whole turn as tool-calling.
    for (const Message* message : turns[i].messages) calls |= message->content->is<InvokeTool>();
    if (!calls) return i;
  }
  return std::nullopt;
}

void render_message_header(const Author& author, std::vector<RenderPiece>& items) {
  switch (author.kind) {
    case AuthorKind::kUser:
      items.push_back(special_item(kImUser));
      items.push_back(text_item(kUserRole));
      break;
    case AuthorKind::kModel:
      items.push_back(special_item(kImAssistant));
      items.push_back(text_item(kAssistantRole));
      break;
    case AuthorKind::kSystem:
      items.push_back(special_item(kImSystem));
      items.push_back(text_item(kSystemRole));
      break;
    case AuthorKind::kTool:
      items.push_back(special_item(kImSystem));
      // Tool turns share the system start token. Their role is the author's name when set, and
      // kToolRole otherwise.
      items.push_back(text_item(author.name.has_value() ? *author.name : kToolRole));
      break;
  }
  items.push_back(special_item(kImMiddle));
}

RenderResult<void> render_visible_content(const ContentRules& rules,
                                               std::span<const Message* const> turn,
                                               std::vector<RenderPiece>& items) {
  for (const Message* message : turn) {
    const Content& content = *message->content;
    if (const auto* t = content.get_if<Text>()) {
      items.push_back(RenderPiece::text(t->text));
    } else if (const auto* error = content.get_if<ToolError>()) {
      items.push_back(RenderPiece::text(error->text));
    } else if (const auto* image = content.get_if<ImagePointer>()) {
      // The check happens per image, so any items already appended for this turn remain in `items`
      // when the error returns.
      if (!rules.allows_images) {
        return std::unexpected(
            RenderError::other(fmt::format("{} does not support images", rules.display_name)));
      }
      items.push_back(special_item(kMediaBegin));
      items.push_back(text_item(kImageRole));
      items.push_back(special_item(kMediaContent));
      items.push_back(RenderPiece::image(*image));
      items.push_back(special_item(kMediaEnd));
    } else if (content.is<AudioPointer>() || content.is<ThinkingEffort>() ||
               content.is<ToolDeclareJson>()) {
      // Any of these kinds fails the whole render rather than being skipped.
      return std::unexpected(RenderError::unsupported_content_type(
          fmt::format("{} cannot render {} as visible content", rules.display_name,
                      serial::echoed_debug_text(content))));
    }
    // Thinking, ModelEndSampling and InvokeTool: a model turn's body writes them; other turns
    // drop them.
  }
  return {};
}

RenderResult<void> render_model_turn(const ContentRules& rules, const Turn& turn,
                                          bool open, bool keep, std::vector<RenderPiece>& items) {
  // <think> is written only when the block is opened here.
  if (open) items.push_back(special_item(kThinkStart));
  if (keep && rules.supports_thinking) {
    for (const Message* message : turn.messages) {
      if (const auto* thinking = message->content->get_if<Thinking>()) {
        items.push_back(RenderPiece::text(thinking->text));
      }
    }
  }
  // Trace: open=true always closes the block. With open=false and thinking support, </think>
  // closes the block the prefix opened. With open=false and no support, no tag is written, because
  // the prefix already wrote both.
  if (open || rules.supports_thinking) items.push_back(special_item(kThinkEnd));
  if (auto visible = render_visible_content(rules, turn.messages, items); !visible) {
    return visible;
  }
  // Tool calls come after the visible content, and the turn's first failure is returned.
  return render_tool_calls(rules.display_name, turn.messages, items);
}

RenderResult<void> render_other_turn(const ContentRules& rules, const Turn& turn,
                                          std::vector<RenderPiece>& items) {
  // A tool turn's body starts with its "## Return of" line before any content.
  if (turn.kind() == AuthorKind::kTool) {
    if (auto line = render_tool_result(rules.display_name, turn.first(), items); !line) {
      return line;
    }
  }
  return render_visible_content(rules, turn.messages, items);
}

}  // namespace ossel::kimi
