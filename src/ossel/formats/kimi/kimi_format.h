// The Kimi K2 and K2.5 chat formats: their marker tokens and fixed texts, shared by the
// renderers and the response parser so that writing and reading cannot drift apart, and the
// table of rules in which the two models differ.
#pragma once

#include <string_view>

#include "ossel/chat/sft.h"

namespace ossel::kimi {

// ---- Special tokens by bare name (ids in both Kimi vocabularies in brackets).
inline constexpr std::string_view kImEnd = "im_end";              // [163586] closes a turn
inline constexpr std::string_view kImUser = "im_user";            // [163587]
inline constexpr std::string_view kImAssistant = "im_assistant";  // [163588]
inline constexpr std::string_view kImSystem = "im_system";        // [163594] system, tool, tools
inline constexpr std::string_view kImMiddle = "im_middle";        // [163601] ends a header
inline constexpr std::string_view kThinkStart = "<think>";        // [163606]
inline constexpr std::string_view kThinkEnd = "</think>";         // [163607]
// The image block (K2.5 vocabulary only).
inline constexpr std::string_view kMediaBegin = "media_begin";
inline constexpr std::string_view kMediaContent = "media_content";
inline constexpr std::string_view kMediaEnd = "media_end";
// The tool-call section:
//   tool_calls_section_begin { tool_call_begin ID tool_call_argument_begin ARGS tool_call_end }
//   tool_calls_section_end
inline constexpr std::string_view kToolSectionBegin = "tool_calls_section_begin";
inline constexpr std::string_view kToolSectionEnd = "tool_calls_section_end";
inline constexpr std::string_view kToolCallBegin = "tool_call_begin";
inline constexpr std::string_view kToolCallArgumentBegin = "tool_call_argument_begin";
inline constexpr std::string_view kToolCallEnd = "tool_call_end";

// ---- Header role texts (between the opening token and im_middle).
inline constexpr std::string_view kUserRole = "user";
inline constexpr std::string_view kAssistantRole = "assistant";
inline constexpr std::string_view kSystemRole = "system";
inline constexpr std::string_view kToolRole = "tool";  // a tool author without a name
inline constexpr std::string_view kToolDeclareRole = "tool_declare";
inline constexpr std::string_view kImageRole = "image";  // media_begin "image" media_content

// ---- Fixed texts.
inline constexpr std::string_view kDefaultSystemMessage =
    "You are Kimi, an AI assistant created by Moonshot AI.";
// Opens a tool turn, the call id in the placeholder.
inline constexpr std::string_view kToolResultLine = "## Return of {}\n";
// The tool-call ids the stream assembly hands out are "functions.{name}:{n}"; the parser reads
// the name back from that form.
inline constexpr std::string_view kToolCallIdPrefix = "functions.";
// The phase whose stop condition differs for K2.
inline constexpr std::string_view kThinkingPhase = "thinking";

// ---- The rules in which the two models differ; code asks the row, never the model.
struct KimiRules {
  // Fills the first placeholder of every error message that names the model.
  std::string_view display_name;
  // The renderer's type path as messages name it.
  std::string_view type_path;
  // "You are Kimi…" as a system turn unless the conversation's first turn is a system turn.
  bool writes_default_system_message;
  // Images become the media block; otherwise an image fails the render.
  bool allows_images;
  // The generation prefix opens the think block, so the first action turn starts inside it.
  bool prefix_opens_think_block;
  // stop_for_phase("thinking") stops at "</think>" instead of im_end.
  bool thinking_phase_stops_at_think_end;
  // render_for_sft gives no example unless the conversation ends with a model message.
  bool trains_only_when_model_speaks_last;
  // Which runs of trainable model messages the SFT assembly trains.
  ActionSelection trained_runs;
};

inline constexpr KimiRules kKimiK2Rules{
    .display_name = "Kimi K2",
    .type_path = "ossel_kimi::k2::KimiK2Renderer",
    .writes_default_system_message = true,
    .allows_images = false,
    .prefix_opens_think_block = false,
    .thinking_phase_stops_at_think_end = true,
    .trains_only_when_model_speaks_last = true,
    .trained_runs = ActionSelection::kLastRun,
};

inline constexpr KimiRules kKimiK25Rules{
    .display_name = "Kimi K2.5",
    .type_path = "ossel_kimi::k2::KimiK25Renderer",
    .writes_default_system_message = false,
    .allows_images = true,
    .prefix_opens_think_block = true,
    .thinking_phase_stops_at_think_end = false,
    .trains_only_when_model_speaks_last = false,
    .trained_runs = ActionSelection::kAllRuns,
};

}  // namespace ossel::kimi
