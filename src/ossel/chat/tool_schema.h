// Tool-schema queries for parsers that must decide, per argument of a sampled tool call,
// whether its text is a JSON string or a JSON value of another kind: the tools a prompt
// declares, the parameters whose JSON schema makes them strings, and the coercion of a raw
// argument text into a JSON value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/chat/message.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/tool.h"

namespace ossel {

// Answer of a schema test.
enum class SchemaTest : std::uint8_t { kYes, kNo, kUndetermined };

// Tool name -> names of that tool's parameters that are strings.
using StringParamsByTool = std::unordered_map<std::string, std::unordered_set<std::string>>;

// The "$ref" texts already followed while testing one parameter. At most
// kMaxFollowedReferences are followed; a text is followed once.
using FollowedReferences = std::unordered_set<std::string>;
inline constexpr std::size_t kMaxFollowedReferences = 64;

// A schema test: (a property's schema, the tool's whole parameters schema as the root that
// "$ref" pointers resolve against, the references followed so far).
using SchemaTestFn = SchemaTest (*)(const json::Value& schema, const json::Value& root,
                                    FollowedReferences& followed);

// Copies of every ToolSpecJson of every ToolDeclareJson content, in message order and list
// order.
std::vector<ToolSpecJson> collect_declared_tool_specs(std::span<const Message> messages);

// The string parameters of each tool by the strict test. A parameters schema that is a JSON
// boolean gives the empty set. Errors: JsonError for unparsable parameters; Other for a
// schema or "properties" that is not an object. A later spec with an equal name replaces an
// earlier one.
RenderResult<StringParamsByTool> string_params_by_tool(std::span<const ToolSpecJson> specs);

// The same with the lenient test, and without the boolean-schema exception.
RenderResult<StringParamsByTool> collect_tool_schemas(std::span<const ToolSpecJson> specs);

// The names of the members of `schema`'s "properties" for which `test` answers yes (each
// with a new followed-reference set). No "properties": the empty set. Errors: Other
// "tool `{name}` parameters must be a JSON object, got {schema}" and "tool `{name}`
// properties must be a JSON object, got {properties}" (compact JSON).
RenderResult<std::unordered_set<std::string>> properties_matching(const ToolSpecJson& spec,
                                                                  const json::Value& schema,
                                                                  SchemaTestFn test);

// Strict test: an object with "type" "string" or a non-empty array of only "string" is yes;
// any other "type" is no; without "type" a followable "$ref" decides through its target;
// everything else is undetermined.
SchemaTest schema_is_exactly_string(const json::Value& schema, const json::Value& root,
                                    FollowedReferences& followed);

// Lenient test, in order: a followable "$ref" decides through its target (undetermined when
// it does not resolve); "type" (text: "string" is yes; array: yes when any element is
// "string"; else undetermined); "anyOf", then "oneOf" (yes if any alternative is yes, no if
// none is but some is decided); "enum" (empty or starting with a text: yes; all elements of
// one JSON kind: no; mixed: yes); "allOf" (yes unless an element is no); then no when
// "properties" or "items" is present, else undetermined.
SchemaTest schema_is_string_typed(const json::Value& schema, const json::Value& root,
                                  FollowedReferences& followed);

// How coerce_tool_argument types an integer literal too large for 64 bits.
enum class WideIntegerTyping : std::uint8_t {
  // Its trimmed digits as a JSON string, so that no digit is lost to a reader that holds such
  // numbers as 64-bit floats (the default).
  kDigitsAsString,
  // The number as json::parse read it: the reader keeps its digits exactly, so it stays a
  // number with every digit (the Qwen XML call form, whose values are typed as the JSON they
  // read as).
  kAsRead,
};

// The JSON value of a raw argument text. A string parameter, or a text that is not one JSON
// value (white space around it allowed), gives the text itself as a JSON string. An integer too
// large for 64 bits is typed by `wide_integers`. Anything else gives the parsed value (objects
// keep their member order). Never fails.
json::Value coerce_tool_argument(
    std::string_view text, bool is_string,
    WideIntegerTyping wide_integers = WideIntegerTyping::kDigitsAsString);

}  // namespace ossel
