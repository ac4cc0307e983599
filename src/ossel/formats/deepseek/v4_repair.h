// The repair of almost-right DeepSeek V4 tool calls: when the strict parse of a completion
// fails, lenient patterns and the prompt's declared tool schemas salvage exactly one call (a
// tag without its prefix, a missing string attribute, a value written as an element named after
// its parameter, an attribute instead of a parameter element).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/base/regex.h"
#include "ossel/chat/tool.h"
#include "ossel/formats/deepseek/v4_markup.h"

namespace ossel::deepseek {

// What a parameter element says about its value: string="true", string="false", or nothing.
enum class StringFlag : std::uint8_t { kTrue, kFalse, kUnspecified };

struct RepairedArg {
  std::string name;
  std::string value;  // the raw value text
  bool is_string = false;
  friend bool operator==(const RepairedArg&, const RepairedArg&) = default;
};

struct RepairedToolCall {
  std::string name;
  std::vector<RepairedArg> args;
  friend bool operator==(const RepairedToolCall&, const RepairedToolCall&) = default;
};

struct RepairedCompletion {
  std::string thinking;                     // trimmed (Unicode White_Space)
  std::string text;                         // trimmed
  std::vector<RepairedToolCall> tool_calls;  // exactly one
  friend bool operator==(const RepairedCompletion&, const RepairedCompletion&) = default;
};

// The properties of a tool: the members of the "properties" object of its parameters, in the
// object's order (none without such an object).
using Properties = std::span<const json::Member>;
Properties tool_properties(const json::Value& parameters);

// Salvages one call from the full decoded completion (ending in "<｜end▁of▁sentence｜>", with
// "</think>" spelled out in thinking mode). Nothing when: the end text is missing; thinking
// mode finds no "</think>"; the block opener ("<" P T) is missing; no tool name is found; or
// a tool with a non-empty "required" list gets no argument. Never fails otherwise: a pattern
// search over the engine's step limit counts as no match (and ends a scan of successive
// matches, keeping what was found), and a value pattern that cannot be built for a property
// name counts as no match for that property.
std::optional<RepairedCompletion> recover_v4_tool_calls(
    std::string_view text, const V4Rules& rules, bool thinking,
    const std::optional<std::vector<DeclaredToolSchema>>& tools);

// The tool whose property tags ("<" p ">") occur most in `tail` (each property counted once;
// a tie goes to the later tool); nothing when no tag occurs.
std::optional<std::string> pick_tool_by_property_tags(std::span<const DeclaredToolSchema> tools,
                                                      std::string_view tail);

// The property that `name` means: itself; "command" for a normalized "cmd" when declared;
// else the one property equal after normalization (none or several: nothing).
std::optional<std::string> resolve_schema_name(std::string_view name, Properties properties);

// `name` without "_", lower-cased (Unicode full lower case).
std::string normalize_schema_name(std::string_view name);

// Types a repaired value by its flag and the declared "type" of the property:
//   True: string; False: JSON when the value reads as one JSON value, else string;
//   Unspecified: string for type "string" or for no usable type, else as False.
RepairedArg type_repaired_arg(std::string name, std::string value, StringFlag flag,
                              Properties properties);

// A string value as a JSON string literal; any other value re-spaced as JSON.
ToolArg repaired_arg_to_tool_arg(const RepairedArg& arg);

// The structured call: its name and converted arguments, nothing else.
InvokeTool repaired_call_to_invoke_tool(const RepairedToolCall& call);

// Calls `on_match` with the groups of each successive non-overlapping match of `regex` in
// `text`. A search that fails (the engine's match limit) ends the scan; the matches before it
// have been delivered.
void scan_captures(const Regex& regex, std::string_view text,
                   const std::function<void(const Captures&)>& on_match);

// ---- The fixed patterns, exposed for the dialect tests. Each compiled once per process.
const Regex& v4_invoke_pattern();
const Regex& v4_parameter_pattern();
const Regex& v4_attribute_pattern();
// The text of the value pattern of one property (name and prefix escaped).
std::string v4_value_pattern_text(std::string_view property_name);

}  // namespace ossel::deepseek
