// OSSELv0 tool payloads: writing calls and declarations, reading calls back.
#include "ossel/formats/v0/v0_tool_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/base/stable_json.h"
#include "ossel/chat/json_canonical.h"
#include "ossel/chat/validation.h"
#include "ossel/formats/v0/v0_format.h"

namespace ossel::v0 {
namespace {

ParseError wrong_type(std::string field, std::string expected) {
  return ParseError::content(
      ContentParseError::ToolSchemaWrongType{std::move(field), std::move(expected)});
}

ParseError missing_field(std::string field) {
  return ParseError::content(ContentParseError::ToolSchemaMissingField{std::move(field)});
}

// The first repeated key of the object at `pointer`, in document order (the reader lists
// repetitions in the order it meets them).
const json::RepeatedKey* first_repeat_in(const std::vector<json::RepeatedKey>& repeats,
                                         std::string_view pointer) {
  // A linear scan that returns the first entry for `pointer`. Since the reader records repetitions
  // as met, this is the earliest one in the document.
  for (const json::RepeatedKey& repeat : repeats) {
    if (repeat.object_pointer == pointer) return &repeat;
  }
  return nullptr;
}

}  // namespace

RenderResult<std::string> write_tool_call_json(const InvokeTool& call) {
  // An invalid call is refused before any JSON is built. Its status text becomes an EncodingError.
  if (auto valid = validate_invoke_tool(call); !valid) {
    return std::unexpected(RenderError::encoding_error(valid.error().to_string()));
  }
  // insert_or_assign: a repeated argument name keeps its later value.
  std::map<std::string, json::Value> args;
  // The std::map orders arguments by byte comparison of their names, whatever order call.args has.
  // For example, args b=1 and a="x" are written as a then b.
  for (const ToolArg& arg : call.args) {
    // Each value must itself be JSON text. An unquoted word such as hello fails here, while
    // "\"hello\"" succeeds.
    auto value = json::parse(arg.value);
    if (!value) {
      return std::unexpected(RenderError::encoding_error(fmt::format(
          "failed to parse JSON value for arg {}: {}", arg.name, value.error().text())));
    }
    args.insert_or_assign(arg.name, std::move(*value));
  }
  // The object is built by hand so the name key always precedes the args key. The name is quoted
  // and escaped by append_quoted, and the arguments come from the sorted map.
  std::string out = "{\"";
  out += kCallNameKey;
  out += "\":";
  json::append_quoted(out, call.name);
  out += ",\"";
  out += kCallArgsKey;
  out += "\":";
  out += stable_json::to_string(args);
  out += '}';
  return out;
}

RenderResult<std::string> write_tool_declarations_json(const ToolDeclareJson& declaration) {
  json::Array specs;
  specs.reserve(declaration.tool_specs.size());
  for (const ToolSpecJson& spec : declaration.tool_specs) {
    json::Value parameters = json::Object();
    // Empty parameters text keeps the empty object set above instead of being parsed.
    if (!spec.parameters.empty()) {
      auto parsed = json::parse(spec.parameters);
      if (!parsed) {
        return std::unexpected(RenderError::encoding_error(fmt::format(
            "failed to parse tool spec parameters JSON: {}", parsed.error().text())));
      }
      parameters = canonicalize_json_value(std::move(*parsed));
    }
    json::Object object;
    object.reserve(4);
    object.insert_or_assign("description", spec.description);
    object.insert_or_assign("name", spec.name);
    object.insert_or_assign("parameters", std::move(parameters));
    // The insertion order here does not decide the output. The whole array is canonicalized again
    // before it is written.
    object.insert_or_assign("type", spec.type_name);
    specs.emplace_back(std::move(object));
  }
  return stable_json::to_string(canonicalize_json_value(json::Value(std::move(specs))));
}

ParseResult<InvokeTool> parse_invoke_tool_json(std::string_view payload) {
  std::vector<json::RepeatedKey> repeats;
  // The reader reports repeated keys instead of silently keeping one value. This lets the checks
  // below refuse duplicates.
  auto read = json::parse(payload, json::ReadOptions{.repeated_keys = &repeats});
  if (!read) {
    std::string detail = read.error().text();
    // A text that ends early is reported as incomplete, separately from text that is malformed.
    if (read.error().is_eof()) {
      return std::unexpected(
          ParseError::content(ContentParseError::JsonIncomplete{std::move(detail)}));
    }
    return std::unexpected(ParseError::content(ContentParseError::JsonSyntax{std::move(detail)}));
  }
  const json::Object* object = read->as_object();
  const bool repeats_name_or_args =
      std::any_of(repeats.begin(), repeats.end(), [](const json::RepeatedKey& repeat) {
        // An empty object_pointer means the top-level object. A repeated top-level key other than
        // name or args is left to the unsupported-field check.
        return repeat.object_pointer.empty() &&
               (repeat.key == kCallNameKey || repeat.key == kCallArgsKey);
      });
  if (object == nullptr || repeats_name_or_args) return std::unexpected(wrong_type("payload", "dictionary"));

  const std::string* unsupported = nullptr;
  for (const json::Member& member : *object) {
    if (member.key == kCallNameKey || member.key == kCallArgsKey) continue;
    // Keeps the byte-wise smallest unsupported key, so the error does not depend on member order.
    // With extra keys z and b, the error names b.
    if (unsupported == nullptr || member.key < *unsupported) unsupported = &member.key;
  }
  if (unsupported != nullptr) {
    return std::unexpected(
        ParseError::other(fmt::format("unsupported tool-call field `{}`", *unsupported)));
  }

  const json::Value* name = object->find(kCallNameKey);
  // A null name counts as missing, not as a wrong type.
  if (name == nullptr || name->is_null()) return std::unexpected(missing_field("name"));
  if (!name->is_string()) return std::unexpected(wrong_type("name", "string"));
  const json::Value* args = object->find(kCallArgsKey);
  if (args == nullptr || args->is_null()) return std::unexpected(missing_field("args"));
  if (!args->is_object()) return std::unexpected(wrong_type("args", "dictionary"));
  // Only the args object itself is checked for repeats. Repeats inside nested values have longer
  // pointers and pass.
  if (const json::RepeatedKey* repeat = first_repeat_in(repeats, "/args")) {
    return std::unexpected(ParseError::content(ContentParseError::ToolSchemaInvalidValue{
        "args." + repeat->key, "duplicate argument name"}));
  }

  InvokeTool call;
  call.name = name->string();
  call.args.reserve(args->object().size());
  // Arguments keep document order, unlike the writer, which sorts them. Each value is
  // re-serialized as compact JSON, so 1.0 or spaced JSON may come back in a different text form.
  for (const json::Member& member : args->object()) {
    call.args.push_back(ToolArg{member.key, stable_json::to_string(member.value)});
  }
  // The last check applies the shared tool-call rules, such as a non-empty name. Its error is
  // converted into a content parse error.
  if (auto checked = check_invoke_tool(call); !checked) {
    return std::unexpected(
        ParseError(ContentParseError::from_invoke_tool_error(checked.error())));
  }
  return call;
}

}  // namespace ossel::v0
