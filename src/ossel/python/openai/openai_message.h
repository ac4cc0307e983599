// OpenAIMessage: one multi-content, OpenAI-shaped turn (an author and any number of content
// items), the value behind the Python class of that name; its role; the flattening into
// single-content messages and the grouping of such messages back into turns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/content.h"
#include "ossel/chat/message.h"

namespace ossel::python {

struct OpenAIMessage {
  std::vector<Content> content;
  std::string channel = "main";
  Author author;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
};

// "user", "assistant", "tool", "tool_declare" (a System author named so) or "system".
std::string_view oss_role(const Author& author);

// One message per content item (tool calls included, in place), author kind from the turn and
// name from tool_name for a Tool turn that has one (else the author's own), metadata holding
// only the tool-call id when set, channel "" and channel_enum Main; then, for a model turn with
// at least one item, the end-of-sampling marker (Model without a name, no metadata).
std::vector<Message> flatten_turn(const OpenAIMessage& turn);
void append_flattened_turn(const OpenAIMessage& turn, std::vector<Message>& out);

// Groups single-content messages into turns: ModelEndSampling closes the open turn and is
// dropped; a message joins the open turn of its author kind (never a Tool one) when the names
// agree (a model turn without a name takes the first name it meets); a turn's channel and
// tool-call id are those of its first message.
std::vector<OpenAIMessage> group_turns(const std::vector<Message>& messages);

}  // namespace ossel::python
