// Tools in the GLM prompt: the system turn that lists the declared tools as JSON lines with a
// normalised parameter schema (object keys in a fixed order, so one schema always gives the
// same tokens), the call-format example, and the JSON text of tool-call argument values.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/tool.h"
#include "ossel/formats/glm/glm_turns.h"

namespace ossel::glm {

// The position of a schema key: "type" 0, "description" 1, "properties" 2, "required" 3,
// "items" 4, "enum" 5, "additionalProperties" 6, "default" 7, "anyOf" 8, "oneOf" 9, "allOf"
// 10, any other key 11 (exact, case-sensitive).
std::size_t glm_schema_key_rank(std::string_view key);

// JSON text with ", " and ": " separators: strings as JSON literals (non-ASCII as is), integers
// in decimal (beyond 64 bits digit for digit), other numbers in their shortest form (1e2 is
// 100.0). `sort_schema_keys`: every object, at every depth, lists its members by key rank and
// then by key bytes; otherwise members keep their order. Never fails.
void append_spaced_json(std::string& out, const json::Value& value, bool sort_schema_keys);

// The normalised schema text: append_spaced_json with sorted keys.
std::string glm_schema_text(const json::Value& schema);

// {"name": NAME, "description": DESCRIPTION, "parameters": SCHEMA} of one tool; empty
// parameters stand for {}. Errors: JsonError for parameters that are not JSON.
RenderResult<std::string> glm_tool_declaration_line(const ToolSpecJson& spec);

// Appends the tools prompt of `specs` (not empty) at weight 0: "system", the header, one line
// and "\n" per tool, the footer, and the sixteen pieces of the call-format example. On failure
// (the first tool whose line fails) nothing is appended.
RenderResult<void> glm_tools_prompt_items(std::span<const ToolSpecJson> specs,
                                          std::vector<GlmRenderItem>& items);

// The text of a tool-call argument value as the prompt shows it: the stored JSON text of a
// string is its contents without quotes; any other value is the stored text trimmed of
// White_Space with ", " and ": " separators (key order and number forms as stored). Errors:
// JsonError for a stored text that is not JSON.
RenderResult<std::string> glm_argument_value_text(std::string_view stored);

}  // namespace ossel::glm
