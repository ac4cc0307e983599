// The GPT-OSS Harmony chat format: its control tokens, channel names, role and recipient texts
// and the fixed texts of the system and developer messages, shared by the renderer, the tool
// namespace and the response parser so that writing and reading cannot drift apart; and the
// reasoning-effort levels as rows of one table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ossel::harmony {

// ---- Control tokens by bare name ("<|start|>" is "start").
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kChannel = "channel";
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kEnd = "end";
inline constexpr std::string_view kCall = "call";
inline constexpr std::string_view kReturn = "return";
inline constexpr std::string_view kEndOfText = "endoftext";

// The stop tokens, in the order the stop condition lists them.
inline constexpr std::array<std::string_view, 3> kStopTokens = {kReturn, kCall, kEndOfText};

// ---- Roles and recipients of message headers.
inline constexpr std::string_view kSystemRole = "system";
inline constexpr std::string_view kDeveloperRole = "developer";
inline constexpr std::string_view kUserRole = "user";
inline constexpr std::string_view kAssistantRole = "assistant";
// A tool call's header: "assistant to=functions.{name}"; its continuation of the generation
// prefix "assistant" drops the role.
inline constexpr std::string_view kToolCallHeaderFormat = "assistant to=functions.{}";
inline constexpr std::string_view kToolCallContinuationFormat = " to=functions.{}";
// A tool result's header: "functions.{name} to=assistant".
inline constexpr std::string_view kToolResultHeaderFormat = "functions.{} to=assistant";
// The word of a header or channel text that names a called function.
inline constexpr std::string_view kFunctionRecipientPrefix = "to=functions.";

// ---- Channels.
inline constexpr std::string_view kAnalysisChannel = "analysis";
inline constexpr std::string_view kFinalChannel = "final";
inline constexpr std::string_view kCommentaryChannel = "commentary";
inline constexpr std::string_view kToolCallChannel = "commentary json";

// ---- The system message.
inline constexpr std::string_view kDefaultModelIdentity =
    "You are ChatGPT, a large language model trained by OpenAI.";
inline constexpr std::string_view kKnowledgeCutoff = "2024-06";
// Filled with the identity, the knowledge cutoff, the current date, the reasoning level and the
// channel rule.
inline constexpr std::string_view kSystemTextFormat =
    "{}\nKnowledge cutoff: {}\nCurrent date: {}\n\nReasoning: {}\n\n{}";
inline constexpr std::string_view kChannelRule =
    "# Valid channels: analysis, commentary, final. Channel must be included for every message.";
// Appended to the system text when at least one tool is declared.
inline constexpr std::string_view kToolsRule =
    "\nCalls to these tools must go to the commentary channel: 'functions'.";
// The format of the date filled in when the caller gives none.
inline constexpr const char* kCurrentDateFormat = "%Y-%m-%d";

// ---- The developer message.
inline constexpr std::string_view kInstructionsHeading = "# Instructions\n\n";
inline constexpr std::string_view kInstructionsEnd = "\n\n";
inline constexpr std::string_view kToolsHeading = "# Tools\n\n";

// ---- The tool namespace.
inline constexpr std::string_view kNamespaceOpen = "## functions\n\nnamespace functions {\n\n";
inline constexpr std::string_view kNamespaceClose = "} // namespace functions";

// ---- Reasoning effort: one row per level, in the order of its byte value.
enum class ReasoningEffort : std::uint8_t { kLow = 0, kMedium = 1, kHigh = 2 };

struct ReasoningEffortRow {
  ReasoningEffort effort;
  std::string_view name;  // the constructor's text and the system message's "Reasoning: " value
};
inline constexpr std::array<ReasoningEffortRow, 3> kReasoningEfforts = {{
    {ReasoningEffort::kLow, "low"},
    {ReasoningEffort::kMedium, "medium"},
    {ReasoningEffort::kHigh, "high"},
}};

// "low", "medium" or "high".
constexpr std::string_view as_str(ReasoningEffort effort) {
  return kReasoningEfforts[static_cast<std::size_t>(effort)].name;
}

}  // namespace ossel::harmony
