// Kimi tool declarations, tool-call sections, tool-result lines and parsed call arguments.
#include "ossel/formats/kimi/kimi_tools.h"

#include <fmt/format.h>

#include <utility>

#include "ossel/base/stable_json.h"
#include "ossel/base/unicode.h"
#include "ossel/chat/json_canonical.h"
#include "ossel/chat/tool_schema.h"
#include "ossel/formats/kimi/kimi_format.h"

namespace ossel::kimi {
RenderResult<json::Value> tool_declaration_value(const ToolSpecJson& spec) {
  // The parameters text is parsed before the object is built, so an invalid schema fails this tool
  // before anything is assembled.
  RenderResult<json::Value> parameters = parse_json_for_render(spec.parameters);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  json::Object function;
  function.reserve(3);
  // Members are inserted unsorted; key order is fixed later by tool_declarations_json.
  function.insert_or_assign("description", json::Value(spec.description));
  function.insert_or_assign("name", json::Value(spec.name));
  function.insert_or_assign("parameters", std::move(*parameters));
  json::Object tool;
  tool.reserve(2);
  tool.insert_or_assign("function", json::Value(std::move(function)));
  tool.insert_or_assign("type", json::Value(spec.type_name));
  return json::Value(std::move(tool));
}

RenderResult<std::string> tool_declarations_json(std::span<const ToolSpecJson> specs) {
  json::Array tools;
  tools.reserve(specs.size());
  for (const ToolSpecJson& spec : specs) {
    RenderResult<json::Value> tool = tool_declaration_value(spec);
    // The first tool that fails ends the whole array, and later specs are not parsed.
    if (!tool) return std::unexpected(std::move(tool.error()));
    tools.push_back(std::move(*tool));
  }
  // Sorting at every depth also orders the members of the parsed parameter schemas.
  return stable_json::to_string(canonicalize_json_value(json::Value(std::move(tools))));
}

RenderResult<void> render_tool_declarations(std::span<const Message> messages,
                                                 std::vector<RenderPiece>& items) {
  const std::vector<ToolSpecJson> specs = collect_declared_tool_specs(messages);
  // No declared tools means no block and no error.
  if (specs.empty()) return {};
  RenderResult<std::string> declarations = tool_declarations_json(specs);
  if (!declarations) return std::unexpected(std::move(declarations.error()));
  items.push_back(special_item(kImSystem));
  items.push_back(text_item(kToolDeclareRole));
  items.push_back(special_item(kImMiddle));
  items.push_back(RenderPiece::text(std::move(*declarations)));
  items.push_back(special_item(kImEnd));
  return {};
}

RenderResult<std::string> call_id_of(std::string_view display_name,
                                            const InvokeTool& call) {
  // An explicit tool_call_id wins over metadata, even when it is empty. Among metadata entries,
  // only the first one named "tool_call_id" counts.
  if (call.tool_call_id.has_value()) return *call.tool_call_id;
  for (const ToolMetadata& entry : call.metadata) {
    if (entry.name == "tool_call_id") return entry.value;
  }
  return std::unexpected(RenderError::other(
      fmt::format("{} tool call {} is missing tool_call_id", display_name, call.name)));
}

RenderResult<std::string> tool_arguments_json(const InvokeTool& call) {
  // Example: args [("city", " \"Paris\" "), ("days", "3")] give {"city": "Paris", "days": 3}, with
  // Paris kept in its quotes.
  std::string out = "{";
  for (const ToolArg& arg : call.args) {
    // The value is parsed only to check that it is JSON. The parsed value is discarded, and the
    // text itself is written.
    std::expected<json::Value, json::Error> checked = json::parse(arg.value);
    if (!checked) {
      return std::unexpected(RenderError::other(fmt::format(
          "invalid JSON for Kimi tool arg {}: {}", arg.name, checked.error().text())));
    }
    // A size above 1 means an argument already follows the "{", so a separator is needed.
    if (out.size() > 1) out.append(", ");
    json::append_quoted(out, arg.name);
    out.append(": ");
    // Written from the value's own text, so nested key order and number forms stay as given.
    out.append(stable_json::pythonize_json_separators(unicode::trim_white_space(arg.value)));
  }
  out.push_back('}');
  return out;
}

RenderResult<void> render_tool_calls(std::string_view display_name,
                                          std::span<const Message* const> turn,
                                          std::vector<RenderPiece>& items) {
  // The section opens lazily at the first InvokeTool, so a turn without calls writes no section
  // tags.
  bool section_open = false;
  for (const Message* message : turn) {
    const InvokeTool* call = message->content->get_if<InvokeTool>();
    if (call == nullptr) continue;
    if (!section_open) {
      items.push_back(special_item(kToolSectionBegin));
      section_open = true;
    }
    // The id is checked before the text form, so a text-form call that also lacks an id reports
    // the missing id.
    RenderResult<std::string> id = call_id_of(display_name, *call);
    if (!id) return std::unexpected(std::move(id.error()));
    if (call->text.has_value()) {
      return std::unexpected(RenderError::other(
          fmt::format("{} cannot render text-form tool call {}", display_name, call->name)));
    }
    RenderResult<std::string> arguments = tool_arguments_json(*call);
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    items.push_back(special_item(kToolCallBegin));
    items.push_back(RenderPiece::text(std::move(*id)));
    items.push_back(special_item(kToolCallArgumentBegin));
    items.push_back(RenderPiece::text(std::move(*arguments)));
    items.push_back(special_item(kToolCallEnd));
  }
  // The end tag is written only when a begin tag was written.
  if (section_open) items.push_back(special_item(kToolSectionEnd));
  return {};
}

RenderResult<void> render_tool_result(std::string_view display_name,
                                           const Message& first_message,
                                           std::vector<RenderPiece>& items) {
  // Only the turn's first message is checked for an id.
  const std::optional<MessageMetadata>& metadata = first_message.message_metadata;
  if (!metadata.has_value() || !metadata->tool_call_id.has_value()) {
    return std::unexpected(
        RenderError::other(fmt::format("{} tool result is missing tool_call_id", display_name)));
  }
  // fmt::runtime defers format checking to run time. kToolResultLine receives the id as its single
  // argument.
  items.push_back(
      RenderPiece::text(fmt::format(fmt::runtime(kToolResultLine), *metadata->tool_call_id)));
  return {};
}

std::vector<ToolArg> tool_args_from_json(const json::Object& arguments) {
  std::vector<ToolArg> args;
  args.reserve(arguments.size());
  for (const json::Member& member : arguments) {
    // Keys are kept as given; each value is re-serialized, so the original spacing of the
    // arguments is not preserved.
    args.push_back(ToolArg{member.key, stable_json::to_string(member.value)});
  }
  return args;
}

ParseError parse_error(std::string text) { return ParseError::other(std::move(text)); }

}  // namespace ossel::kimi
