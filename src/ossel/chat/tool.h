// Tool values of the conversation model: tool calls (structured or raw text), their arguments
// and metadata, and tool declarations with JSON-schema parameters; plus the tool-call rules.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ossel {

// One argument of a structured tool call; `value` is the argument's JSON text as the model
// gave it (parsers store compact JSON).
struct ToolArg {
  std::string name;
  std::string value;

  friend bool operator==(const ToolArg&, const ToolArg&) = default;
};

// One metadata pair of a tool call; the same layout as ToolArg, a distinct type.
struct ToolMetadata {
  std::string name;
  std::string value;

  friend bool operator==(const ToolMetadata&, const ToolMetadata&) = default;
};

// The structured form of a tool call alone.
struct StructuredToolCall {
  std::string name;
  std::vector<ToolArg> args;
  std::vector<ToolMetadata> metadata;
  std::optional<std::string> tool_call_id;

  friend bool operator==(const StructuredToolCall&, const StructuredToolCall&) = default;
};

// A tool call: structured (`name` and `args`) or raw (`text` present, structure empty).
// Values restored from stored data may break the tool-call rules; renderers validate first.
struct InvokeTool {
  std::string name;
  std::vector<ToolArg> args;
  std::vector<ToolMetadata> metadata;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> text;
  bool headerless = false;

  // The structured call `call`: text absent, not headerless.
  static InvokeTool structured(StructuredToolCall call);
  // The raw-text call `text`: no structure, no id, headerless.
  static InvokeTool raw(std::string text);

  friend bool operator==(const InvokeTool&, const InvokeTool&) = default;
};

// One declared tool; `parameters` is the JSON schema of its arguments, kept as unparsed text.
struct ToolSpecJson {
  std::string type_name;
  std::string name;
  std::string description;
  std::string parameters;

  friend bool operator==(const ToolSpecJson&, const ToolSpecJson&) = default;
};

// A declaration of tools, in order.
struct ToolDeclareJson {
  std::vector<ToolSpecJson> tool_specs;

  friend bool operator==(const ToolDeclareJson&, const ToolDeclareJson&) = default;
};

// A broken tool-call rule.
struct InvokeToolViolation {
  enum class Rule : std::uint8_t {
    kTextWithStructure,  // raw text together with a structured name or arguments
    kEmptyName,          // no raw text and an empty name
    kDuplicateArgument,  // an argument name given twice
  };
  Rule rule;
  std::string argument_name;  // the repeated name, for kDuplicateArgument

  // "InvokeTool text cannot coexist with structured name or args",
  // "structured InvokeTool name must not be empty" or "duplicate InvokeTool argument `{}`".
  std::string to_string() const;

  friend bool operator==(const InvokeToolViolation&, const InvokeToolViolation&) = default;
};

// Checks the three tool-call rules in order (raw text excludes structure, a structured call
// has a name, argument names are distinct, compared exactly) and reports the first one
// broken. Linear in the number of arguments.
std::expected<void, InvokeToolViolation> check_invoke_tool(const InvokeTool& call);

}  // namespace ossel
