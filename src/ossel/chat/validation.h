// Message validation that runs before every rendering: each tool call in the conversation
// must obey the tool-call rules.
#pragma once

#include <expected>
#include <span>

#include "ossel/base/status.h"
#include "ossel/chat/message.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/tool.h"

namespace ossel {

// Rules 1 and 2 of check_invoke_tool (argument names are not compared): nothing, or an
// INVALID_ARGUMENT Status without user code or contexts whose message is the rule's text.
std::expected<void, Status> validate_invoke_tool(const InvokeTool& call);

// Applies validate_invoke_tool to every InvokeTool content in order; the first violation is
// EncodingError carrying the Status text ("Tokenizer encoding failed: INVALID_ARGUMENT: ...").
// Other contents are not looked at.
RenderResult<void> validate_messages(std::span<const Message> messages);

// validate_messages over `first` and then `second`, as one sequence.
RenderResult<void> validate_messages_chain(std::span<const Message> first,
                                           std::span<const Message> second);

}  // namespace ossel
