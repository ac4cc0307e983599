// The Harmony tool namespace. Each schema is read once with the project JSON reader (members in
// text order, nesting limited) and walked recursively; the walk's depth is bounded by the
// reader's nesting limit. Only the keys "properties", "required", "description", "default",
// "enum", "oneOf", "type", "items" and "nullable" are read.
#include "ossel/formats/harmony/harmony_tools.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "ossel/base/stable_json.h"
#include "ossel/formats/harmony/harmony_format.h"

namespace ossel::harmony {
namespace {

// An array element text longer than this is written "any[]".
constexpr std::size_t kMaxArrayElementBytes = 50;
constexpr std::string_view kInlineIndent = "                ";  // sixteen blanks

// Returns null both when the key is absent and when its value is not a string, so callers treat a
// non-string "type" or "description" as if it were missing.
const std::string* string_member(const json::Value& schema, std::string_view key) {
  const json::Value* value = schema.find(key);
  return value != nullptr ? value->as_string() : nullptr;
}

// This is true only when "type" is exactly that string. An array of types such as ["object",
// "null"] does not match.
bool has_string_type(const json::Value& schema, std::string_view type) {
  const std::string* found = string_member(schema, "type");
  return found != nullptr && *found == type;
}

// The "properties" object when it has at least one member.
const json::Object* non_empty_properties(const json::Value& schema) {
  const json::Value* properties = schema.find("properties");
  if (properties == nullptr) return nullptr;
  const json::Object* object = properties->as_object();
  // An empty "properties" object is treated like a missing one. A tool then renders as "() =>
  // any", and an inline object renders as "object".
  return object != nullptr && !object->empty() ? object : nullptr;
}

// The string elements of "required" when it is an array.
std::vector<std::string_view> required_names(const json::Value& schema) {
  // The views point into the schema's own strings, so the result is valid only while the schema
  // lives. Non-string elements are skipped. A missing or non-array "required" leaves every
  // property optional.
  std::vector<std::string_view> names;
  const json::Value* required = schema.find("required");
  if (required == nullptr || !required->is_array()) return names;
  for (const json::Value& element : required->array()) {
    if (const std::string* name = element.as_string()) names.push_back(*name);
  }
  return names;
}

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  // This is a linear search, so checking n properties against r required names costs about n*r
  // comparisons. A name listed twice does no harm.
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The string elements of an array joined by `separator`, each in double quotes when `quoted`.
std::string join_strings(const json::Array& array, std::string_view separator, bool quoted) {
  std::string out;
  bool first = true;
  // Non-string elements are skipped without leaving an extra separator. For example, ["a", 1, "b"]
  // quoted gives "\"a\" | \"b\"". If there are no strings, the result is empty.
  for (const json::Value& element : array) {
    const std::string* text = element.as_string();
    if (text == nullptr) continue;
    if (!first) out += separator;
    first = false;
    if (quoted) out += '"';
    out += *text;
    if (quoted) out += '"';
  }
  return out;
}

// A default value in a comment: a string as itself, anything else as compact JSON.
std::string default_text(const json::Value& value) {
  // A string default is written bare, so the string "3" and the number 3 both appear as 3.
  if (const std::string* text = value.as_string()) return *text;
  return stable_json::to_string(value);
}

std::string array_type_text(const json::Value& schema, std::string_view null_suffix) {
  const json::Value* items = schema.find("items");
  // Absent or null "items" gives "any[]". A nullable array of this kind becomes "any[] | null".
  if (items == nullptr || items->is_null()) return "any[]" + std::string(null_suffix);
  std::string text;
  const std::string* item_type = string_member(*items, "type");
  // Primitive item types map straight to their array text without recursing, so any nullable flag
  // on the items is not read.
  if (item_type != nullptr && (*item_type == "integer" || *item_type == "number")) {
    text = "number[]";
  } else if (item_type != nullptr && *item_type == "string") {
    text = "string[]";
  } else if (item_type != nullptr && *item_type == "boolean") {
    text = "boolean[]";
  } else {
    // Other item schemas recurse. For example, items {"type": ["string", "null"]} gives the
    // 13-byte "string | null", so the result is "string | null[]". An inline object with
    // properties usually exceeds 50 bytes, because of its line feeds and sixteen-blank indents.
    const std::string element = harmony_schema_type_text(*items);
    text = element.size() > kMaxArrayElementBytes || element == "object | object"
               ? "any[]"
               : element + "[]";
  }
  // The array's own null suffix goes after the brackets: a nullable string array gives "string[] |
  // null".
  return text + std::string(null_suffix);
}

std::string one_of_type_text(const json::Array& variants) {
  // With two or more variants, any variant whose "type" is the string "object" turns the whole
  // union into "any". A single object variant is still rendered normally.
  if (variants.size() >= 2) {
    const bool has_object = std::any_of(variants.begin(), variants.end(), [](const json::Value& v) {
      return has_string_type(v, "object");
    });
    if (has_object) return "any";
  }
  std::string out;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const json::Value& variant = variants[i];
    if (i != 0) out += " | \n";
    out += harmony_schema_type_text(variant);
    // The description follows the type text with no space or line feed. For example, {"type":
    // "string", "description": "d"} gives "string// d".
    if (const std::string* description = string_member(variant, "description")) {
      out += "// ";
      out += *description;
    }
    if (const json::Value* fallback = variant.find("default")) {
      out += "\n// default: ";
      // Unlike in append_property, the default is always written as JSON, so a string default
      // keeps its quotes.
      out += stable_json::to_string(*fallback);
    }
  }
  return out;
}

// One property of a tool's parameter object, with its description line and default comment.
void append_property(std::string& out, const std::string& name, const json::Value& property,
                     bool is_required) {
  if (const std::string* description = string_member(property, "description")) {
    out += "// ";
    out += *description;
    out += '\n';
  }
  out += name;
  if (!is_required) out += '?';
  out += ": ";
  out += harmony_schema_type_text(property);
  // The default comment goes after the type and before the closing ",\n". For example, x with a
  // default of 3 gives "x?: number, // default: 3,\n". With "enum" the default is written bare.
  // After "oneOf" it follows without a comma. Otherwise it is written as JSON, with quotes kept.
  if (const json::Value* fallback = property.find("default")) {
    if (property.find("enum") != nullptr) {
      out += ", // default: ";
      out += default_text(*fallback);
    } else if (property.find("oneOf") != nullptr) {
      out += "// default: ";
      out += default_text(*fallback);
    } else {
      out += ", // default: ";
      out += stable_json::to_string(*fallback);
    }
  }
  out += ",\n";
}

RenderResult<void> append_tool(std::string& out, const ToolSpecJson& tool) {
  if (!tool.description.empty()) {
    out += "// ";
    out += tool.description;
    out += '\n';
  }
  out += "type ";
  out += tool.name;
  out += " = ";
  // The description and "type NAME = " are already in `out` when parsing fails. The caller then
  // drops the whole text.
  RenderResult<json::Value> schema = parse_json_for_render(tool.parameters);
  if (!schema) return std::unexpected(std::move(schema.error()));
  const json::Object* properties = non_empty_properties(*schema);
  // This path also covers a non-object schema and a non-object "properties" member.
  if (properties == nullptr) {
    out += "() => any;\n\n";
    return {};
  }
  const std::vector<std::string_view> required = required_names(*schema);
  out += "(_: {\n";
  for (const json::Member& member : *properties) {
    append_property(out, member.key, member.value, contains(required, member.key));
  }
  out += "}) => any;\n\n";
  return {};
}

}  // namespace

std::string harmony_schema_type_text(const json::Value& schema) {
  // Only a boolean true counts. The suffix reaches only arrays and plain strings; enums, numbers,
  // booleans, objects, type lists and oneOf unions ignore it.
  const json::Value* nullable = schema.find("nullable");
  const std::string_view null_suffix =
      nullable != nullptr && nullable->as_bool() == true ? " | null" : "";
  const json::Value* type = schema.find("type");
  // An array type is checked first, so its "items" wins over any "oneOf" in the same schema.
  if (type != nullptr && type->is_string() && type->string() == "array") {
    return array_type_text(schema, null_suffix);
  }
  // A list of types is joined unquoted: ["string", "null"] gives "string | null". An empty list
  // falls through to the later checks.
  if (type != nullptr && type->is_array() && !type->array().empty()) {
    return join_strings(type->array(), " | ", false);
  }
  if (const json::Value* one_of = schema.find("oneOf"); one_of != nullptr && one_of->is_array()) {
    return one_of_type_text(one_of->array());
  }
  // A missing or non-string "type" without a usable "oneOf" ends here.
  if (type == nullptr || !type->is_string()) return "any";
  const std::string& name = type->string();
  if (name == "string") {
    const json::Value* values = schema.find("enum");
    if (values != nullptr && values->is_array()) {
      const std::string joined = join_strings(values->array(), " | ", true);
      // An enum that has no string elements renders as the empty quoted literal.
      return joined.empty() ? "\"\"" : joined;
    }
    return "string" + std::string(null_suffix);
  }
  if (name == "number" || name == "integer") return "number";
  if (name == "boolean") return "boolean";
  if (name == "object") return harmony_inline_object_text(schema);
  return "any";
}

// For example, {a: string (required), b: number} gives "{\na: \n" plus sixteen blanks plus
// "string, b?: \n" plus sixteen blanks plus "number}". Recursion depth is bounded by the reader's
// nesting limit.
std::string harmony_inline_object_text(const json::Value& schema) {
  const json::Object* properties = non_empty_properties(schema);
  if (properties == nullptr) return "object";
  const std::vector<std::string_view> required = required_names(schema);
  std::string out = "{\n";
  bool first = true;
  for (const json::Member& member : *properties) {
    if (!first) out += ", ";
    first = false;
    out += member.key;
    if (!contains(required, member.key)) out += '?';
    out += ": \n";
    out += kInlineIndent;
    out += harmony_schema_type_text(member.value);
  }
  out += '}';
  return out;
}

RenderResult<std::string> render_harmony_tool_namespace(std::span<const ToolSpecJson> tools) {
  std::string out(kNamespaceOpen);
  for (const ToolSpecJson& tool : tools) {
    // The first tool whose parameters fail to parse aborts the call, and any text written for
    // earlier tools is discarded.
    if (RenderResult<void> appended = append_tool(out, tool); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }
  out += kNamespaceClose;
  return out;
}

}  // namespace ossel::harmony
