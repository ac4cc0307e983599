// The JSON payloads of OSSELv0 tool messages: the structured tool call the renderer writes and
// the parser reads back, and the tool-declaration list. Writer and reader live together so that
// the payload shape {"name":…,"args":{…}} has one definition.
#pragma once

#include <string>
#include <string_view>

#include "ossel/chat/parse_error.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/tool.h"

namespace ossel::v0 {

// The payload of a structured call: exactly {"name":NAME,"args":{…}} without white space. The
// call must pass validate_invoke_tool (else EncodingError with the Status text). Each argument
// value is read as JSON text (a plain word must arrive quoted; else EncodingError "failed to
// parse JSON value for arg {name}: {reader error}"); arguments are written in ascending byte
// order of their names, a repeated name keeping its later value, while objects nested inside a
// value keep their own member order. Integers beyond 64 bits keep their digits.
RenderResult<std::string> write_tool_call_json(const InvokeTool& call);

// The declaration list: a JSON array with one object {"description","name","parameters","type"}
// per tool spec, in list order; empty parameters stand for {}, and every object at every depth
// has its members sorted by name. A parameters text that is not JSON is EncodingError "failed
// to parse tool spec parameters JSON: {reader error}". No specs give "[]".
RenderResult<std::string> write_tool_declarations_json(const ToolDeclareJson& declaration);

// Reads a structured call back from its payload text. Checks, first failure returned:
//  1. one JSON value (white space around it allowed): a reader error is Content/JsonIncomplete
//     when the text ended early, else Content/JsonSyntax, with the reader's text;
//  2. an object in which "name" and "args" occur at most once, else ToolSchemaWrongType
//     {"payload", "dictionary"};
//  3. no other member, else Other "unsupported tool-call field `{key}`" for the smallest key;
//  4. "name" present, not null (ToolSchemaMissingField "name") and a string
//     (ToolSchemaWrongType {"name", "string"});
//  5. "args" present, not null (ToolSchemaMissingField "args"), an object
//     (ToolSchemaWrongType {"args", "dictionary"}) without a repeated member
//     (ToolSchemaInvalidValue {"args.{first repeated}", "duplicate argument name"});
//  6. the arguments in document order, each value as compact JSON text;
//  7. the tool-call rules (an empty name is ToolSchemaInvalidValue {"name", "structured tool
//     name must not be empty"}).
// The call has no metadata, id or raw text and is not headerless. No sampled tokens are set.
ParseResult<InvokeTool> parse_invoke_tool_json(std::string_view payload);

}  // namespace ossel::v0
