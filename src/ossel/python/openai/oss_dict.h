// Reading and writing OpenAI-shaped message dictionaries (role, content as a string or a list
// of typed parts, tool_calls in the function-call form, tool_call_id, name). Tool-call
// arguments pass through Python's json module; tool declarations through our JSON reader and
// compact writer. The first failure ends a read or write and nothing partial is returned.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/content.h"
#include "ossel/python/core/py_ref.h"
#include "ossel/python/openai/openai_message.h"

namespace ossel::python {

// One message dictionary (a dict) to a turn; the channel is always "main".
PyResult<OpenAIMessage> parse_oss_message_dict(PyObject* dict);

// A `list` of message dictionaries (TypeError naming list, or dict for an item, with the note
// of `parameter`), read by position up to the length it had at the start.
PyResult<std::vector<OpenAIMessage>> parse_oss_message_list(PyObject* messages,
                                                            std::string_view parameter);

// One content part dictionary to one item.
PyResult<Content> parse_oss_content_part(PyObject* part);

// One tool-call object to a structured InvokeTool.
PyResult<InvokeTool> parse_oss_tool_call(PyObject* call);

// The JSON text of a tool_declare message to its declaration.
PyResult<ToolDeclareJson> decode_tool_declare_content(std::string_view text);

// A turn to a new dict: role, content, then tool_calls, tool_call_id and name when present.
PyRef write_oss_message(const OpenAIMessage& turn);

// Each turn to a new dict, in a new list.
PyRef write_oss_messages(std::span<const OpenAIMessage> turns);

// The value of "content": a str (a lone tool declaration, or a lone text-like part) or a list.
PyRef encode_oss_content(const std::vector<Content>& content);

// True when some item is an InvokeTool.
bool has_tool_calls(const std::vector<Content>& content);

// The value of "tool_calls": one dictionary per InvokeTool item, in order.
PyRef emit_oss_tool_calls(const std::vector<Content>& content);

// The compact JSON array text of a tool declaration.
PyResult<std::string> write_tool_declare(const ToolDeclareJson& declaration);

}  // namespace ossel::python
