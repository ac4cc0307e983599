// Qwen-family tool-call bodies: the JSON form of Qwen3 and the XML function block of the later
// flavors. Both walk the body once, front to back.
#include "ossel/formats/qwen/qwen_tool_call_parser.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "ossel/base/json.h"
#include "ossel/base/unicode.h"
#include "ossel/chat/detail/bounded_text.h"
#include "ossel/formats/qwen/qwen_format.h"

namespace ossel::qwen {
namespace {

// Every failure in this file goes through here, so both call forms report one error kind: a
// ParseError of kind Other built from the message text alone.
ParseError other(std::string text) { return ParseError::other(std::move(text)); }

// Builds the one result shape both forms return. Only the name and the argument list are set, so
// the call has no id, no metadata and no raw text.
InvokeTool structured_call(std::string name, std::vector<ToolArg> args) {
  StructuredToolCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  return InvokeTool::structured(std::move(call));
}

// ------------------------------------------------------------------------------ JSON form

std::string malformed_json_call(const json::Value& body, std::string_view expected) {
  // Echoes the parsed value re-serialized compactly, not the raw body, and bounds it so a huge
  // body cannot swell the message. `expected` names the shape that was missing, e.g. "string
  // 'name'".
  return fmt::format("Malformed Qwen tool call: {}. Expected {}.",
                     detail::bounded(json::to_string(body)), expected);
}

ParseResult<InvokeTool> parse_json_call(std::string_view body) {
  auto parsed = json::parse(body);
  // A body that is not JSON at all fails here with the reader's own error text, before any shape
  // check runs.
  if (!parsed) return std::unexpected(other("Error parsing Qwen tool call: " + parsed.error().text()));
  const json::Object* call = parsed->as_object();
  // The top level must be an object; an array or a scalar such as 42 fails with "Expected object."
  if (call == nullptr) return std::unexpected(other(malformed_json_call(*parsed, "object")));
  const json::Value* name = call->find("name");
  if (name == nullptr || !name->is_string()) {
    return std::unexpected(other(malformed_json_call(*parsed, "string 'name'")));
  }
  // "args" is an old spelling, read only when "arguments" is missing altogether.
  const json::Value* arguments = call->find("arguments");
  // The fallback applies only when the key is absent: an "arguments" member that exists but is not
  // an object fails here even if a valid "args" is also present.
  if (arguments == nullptr) arguments = call->find("args");
  if (arguments == nullptr || !arguments->is_object()) {
    return std::unexpected(other(malformed_json_call(*parsed, "object 'arguments'")));
  }
  std::vector<ToolArg> args;
  args.reserve(arguments->object().size());
  // Each value is stored as the compact JSON text of its parsed value, so a string keeps its
  // quotes: {"x": "a"} yields the name x and the value "\"a\"".
  for (const json::Member& member : arguments->object()) {
    args.push_back(ToolArg{member.key, json::to_string(member.value)});
  }
  return structured_call(name->string(), std::move(args));
}

// ------------------------------------------------------------------------------- XML form

// Drops at most one line feed at each end (other white space stays).
std::string_view strip_one_line_feed(std::string_view value) {
  // Only one line feed per end is removed, e.g. "\n\n5\n" becomes "\n5".
  if (value.starts_with('\n')) value.remove_prefix(1);
  if (value.ends_with('\n')) value.remove_suffix(1);
  return value;
}

ParseResult<InvokeTool> parse_xml_call(std::string_view body,
                                       const StringParamsByTool& string_parameters) {
  body = unicode::trim_white_space(body);
  // The length check keeps the opening and closing tags from overlapping in a short body, so the
  // size arithmetic in the substr below cannot wrap around.
  if (body.size() < kFunctionOpen.size() + kFunctionClose.size() ||
      !body.starts_with(kFunctionOpen) || !body.ends_with(kFunctionClose)) {
    return std::unexpected(other("Malformed Qwen3.5 function block"));
  }
  std::string_view inside = body.substr(
      kFunctionOpen.size(),
      body.size() - kFunctionOpen.size() - kFunctionClose.size());

  // The function name runs to the first '>'; everything after it must be parameters.
  const std::size_t name_end = inside.find('>');
  if (name_end == std::string_view::npos) {
    return std::unexpected(other("Malformed Qwen3.5 function name"));
  }
  const std::string_view name = unicode::trim_white_space(inside.substr(0, name_end));
  if (name.empty()) return std::unexpected(other("Qwen3.5 function name is empty"));
  // Stays null when no tool lists string parameters or this tool is not listed, and then no
  // parameter is forced to stay text.
  const std::unordered_set<std::string>* string_names = nullptr;
  if (!string_parameters.empty()) {
    auto it = string_parameters.find(std::string(name));
    if (it != string_parameters.end()) string_names = &it->second;
  }

  std::vector<ToolArg> args;
  std::string_view rest = inside.substr(name_end + 1);
  // Each pass skips leading white space and the loop ends once nothing is left, so white space
  // before the closing tag is accepted; any other stray text fails.
  while (!(rest = unicode::trim_start_white_space(rest)).empty()) {
    if (!rest.starts_with(kParameterOpen)) {
      return std::unexpected(other("Unexpected text in Qwen3.5 function block"));
    }
    rest.remove_prefix(kParameterOpen.size());
    const std::size_t param_name_end = rest.find('>');
    if (param_name_end == std::string_view::npos) {
      return std::unexpected(other("Malformed Qwen3.5 parameter name"));
    }
    // Unlike the function name, the parameter name is not checked for being empty.
    const std::string_view param_name = unicode::trim_white_space(rest.substr(0, param_name_end));
    rest.remove_prefix(param_name_end + 1);
    // The value runs to the first closing tag, so text after an embedded closing tag must parse as
    // further parameters.
    const std::size_t value_end = rest.find(kParameterClose);
    if (value_end == std::string_view::npos) {
      return std::unexpected(other("Unterminated Qwen3.5 parameter"));
    }
    const std::string_view value = strip_one_line_feed(rest.substr(0, value_end));
    rest.remove_prefix(value_end + kParameterClose.size());
    // The lookup uses the trimmed parameter name. A repeated name is looked up again and adds its
    // own ToolArg.
    const bool is_string =
        string_names != nullptr && string_names->contains(std::string(param_name));
    // Values are typed as the JSON they read as: an integer beyond 64 bits stays a number with
    // every digit, as the renderer writes it back into the prompt.
    const json::Value typed =
        coerce_tool_argument(value, is_string, WideIntegerTyping::kAsRead);
    args.push_back(ToolArg{std::string(param_name), json::to_string(typed)});
  }
  return structured_call(std::string(name), std::move(args));
}

}  // namespace

ParseResult<InvokeTool> parse_tool_call(QwenFlavor::Tag flavor, std::string_view body,
                                             const StringParamsByTool& string_parameters) {
  // A QwenFlavor is built from the tag only to read its call_form; every flavor whose form is not
  // kJson takes the XML path.
  if (QwenFlavor{flavor, std::nullopt}.rules().call_form == CallForm::kJson) {
    return parse_json_call(body);
  }
  return parse_xml_call(body, string_parameters);
}

}  // namespace ossel::qwen
