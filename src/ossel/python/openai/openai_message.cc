// The role of a turn, flattening and grouping: plain values, no Python.
#include "ossel/python/openai/openai_message.h"

#include <utility>

namespace ossel::python {

// Only a System author is told apart by name: named exactly "tool_declare" it gives
// "tool_declare"; any other name, or none, gives "system".
std::string_view oss_role(const Author& author) {
  switch (author.kind) {
    case AuthorKind::kUser:
      return "user";
    case AuthorKind::kModel:
      return "assistant";
    case AuthorKind::kTool:
      return "tool";
    case AuthorKind::kSystem:
      break;
  }
  // Reached for kSystem and for any kind not returned by the cases above.
  return author.name == "tool_declare" ? "tool_declare" : "system";
}

// Appends rather than returns, so callers can flatten many turns into one vector. Example: a model
// turn with two items and tool_call_id "c1" gives three messages: two carrying metadata with "c1",
// then the unnamed ModelEndSampling.
void append_flattened_turn(const OpenAIMessage& turn, std::vector<Message>& out) {
  Author author{turn.author.kind, turn.author.name};
  // Only a Tool turn takes tool_name as its author name; group_turns copies it back when it closes
  // a Tool turn.
  if (turn.author.kind == AuthorKind::kTool && turn.tool_name) author.name = turn.tool_name;
  std::optional<MessageMetadata> metadata;
  // Without a tool-call id every message gets no metadata at all, not an empty metadata record.
  if (turn.tool_call_id) {
    metadata.emplace();
    metadata->tool_call_id = turn.tool_call_id;
  }
  for (const Content& item : turn.content) {
    out.push_back(Message{.author = author,
                          .channel = std::string(),
                          .channel_enum = MessageChannel::kMain,
                          .message_metadata = metadata,
                          .content = SharedContent(item)});
  }
  // A model turn with no content yields no messages, not even the marker, so it disappears when
  // the list is regrouped.
  if (turn.author.kind == AuthorKind::kModel && !turn.content.empty()) {
    out.push_back(Message{.author = Author{AuthorKind::kModel, std::nullopt},
                          .channel = std::string(),
                          .channel_enum = MessageChannel::kMain,
                          .message_metadata = std::nullopt,
                          .content = SharedContent(ModelEndSampling{})});
  }
}

std::vector<Message> flatten_turn(const OpenAIMessage& turn) {
  std::vector<Message> out;
  // One slot per content item plus one for the possible end marker.
  out.reserve(turn.content.size() + 1);
  append_flattened_turn(turn, out);
  return out;
}

namespace {

// Tool messages never join, so each one becomes its own turn. Model names join when they are equal
// or when either side has none; other kinds need equal optionals, so two unnamed users join but
// "a" and unnamed do not.
bool joins(const OpenAIMessage& open, const Author& author) {
  if (author.kind != open.author.kind || author.kind == AuthorKind::kTool) return false;
  if (author.kind == AuthorKind::kModel) {
    return !open.author.name || !author.name || *open.author.name == *author.name;
  }
  return open.author.name == author.name;
}

}  // namespace

std::vector<OpenAIMessage> group_turns(const std::vector<Message>& messages) {
  std::vector<OpenAIMessage> turns;
  std::optional<OpenAIMessage> open;
  auto close = [&] {
    if (!open) return;
    // Restores tool_name from the author name, undoing the override in append_flattened_turn.
    if (open->author.kind == AuthorKind::kTool) open->tool_name = open->author.name;
    turns.push_back(std::move(*open));
    open.reset();
  };
  for (const Message& message : messages) {
    // Every message must hold content; it is dereferenced without a check.
    const Content& item = *message.content;
    // The marker closes the open turn and is dropped; consecutive markers add nothing.
    if (item.is<ModelEndSampling>()) {
      close();
      continue;
    }
    if (open && joins(*open, message.author)) {
      // Only a model turn can join while unnamed, so this fills in its name from the first named
      // message that joins.
      if (!open->author.name) open->author.name = message.author.name;  // model turns only
      open->content.push_back(item);
      continue;
    }
    close();
    open.emplace();
    open->author = message.author;
    // Flattened messages carry channel "", so regrouped turns get "" rather than the "main"
    // default.
    open->channel = message.channel;
    // Only the first message's metadata is read; tool-call ids on later messages of the same turn
    // are not kept.
    if (message.message_metadata) open->tool_call_id = message.message_metadata->tool_call_id;
    open->content.push_back(item);
  }
  // Closes the last turn even when no marker ends it.
  close();
  return turns;
}

}  // namespace ossel::python
