// Tools prompts and tool-call markup of the Qwen family.
#include "ossel/formats/qwen/qwen_tools.h"

#include <array>

#include "ossel/base/stable_json.h"
#include "ossel/base/unicode.h"
#include "ossel/formats/qwen/qwen_format.h"

namespace ossel::qwen {
namespace {

// The text of a schema value: a string's content, else the spaced form of its compact JSON.
std::string schema_value_text(const json::Value& value) {
  // A string is written bare, without quotes, so a "type" of "integer" appears as integer; any
  // other value is written as its compact JSON in the spaced form.
  if (const std::string* text = value.as_string()) return *text;
  return stable_json::pythonize_json_separators(json::to_string(value));
}

// Appends "\n<KEY>VALUE</KEY>".
void append_tag_line(std::string& out, std::string_view key, const json::Value& value) {
  // Both the key and the value text are appended without escaping.
  out.append("\n<").append(key).append(">");
  out.append(schema_value_text(value));
  out.append("</").append(key).append(">");
}

// Appends "\n<KEY>VALUE</KEY>" (VALUE by schema_value_text) for each member of `object` in
// order whose key is not in `skip`.
void write_extra_schema_keys(std::string& out, const json::Object& object,
                             std::span<const std::string_view> skip) {
  for (const json::Member& member : object) {
    bool skipped = false;
    // Linear scan over the short skip list; a key found there is never written by this function.
    for (std::string_view key : skip) skipped = skipped || member.key == key;
    if (!skipped) append_tag_line(out, member.key, member.value);
  }
}

// The tool's part of the tag form, appended to `out`.
RenderResult<void> append_nemotron_tool(std::string& out, const ToolSpecJson& spec) {
  // The parameters text is parsed before anything is appended, so a failing tool adds nothing for
  // itself, though the tools before it stay in `out`.
  RenderResult<json::Value> parameters = parse_json_for_render(spec.parameters);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  out.append("\n<function>\n<name>").append(spec.name).append("</name>");
  // A blank description omits the <description> tag entirely rather than writing an empty one.
  std::string_view description = unicode::trim_white_space(spec.description);
  if (!description.empty()) {
    out.append("\n<description>").append(description).append("</description>");
  }
  out.append("\n<parameters>");
  // A schema that is not an object still yields an empty <parameters> block.
  if (const json::Object* schema = parameters->as_object()) {
    const json::Value* properties = schema->find("properties");
    if (properties != nullptr && properties->is_object() && !properties->object().empty()) {
      static constexpr std::array<std::string_view, 4> kPropertySkip = {"name", "type",
                                                                        "description", "enum"};
      for (const json::Member& property : properties->object()) {
        const json::Object* fields = property.value.as_object();
        if (fields == nullptr) {
          return std::unexpected(
              RenderError::other("Nemotron tool parameter must be a JSON object"));
        }
        out.append("\n<parameter>\n<name>").append(property.key).append("</name>");
        // These three keys come first in this fixed order, whatever their order in the schema; the
        // remaining fields follow in schema order. "name" is skipped there because the property
        // key already supplied the <name> tag.
        for (std::string_view key : {"type", "description", "enum"}) {
          if (const json::Value* value = fields->find(key)) append_tag_line(out, key, *value);
        }
        write_extra_schema_keys(out, *fields, kPropertySkip);
        out.append("\n</parameter>");
      }
    }
    static constexpr std::array<std::string_view, 3> kSchemaSkip = {"type", "properties",
                                                                    "required"};
    // Schema keys other than type, properties and required follow the parameters in schema order;
    // "required" is always written last when present.
    write_extra_schema_keys(out, *schema, kSchemaSkip);
    if (const json::Value* required = schema->find("required")) {
      append_tag_line(out, "required", *required);
    }
  }
  out.append("\n</parameters>\n</function>");
  return {};
}

// The value text of one XML-form argument.
std::string xml_value_text(const json::Value& value, bool python_literals) {
  // Strings are written raw, without quotes or escapes. With python_literals only null and
  // booleans change spelling; numbers, arrays and objects stay compact JSON.
  if (const std::string* text = value.as_string()) return *text;
  if (python_literals) {
    if (value.is_null()) return "None";
    if (std::optional<bool> flag = value.as_bool()) return *flag ? "True" : "False";
  }
  return json::to_string(value);
}

// '{"type": …, "function": {"name": …, "description": …, "parameters": …}}' of one tool, the
// parameters as the spaced form of their raw text (after a check that they are JSON).
RenderResult<std::string> tool_json_line(const ToolSpecJson& spec) {
  // The parsed value serves only as a check; the line writes the raw parameters text in the spaced
  // form, so member order and number spelling stay as the caller wrote them.
  RenderResult<json::Value> checked = parse_json_for_render(spec.parameters);
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::string line = "{\"type\": ";
  json::append_quoted(line, spec.type_name);
  line.append(", \"function\": {\"name\": ");
  json::append_quoted(line, spec.name);
  line.append(", \"description\": ");
  json::append_quoted(line, spec.description);
  line.append(", \"parameters\": ");
  line.append(stable_json::pythonize_json_separators(spec.parameters));
  line.append("}}");
  return line;
}

// The JSON-line form: eight items; `special` false writes the markers as text.
RenderResult<std::vector<RenderPiece>> json_lines_prompt(std::span<const ToolSpecJson> specs,
                                                         bool special) {
  std::string header(kQwen3ToolsHeader);
  for (const ToolSpecJson& spec : specs) {
    RenderResult<std::string> line = tool_json_line(spec);
    if (!line) return std::unexpected(std::move(line.error()));
    header.push_back('\n');
    header.append(*line);
  }
  std::vector<RenderPiece> items;
  // Whatever the number of tools, every tool line goes into the header item, so the result is
  // always exactly eight items.
  items.reserve(8);
  items.push_back(RenderPiece::text(std::move(header)));
  items.push_back(RenderPiece::text(std::string(kQwen3ToolsFooter)));
  items.push_back(marker(kToolCallStart, special));
  items.push_back(marker(kToolCallEnd, special));
  items.push_back(RenderPiece::text(std::string(kQwen3ToolsXmlTags)));
  items.push_back(marker(kToolCallStart, special));
  items.push_back(RenderPiece::text(std::string(kQwen3ToolsCallExample)));
  items.push_back(marker(kToolCallEnd, special));
  return items;
}

// The XML-example form: ten items.
RenderResult<std::vector<RenderPiece>> xml_example_prompt(std::span<const ToolSpecJson> specs,
                                                          bool special) {
  std::vector<RenderPiece> items;
  // Each tool gets its own item between the header and the eight closing items, so n tools give n
  // + 9 items; one tool gives ten.
  items.reserve(specs.size() + 9);
  items.push_back(RenderPiece::text(std::string(kXmlToolsHeader)));
  for (const ToolSpecJson& spec : specs) {
    RenderResult<std::string> line = tool_json_line(spec);
    if (!line) return std::unexpected(std::move(line.error()));
    items.push_back(RenderPiece::text("\n" + *line));
  }
  items.push_back(RenderPiece::text(std::string(kXmlToolsFormatIntro)));
  items.push_back(marker(kToolCallStart, special));
  items.push_back(RenderPiece::text(std::string(kXmlToolsCallExample)));
  items.push_back(marker(kToolCallEnd, special));
  items.push_back(RenderPiece::text(std::string(kXmlToolsReminderIntro)));
  items.push_back(marker(kToolCallStart, special));
  items.push_back(marker(kToolCallEnd, special));
  items.push_back(RenderPiece::text(std::string(kXmlToolsReminderRest)));
  return items;
}

// The tag form: one text item.
RenderResult<std::vector<RenderPiece>> tags_prompt(std::span<const ToolSpecJson> specs) {
  // The tag form always writes the markers as plain text, so tools_prompt_markers_special is not
  // consulted.
  std::string text(kXmlToolsHeader);
  for (const ToolSpecJson& spec : specs) {
    RenderResult<void> appended = append_nemotron_tool(text, spec);
    if (!appended) return std::unexpected(std::move(appended.error()));
  }
  // The closing text: the XML-example form's closing items with the markers as text.
  text.append(kXmlToolsFormatIntro)
      .append(kToolCallStart)
      .append(kXmlToolsCallExample)
      .append(kToolCallEnd)
      .append(kXmlToolsReminderIntro)
      .append(kToolCallStart)
      .append(kToolCallEnd)
      .append(kXmlToolsReminderRest);
  std::vector<RenderPiece> items;
  items.push_back(RenderPiece::text(std::move(text)));
  return items;
}

// `body` between the tool-call markers (special-token items, or text with `special` false).
std::vector<RenderPiece> between_call_markers(std::string body, bool special) {
  std::vector<RenderPiece> items;
  items.reserve(3);
  items.push_back(marker(kToolCallStart, special));
  items.push_back(RenderPiece::text(std::move(body)));
  items.push_back(marker(kToolCallEnd, special));
  return items;
}

// The JSON form of a structured call.
RenderResult<std::vector<RenderPiece>> json_call_items(const InvokeTool& call, bool special) {
  // The body opens and closes with a line feed, so the markers sit on their own lines around the
  // JSON object.
  std::string body = "\n{\"name\": ";
  json::append_quoted(body, call.name);
  body.append(", \"arguments\": {");
  bool first = true;
  for (const ToolArg& arg : call.args) {
    // Each argument is parsed only to check it; what is written is its trimmed raw text in the
    // spaced form, keeping the caller's number spelling and key order.
    RenderResult<json::Value> checked = parse_json_for_render(arg.value);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // `first` suppresses the comma before the first argument, so an empty argument list yields
    // "arguments": {}.
    if (!first) body.append(", ");
    first = false;
    json::append_quoted(body, arg.name);
    body.append(": ");
    body.append(stable_json::pythonize_json_separators(unicode::trim_white_space(arg.value)));
  }
  body.append("}}\n");
  return between_call_markers(std::move(body), special);
}

// The XML form of a structured call.
RenderResult<std::vector<RenderPiece>> xml_call_items(const InvokeTool& call,
                                                      bool python_literals) {
  std::string body = "\n";
  body.append(kFunctionOpen).append(call.name).append(">");
  for (const ToolArg& arg : call.args) {
    RenderResult<json::Value> value = parse_json_for_render(arg.value);
    if (!value) return std::unexpected(std::move(value.error()));
    body.append("\n").append(kParameterOpen).append(arg.name).append(">\n");
    // The value line comes from the parsed JSON, so a stored "\"a b\"" is written as a b, and 1.0
    // is written in the compact form of its parsed value.
    body.append(xml_value_text(*value, python_literals));
    body.append("\n").append(kParameterClose);
  }
  body.append("\n").append(kFunctionClose).append("\n");
  // The XML form always uses special-token markers; markers_special is not consulted on this path.
  return between_call_markers(std::move(body), /*special=*/true);
}

}  // namespace

RenderResult<std::vector<RenderPiece>> render_tool_declarations(
    const QwenFlavor& flavor, std::span<const ToolSpecJson> specs) {
  const Rules& rules = flavor.rules();
  // The rules row alone picks the prompt form; the tag form takes no markers flag.
  switch (rules.tools_prompt) {
    case ToolsPromptForm::kJsonLines:
      return json_lines_prompt(specs, rules.tools_prompt_markers_special);
    case ToolsPromptForm::kXmlExample:
      return xml_example_prompt(specs, rules.tools_prompt_markers_special);
    case ToolsPromptForm::kTags:
      return tags_prompt(specs);
  }
  // Reached only for a value outside the listed enumerators, which falls back to the JSON-line
  // form.
  return json_lines_prompt(specs, rules.tools_prompt_markers_special);
}

RenderResult<std::vector<RenderPiece>> tool_call_items(const QwenFlavor& flavor,
                                                       const InvokeTool& call) {
  // A call holding raw text is emitted as that text alone, with no markers, whatever the flavor's
  // call form.
  if (call.text.has_value()) return std::vector<RenderPiece>{RenderPiece::text(*call.text)};
  const Rules& rules = flavor.rules();
  switch (rules.call_form) {
    case CallForm::kJson:
      return json_call_items(call, rules.markers_special);
    case CallForm::kXml:
      return xml_call_items(call, rules.python_literals);
  }
  // Reached only for a call_form outside the listed enumerators, which falls back to the JSON
  // form.
  return json_call_items(call, rules.markers_special);
}

}  // namespace ossel::qwen
