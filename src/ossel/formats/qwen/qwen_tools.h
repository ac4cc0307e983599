// Tools in the Qwen-family prompts: the tools prompt a ToolDeclareJson becomes (JSON-line form
// of Qwen3, XML-example form of Qwen3.5 and Qwen 3.8, tag form of Nemotron 3) and the markup a
// tool call becomes (JSON form of Qwen3, XML form of the later flavors).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/render_piece.h"
#include "ossel/chat/tool.h"
#include "ossel/formats/qwen/qwen_options.h"

namespace ossel::qwen {

// The tools prompt of `specs` for `flavor`:
//  - Custom: the JSON-line form with every special item as text; Qwen3: the JSON-line form;
//  - Qwen35: the XML-example form with markers as text; Qwen38: with special markers;
//  - Nemotron3, Nemotron3Ultra: the tag form (one text item).
// Errors: JsonError for a `parameters` text that is not JSON; Other "Nemotron tool parameter
// must be a JSON object" for a tag-form property whose schema is not an object.
RenderResult<std::vector<RenderPiece>> render_qwen_tool_declarations(
    const QwenFlavor& flavor, std::span<const ToolSpecJson> specs);

// The JSON-line form: eight items; `special` false writes the markers as text.
RenderResult<std::vector<RenderPiece>> qwen3_tools_prompt(std::span<const ToolSpecJson> specs,
                                                          bool special);
// The XML-example form: ten items.
RenderResult<std::vector<RenderPiece>> qwen35_tools_prompt(std::span<const ToolSpecJson> specs,
                                                           bool special);
// The tag form: one text item.
RenderResult<std::vector<RenderPiece>> nemotron_tools_prompt(std::span<const ToolSpecJson> specs);
// '{"type": …, "function": {"name": …, "description": …, "parameters": …}}' of one tool, the
// parameters as the spaced form of their raw text (after a check that they are JSON).
RenderResult<std::string> qwen3_tool_line(const ToolSpecJson& spec);

// The markup of one tool call for `flavor`: Custom and Qwen3 the JSON form (Custom with text
// markers), Qwen35 and the Nemotron flavors the XML form with Python literals, Qwen38 the XML
// form with JSON literals. A raw-text call is its text alone in every flavor. Errors: JsonError
// for an argument value that is not JSON.
RenderResult<std::vector<RenderPiece>> tool_call_items(const QwenFlavor& flavor,
                                                       const InvokeTool& call);
// JSON form of a structured call: <tool_call> '\n{"name": NAME, "arguments": {ARGS}}\n'
// </tool_call>, each argument as its quoted name and the spaced form of its trimmed raw value
// text.
RenderResult<std::vector<RenderPiece>> render_qwen_tool_call(const InvokeTool& call,
                                                            bool special);
// XML form of a structured call: <tool_call> "\n<function=NAME>" then per argument
// "\n<parameter=NAME>\nVALUE\n</parameter>", then "\n</function>\n" </tool_call>. Strings are
// written unescaped; with `python_literals` null/true/false are None/True/False; everything
// else is the compact JSON of the parsed value.
RenderResult<std::vector<RenderPiece>> render_xml_tool_call(const InvokeTool& call,
                                                           bool python_literals);

// The text of a schema value: a string's content, else the spaced form of its compact JSON.
std::string schema_value_text(const json::Value& value);
// Appends "\n<KEY>VALUE</KEY>" (VALUE by schema_value_text) for each member of `object` in
// order whose key is not in `skip`.
void write_extra_schema_keys(std::string& out, const json::Object& object,
                             std::span<const std::string_view> skip);

}  // namespace ossel::qwen
