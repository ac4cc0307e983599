// The bodies of sampled Qwen-family tool calls: the text between "<tool_call>" and
// "</tool_call>" read back into one structured InvokeTool. Qwen3 writes a JSON object, the later
// flavors an XML-like function block whose parameter values are typed by the prompt's tool
// schemas.
#pragma once

#include <string_view>

#include "ossel/chat/parse_error.h"
#include "ossel/chat/tool.h"
#include "ossel/chat/tool_schema.h"
#include "ossel/formats/qwen/qwen_options.h"

namespace ossel::qwen {

// Parses one tool-call body (the caller trims white space at both ends). Custom and Qwen3 read
// the JSON form, every later flavor the XML form. The result is a structured call: name and
// arguments in body order, each argument value as compact JSON text; no metadata, no id, no raw
// text, not headerless. Every failure is a ParseError of kind Other without tokens.
//
// JSON form: {"name": "...", "arguments": {...}}; "args" stands in only when "arguments" is
// missing. Members other than these three are ignored. Failures:
//   "Error parsing Qwen tool call: {reader error}"
//   "Malformed Qwen tool call: {value}. Expected object."
//   "Malformed Qwen tool call: {value}. Expected string 'name'."
//   "Malformed Qwen tool call: {value}. Expected object 'arguments'."
// ({value} is the body's compact JSON, cut after 256 bytes).
//
// XML form: <function=NAME> then any number of <parameter=NAME>VALUE</parameter>, separated by
// white space, then </function>. Names are trimmed; one line feed at each end of a value is
// dropped. A parameter that `string_parameters` lists for the tool stays text; any other value
// is read as JSON and stays text when it is not JSON. Parameter names may repeat. Failures:
//   "Malformed Qwen3.5 function block", "Malformed Qwen3.5 function name",
//   "Qwen3.5 function name is empty", "Unexpected text in Qwen3.5 function block",
//   "Malformed Qwen3.5 parameter name", "Unterminated Qwen3.5 parameter".
//
// Linear in the body's length (JSON nesting is limited to json::kMaxDepth; deeper values are a
// reader error in the JSON form and stay text in the XML form).
ParseResult<InvokeTool> parse_tool_call(QwenFlavor::Tag flavor, std::string_view body,
                                             const StringParamsByTool& string_parameters);

}  // namespace ossel::qwen
