// The Qwen-family chat format (Qwen3, Qwen3.5, Qwen 3.8, Nemotron 3): its marker tokens and
// fixed texts, shared by the renderer and the response parser so that writing and reading
// cannot drift apart.
#pragma once

#include <string_view>

namespace ossel::qwen {

// ---- Special tokens by bare name. The family tokens lose their "<|" "|>" wrapper; the tag
// tokens are named by their whole spelling.
inline constexpr std::string_view kImStart = "im_start";
inline constexpr std::string_view kImEnd = "im_end";
inline constexpr std::string_view kVisionStart = "vision_start";
inline constexpr std::string_view kVisionEnd = "vision_end";
inline constexpr std::string_view kAudioEnd = "audio_end";
inline constexpr std::string_view kThinkStart = "<think>";
inline constexpr std::string_view kThinkEnd = "</think>";
inline constexpr std::string_view kToolCallStart = "<tool_call>";
inline constexpr std::string_view kToolCallEnd = "</tool_call>";
inline constexpr std::string_view kToolResponseStart = "<tool_response>";
inline constexpr std::string_view kToolResponseEnd = "</tool_response>";

// ---- Role lines (each followed by a line feed in the prompt).
inline constexpr std::string_view kUserRole = "user\n";
inline constexpr std::string_view kAssistantRole = "assistant\n";
inline constexpr std::string_view kSystemRole = "system\n";

// ---- XML tool-call markup (Qwen3.5, Qwen 3.8, Nemotron 3): "<function=NAME>" opens a call,
// "<parameter=NAME>" an argument; each is closed by its end tag.
inline constexpr std::string_view kFunctionOpen = "<function=";
inline constexpr std::string_view kFunctionClose = "</function>";
inline constexpr std::string_view kParameterOpen = "<parameter=";
inline constexpr std::string_view kParameterClose = "</parameter>";

// ---- Reasoning-effort texts (no trailing line feed).
inline constexpr std::string_view kQwen38EffortXhigh =
    "Reasoning effort is set to xhigh. Please think carefully through the task, validate key "
    "assumptions, consider plausible alternatives, and prioritize correctness, consistency, and "
    "clarity in the final answer.";
inline constexpr std::string_view kQwen38EffortLow =
    "Reasoning effort is set to low. Keep your thinking brief and focused, moving directly to the "
    "conclusion without unnecessary elaboration.";
inline constexpr std::string_view kNemotronEffortLow = "\n\n{reasoning effort: low}";
inline constexpr std::string_view kNemotronUltraEffortMedium =
    "\n\n{reasoning effort: efficient}";

// ---- Tool prompts.
// JSON-line form (Qwen3): the header, then per tool a line feed and its JSON line.
inline constexpr std::string_view kQwen3ToolsHeader =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are "
    "provided with function signatures within <tools></tools> XML tags:\n<tools>";
inline constexpr std::string_view kQwen3ToolsFooter =
    "\n</tools>\n\nFor each function call, return a json object with function name and arguments "
    "within ";
inline constexpr std::string_view kQwen3ToolsXmlTags = " XML tags:\n";
inline constexpr std::string_view kQwen3ToolsCallExample =
    "\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n";

// XML-example form (Qwen3.5, Qwen 3.8) and tag form (Nemotron 3) share their header and, with
// the markers in between, their closing text.
inline constexpr std::string_view kXmlToolsHeader =
    "# Tools\n\nYou have access to the following functions:\n\n<tools>";
inline constexpr std::string_view kXmlToolsFormatIntro =
    "\n</tools>\n\nIf you choose to call a function ONLY reply in the following format with NO "
    "suffix:\n\n";
inline constexpr std::string_view kXmlToolsCallExample =
    "\n<function=example_function_name>\n<parameter=example_parameter_1>\nvalue_1\n</"
    "parameter>\n<parameter=example_parameter_2>\nThis is the value for the second "
    "parameter\nthat can span\nmultiple lines\n</parameter>\n</function>\n";
inline constexpr std::string_view kXmlToolsReminderIntro =
    "\n\n<IMPORTANT>\nReminder:\n- Function calls MUST follow the specified format: an inner "
    "<function=...></function> block must be nested within ";
inline constexpr std::string_view kXmlToolsReminderRest =
    " XML tags\n- Required parameters MUST be specified\n- You may provide optional reasoning for "
    "your function call in natural language BEFORE the function call, but NOT after\n- If there "
    "is no function call available, answer the question like normal with your current knowledge "
    "and do not tell the user about function calls\n</IMPORTANT>";

}  // namespace ossel::qwen
