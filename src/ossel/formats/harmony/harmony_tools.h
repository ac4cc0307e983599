// The Harmony tool namespace: the declared tools written for the developer message as a
// TypeScript-like `namespace functions`, one type per tool, read from the JSON schema of its
// parameters.
#pragma once

#include <span>
#include <string>

#include "ossel/base/json.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/tool.h"

namespace ossel::harmony {

// The namespace text of `tools`, in order: "## functions\n\nnamespace functions {\n\n", per
// tool an optional "// description" line and "type NAME = (_: {...}) => any;\n\n" (or
// "() => any;\n\n" without properties), and "} // namespace functions" without a line feed.
// Names, descriptions and enumeration values are written without escaping; properties keep
// the order of the schema text. `type_name` is not read. A `parameters` text that is not JSON
// (the empty text included, or nested deeper than the reader's limit) fails the whole call
// with JsonError carrying the reader's message; every other schema shape gives some text.
RenderResult<std::string> render_harmony_tool_namespace(std::span<const ToolSpecJson> tools);

// The type text of one schema ("string", "number[]", "\"a\" | \"b\"", an inline object, "any"
// at worst). Never fails.
std::string harmony_schema_type_text(const json::Value& schema);

// The inline text of an object schema: "{\n" and its properties, each "NAME?: \n" plus sixteen
// blanks and its type text, joined by ", ", then "}"; "object" when it has no properties.
std::string harmony_inline_object_text(const json::Value& schema);

}  // namespace ossel::harmony
