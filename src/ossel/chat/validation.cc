// Tool-call validation of conversations.
#include "ossel/chat/validation.h"

namespace ossel {

// A call that carries raw text must have neither a name nor arguments. This is checked first, so a
// text call that also has a name reports kTextWithStructure rather than kEmptyName.
std::expected<void, Status> validate_invoke_tool(const InvokeTool& call) {
  using Rule = InvokeToolViolation::Rule;
  std::optional<InvokeToolViolation> violation;
  if (call.text.has_value() && (!call.name.empty() || !call.args.empty())) {
    violation = InvokeToolViolation{Rule::kTextWithStructure, {}};
  } else if (!call.text.has_value() && call.name.empty()) {
    // A structured call (no text) needs a non-empty name; an empty argument list is accepted.
    violation = InvokeToolViolation{Rule::kEmptyName, {}};
  }
  if (!violation) return {};
  return std::unexpected(Status(StatusCanonical::kInvalidArgument, violation->to_string()));
}

RenderResult<void> validate_messages(std::span<const Message> messages) {
  for (const Message& message : messages) {
    // Only InvokeTool contents are checked, and the first failing call ends the scan.
    const auto* call = message.content->get_if<InvokeTool>();
    if (call == nullptr) continue;
    if (auto valid = validate_invoke_tool(*call); !valid) {
      return std::unexpected(RenderError::encoding_error(valid.error().to_string()));
    }
  }
  return {};
}

RenderResult<void> validate_messages_chain(std::span<const Message> first,
                                           std::span<const Message> second) {
  // An error in `first` is returned as is, and `second` is then never scanned.
  if (auto valid = validate_messages(first); !valid) return valid;
  return validate_messages(second);
}

}  // namespace ossel
