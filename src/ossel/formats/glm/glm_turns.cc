// GLM turns: messages grouped by author kind, each group reduced to the texts and weights its
// turn renders.
#include "ossel/formats/glm/glm_turns.h"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "ossel/base/unicode.h"
#include "ossel/serial/serial.h"

namespace ossel::glm {
namespace {

// The rule's single {} placeholder receives the content's debug text; fmt::runtime is needed
// because the rule is passed at run time.
RenderError unsupported(std::string_view rule, const Content& content) {
  return RenderError::unsupported_content_type(
      fmt::format(fmt::runtime(rule), serial::echoed_debug_text(content)));
}

// [begin, end) of `messages`: one group.
struct Group {
  // Index of the group's first message; `end` is one past its last, so a group is never empty.
  std::size_t begin;
  std::size_t end;
};

// Example: kinds user, user, model Text, model ModelEndSampling, model Text, tool, tool give
// groups [0,2), [2,4), [4,5), [5,6), [6,7): the end marker closes its model group and no tool
// message joins another.
std::vector<Group> group_messages(std::span<const Message> messages) {
  std::vector<Group> groups;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    // A declaration neither starts a group nor breaks one, since the next message is compared with
    // `current`; a group's range can therefore contain declarations.
    if (message.content->is<ToolDeclareJson>()) continue;
    if (!groups.empty()) {
      Group& current = groups.back();
      const Message& first = messages[current.begin];
      // Never a declaration, because `end` only moves past a message that is not one.
      const Message& last = messages[current.end - 1];
      if (!last.content->is<ModelEndSampling>() && message.author.kind != AuthorKind::kTool &&
          first.author.kind == message.author.kind) {
        current.end = i + 1;
        continue;
      }
    }
    groups.push_back({i, i + 1});
  }
  return groups;
}

// The messages of `group` that are not tool declarations (a declaration between two messages
// of one group does not split it, and adds nothing to it).
template <class F>
RenderResult<void> for_each_in(std::span<const Message> messages, Group group, F&& f) {
  for (std::size_t i = group.begin; i < group.end; ++i) {
    if (messages[i].content->is<ToolDeclareJson>()) continue;
    if (RenderResult<void> done = f(messages[i]); !done) return done;
  }
  return {};
}

RenderResult<AssistantTurn> assistant_turn(std::span<const Message> messages, Group group,
                                           bool keep_thinking) {
  AssistantTurn turn;
  std::string answer;
  RenderResult<void> read = for_each_in(messages, group, [&](const Message& message) {
    const Content& content = *message.content;
    // Texts and calls share one content weight, so an answer text at 0.0 followed by a call at 1.0
    // leaves content_weight at 1.0.
    const float weight = message_loss_weight(message);
    if (const auto* thinking = content.get_if<Thinking>()) {
      // Reasoning messages are joined with no separator between them.
      turn.thinking += thinking->text;
      turn.thinking_weight = larger_loss_weight(turn.thinking_weight, weight);
    } else if (const auto* text = content.get_if<Text>()) {
      // Answer pieces are joined first and trimmed once, in the line setting `content`, so white
      // space between two pieces stays while the ends are trimmed.
      answer += text->text;
      turn.content_weight = larger_loss_weight(turn.content_weight, weight);
    } else if (const auto* call = content.get_if<InvokeTool>()) {
      turn.tool_calls.push_back(*call);
      turn.content_weight = larger_loss_weight(turn.content_weight, weight);
    } else if (!content.is<ModelEndSampling>()) {
      return RenderResult<void>(
          std::unexpected(unsupported("GLM cannot render {} in an assistant turn", content)));
    }
    return RenderResult<void>();
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Only the text is cleared; thinking_weight keeps the weight read from the messages.
  if (!keep_thinking) turn.thinking.clear();
  turn.content = std::string(unicode::trim_white_space(answer));
  // The group's last message is the only place an end marker can be, since group_messages closes a
  // group right after one.
  turn.end_weight = end_marker_loss_weight(&messages[group.end - 1]);
  return turn;
}

// Appends the visible text of one content of a system, user or tool turn.
RenderResult<void> append_visible_text(const Content& content, const GlmRules& rules,
                                       std::string& out) {
  // Texts and tool errors of one group are joined with no separator.
  if (const auto* text = content.get_if<Text>()) {
    out += text->text;
  } else if (const auto* error = content.get_if<ToolError>()) {
    out += error->text;
  } else if (content.is<AudioPointer>() || content.is<ImagePointer>()) {
    const bool is_audio = content.is<AudioPointer>();
    // Refusal depends only on the version's rules; other versions show a fixed reminder text in
    // place of the pointer.
    if (rules.refuses_media) {
      return std::unexpected(RenderError::unsupported_content_type(fmt::format(
          "{} cannot render {} content", rules.model_name, is_audio ? "audio" : "image")));
    }
    out += is_audio ? kAudioReminder : kImageReminder;
  } else {
    return std::unexpected(unsupported("GLM cannot render {} as visible text", content));
  }
  return {};
}

// T is SystemTurn, UserTurn or ToolTurn, each with only a `text` field, which is what this
// template fills.
template <class T>
RenderResult<GlmTurn> visible_turn(std::span<const Message> messages, Group group,
                                   const GlmRules& rules) {
  T turn;
  RenderResult<void> read = for_each_in(messages, group, [&](const Message& message) {
    return append_visible_text(*message.content, rules, turn.text);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return GlmTurn(std::move(turn));
}

}  // namespace

void push_glm_item(std::vector<GlmRenderItem>& items, RenderPiece piece, float weight) {
  if (auto* text = std::get_if<RenderPiece::Text>(&piece.value)) {
    // Empty texts return before the merge check, so they never create an item or split two
    // mergeable ones.
    if (text->text.empty()) return;
    // Weights are compared with exact float equality: 0.5 and 0.5000001 stay separate items and
    // are tokenized separately.
    if (!items.empty() && items.back().weight == weight) {
      // A text following a special token at the same weight still becomes a new item, because the
      // previous piece is not a text.
      if (auto* last = std::get_if<RenderPiece::Text>(&items.back().piece.value)) {
        last->text += text->text;
        return;
      }
    }
  }
  items.push_back({std::move(piece), weight});
}

RenderResult<std::vector<GlmTurn>> build_glm_turns(std::span<const Message> messages,
                                                   bool clear_thinking, const GlmRules& rules) {
  const std::vector<Group> groups = group_messages(messages);
  // A first pass finds the last user group, since whether a model turn keeps its reasoning depends
  // on a group later in the list.
  std::optional<std::size_t> last_user;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (messages[groups[g].begin].author.kind == AuthorKind::kUser) last_user = g;
  }
  std::vector<GlmTurn> turns;
  turns.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    RenderResult<GlmTurn> turn;
    switch (messages[groups[g].begin].author.kind) {
      case AuthorKind::kModel: {
        // Example with clear_thinking: groups user, model, user, model give last_user 2; the model
        // turn at 1 loses its reasoning and the one at 3 keeps it.
        const bool keep_thinking = !clear_thinking || !last_user.has_value() || g > *last_user;
        RenderResult<AssistantTurn> assistant = assistant_turn(messages, groups[g], keep_thinking);
        if (!assistant) return std::unexpected(std::move(assistant.error()));
        turn = GlmTurn(std::move(*assistant));
        break;
      }
      case AuthorKind::kSystem:
        turn = visible_turn<SystemTurn>(messages, groups[g], rules);
        break;
      case AuthorKind::kUser:
        turn = visible_turn<UserTurn>(messages, groups[g], rules);
        break;
      case AuthorKind::kTool:
        turn = visible_turn<ToolTurn>(messages, groups[g], rules);
        break;
    }
    // The first failing group ends the build, and no turns are returned.
    if (!turn) return std::unexpected(std::move(turn.error()));
    turns.push_back(std::move(*turn));
  }
  return turns;
}

}  // namespace ossel::glm
