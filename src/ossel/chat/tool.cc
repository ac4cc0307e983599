// Construction helpers of tool calls and the tool-call rules.
#include "ossel/chat/tool.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "ossel/chat/detail/bounded_text.h"

namespace ossel {

// Every field is moved out of `call`; text stays absent, so the result never breaks the text rule.
InvokeTool InvokeTool::structured(StructuredToolCall call) {
  InvokeTool out;
  out.name = std::move(call.name);
  out.args = std::move(call.args);
  out.metadata = std::move(call.metadata);
  out.tool_call_id = std::move(call.tool_call_id);
  return out;
}

// A raw call passes check_invoke_tool whatever its text, since its name and args stay empty.
InvokeTool InvokeTool::raw(std::string text) {
  InvokeTool out;
  out.text = std::move(text);
  out.headerless = true;
  return out;
}

std::string InvokeToolViolation::to_string() const {
  switch (rule) {
    case Rule::kTextWithStructure:
      return "InvokeTool text cannot coexist with structured name or args";
    case Rule::kEmptyName:
      return "structured InvokeTool name must not be empty";
    case Rule::kDuplicateArgument:
      return fmt::format("duplicate InvokeTool argument `{}`", detail::bounded(argument_name));
  }
  return "invalid InvokeTool";
}

std::expected<void, InvokeToolViolation> check_invoke_tool(const InvokeTool& call) {
  using Rule = InvokeToolViolation::Rule;
  // Rules are checked in this order, so text beside a name reports kTextWithStructure even when
  // the args also repeat a name; metadata and tool_call_id are never checked.
  if (call.text.has_value() && (!call.name.empty() || !call.args.empty())) {
    return std::unexpected(InvokeToolViolation{Rule::kTextWithStructure, {}});
  }
  if (!call.text.has_value() && call.name.empty()) {
    return std::unexpected(InvokeToolViolation{Rule::kEmptyName, {}});
  }
  // The views point into the names inside `call`, which outlive the loop. Example: args a, b, a
  // fail at the third with argument_name "a"; "a" and "A" count as distinct.
  std::unordered_set<std::string_view> seen;
  seen.reserve(call.args.size());
  for (const ToolArg& arg : call.args) {
    if (!seen.insert(arg.name).second) {
      return std::unexpected(InvokeToolViolation{Rule::kDuplicateArgument, arg.name});
    }
  }
  return {};
}

}  // namespace ossel
