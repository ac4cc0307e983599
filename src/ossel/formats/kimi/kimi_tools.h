// Tools in the Kimi formats: the tools block that declares every tool of a conversation, the
// tool-call section of a model turn, the line that opens a tool result, and the pieces the
// response parser needs to read calls back (arguments from JSON, fixed-text parse errors).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/chat/message.h"
#include "ossel/chat/parse_error.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/render_piece.h"
#include "ossel/chat/tool.h"

namespace ossel::kimi {

// Appends the tools block of every ToolDeclareJson message of `messages` (any author, in
// conversation order, each declaration's tools in order, duplicates kept):
//   im_system "tool_declare" im_middle DECLARATIONS im_end
// Nothing when no tool is declared. Errors as tool_declarations_json.
RenderResult<void> render_tool_declarations(std::span<const Message> messages,
                                                 std::vector<RenderPiece>& items);

// The declarations as one compact JSON array, keys sorted at every depth (the parameter
// schemas too) and not re-spaced: [{"function":{"description":…,"name":…,"parameters":…},
// "type":…}, …]. A `parameters` text that is not JSON fails with JsonError (the reader's
// message); later tools are not looked at.
RenderResult<std::string> tool_declarations_json(std::span<const ToolSpecJson> specs);
// One tool's object, members unsorted.
RenderResult<json::Value> tool_declaration_value(const ToolSpecJson& spec);

// Appends the tool-call section of the InvokeTool contents of `turn` (in order; nothing when
// there is none):
//   tool_calls_section_begin
//     { tool_call_begin ID tool_call_argument_begin ARGUMENTS tool_call_end }
//   tool_calls_section_end
// with nothing between the items; the tool's name is not written. Checks per call, in writing
// order (the first failure ends the render; `display_name` fills the first placeholder):
//   Other "{} tool call {} is missing tool_call_id" (no id and no "tool_call_id" metadata),
//   Other "{} cannot render text-form tool call {}" (a raw-text call),
//   Other "invalid JSON for Kimi tool arg {}: {}" (an argument value that is not JSON).
RenderResult<void> render_tool_calls(std::string_view display_name,
                                          std::span<const Message* const> turn,
                                          std::vector<RenderPiece>& items);

// The call's id: its tool_call_id when present (an empty one included), else the value of its
// first metadata entry named "tool_call_id", else the missing-id error above.
RenderResult<std::string> call_id_of(std::string_view display_name, const InvokeTool& call);

// '{"name": VALUE, …}' of the call's arguments in order: each name quoted, each value checked
// as JSON and written from its own text, trimmed of white space and re-spaced (", " and ": "
// outside strings). No arguments: "{}".
RenderResult<std::string> tool_arguments_json(const InvokeTool& call);

// Appends the line that opens a tool turn, "## Return of {id}\n", with the tool_call_id of the
// turn's first message; Other "{} tool result is missing tool_call_id" when it has none.
RenderResult<void> render_tool_result(std::string_view display_name,
                                           const Message& first_message,
                                           std::vector<RenderPiece>& items);

// One ToolArg per member of a parsed arguments object, in member order: the key, and the
// value as compact JSON in its parsed member order (strings keep their quotes, integers beyond
// 64 bits their digits).
std::vector<ToolArg> tool_args_from_json(const json::Object& arguments);

// A parse error of kind Other carrying `text` and no tokens.
ParseError parse_error(std::string text);

}  // namespace ossel::kimi
