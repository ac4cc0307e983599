// Tools in the Qwen-family prompts: the tools prompt a ToolDeclareJson becomes and the markup a
// tool call becomes, each in the form the flavor's rules row names.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/render_error.h"
#include "ossel/chat/render_piece.h"
#include "ossel/chat/tool.h"
#include "ossel/formats/qwen/qwen_options.h"

namespace ossel::qwen {

// The tools prompt of `specs` in the flavor's rules-row form (tools_prompt, with
// tools_prompt_markers_special):
//  - kJsonLines (Custom with every marker as text, Qwen3): the header, then per tool "\n" and
//    '{"type": …, "function": {"name": …, "description": …, "parameters": …}}' (parameters as
//    the spaced form of their raw text), the footer and the JSON call example: eight items;
//  - kXmlExample (Qwen35 with markers as text, Qwen38): the header, one "\n"-led JSON line per
//    tool, the XML call example and the reminder: ten items;
//  - kTags (Nemotron3, Nemotron3Ultra): one text item, each tool in <function> tags with its
//    trimmed description and its parameters' schema keys as tags, then the XML-example form's
//    closing text with the markers as text.
// Errors: JsonError for a `parameters` text that is not JSON; Other "Nemotron tool parameter
// must be a JSON object" for a tag-form property whose schema is not an object.
RenderResult<std::vector<RenderPiece>> render_tool_declarations(
    const QwenFlavor& flavor, std::span<const ToolSpecJson> specs);

// The markup of one tool call in the flavor's call_form. A raw-text call is its text alone in
// every flavor. Otherwise, between the tool-call markers (special tokens with markers_special):
//  - kJson: '\n{"name": NAME, "arguments": {ARGS}}\n', each argument as its quoted name and
//    the spaced form of its trimmed raw value text;
//  - kXml: "\n<function=NAME>", per argument "\n<parameter=NAME>\nVALUE\n</parameter>", then
//    "\n</function>\n"; strings are written unescaped; with python_literals null/true/false
//    are None/True/False; everything else is the compact JSON of the parsed value.
// Errors: JsonError for an argument value that is not JSON.
RenderResult<std::vector<RenderPiece>> tool_call_items(const QwenFlavor& flavor,
                                                       const InvokeTool& call);

}  // namespace ossel::qwen
