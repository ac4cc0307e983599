// The OSSELv0 chat format, the system's own multimodal format: its special tokens, content
// kinds and fixed texts, shared by the renderer and the response parser so that writing and
// reading cannot drift apart.
//
// One message is
//   message_{author}  [name as text]  content_{kind}  payload  end_message
// with the header left out for a headerless tool call, and the lone content_model_end_sampling
// closing a sampled model turn. Control tokens are addressed by bare name, so the tokenizer must
// carry the o200k chat block (O200kBaseChatTokenizer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ossel::v0 {

// ---- Special tokens by bare name.
inline constexpr std::string_view kEndMessage = "end_message";
inline constexpr std::string_view kModelEndSampling = "content_model_end_sampling";
inline constexpr std::string_view kAudioEnd = "audio_end";

// A header is this prefix and the author kind's name in lower case (message_user, ...); a
// content marker is this prefix and the content kind (content_text, ...).
inline constexpr std::string_view kHeaderPrefix = "message_";
inline constexpr std::string_view kContentPrefix = "content_";
inline constexpr std::string_view kUserHeader = "message_user";
inline constexpr std::string_view kModelHeader = "message_model";
inline constexpr std::string_view kToolHeader = "message_tool";
inline constexpr std::string_view kSystemHeader = "message_system";

// ---- Content kinds (the marker without its prefix).
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindThinking = "thinking";
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindAudioInput = "audio_input";
inline constexpr std::string_view kKindToolError = "tool_error";
inline constexpr std::string_view kKindInvokeToolJson = "invoke_tool_json";
inline constexpr std::string_view kKindInvokeToolText = "invoke_tool_text";
inline constexpr std::string_view kKindToolDeclarations = "xml";

// ---- The format's special tokens, for code that keeps their ids in a table.
enum class Special : std::uint8_t {
  kUserHeader,
  kModelHeader,
  kToolHeader,
  kSystemHeader,
  kText,
  kThinking,
  kImage,
  kAudioInput,
  kToolError,
  kToolDeclarations,
  kInvokeToolJson,
  kInvokeToolText,
  kModelEndSampling,
  kEndMessage,
  kAudioEnd,
};
inline constexpr std::size_t kSpecialCount = 15;
// Bare names by Special; a content marker is kContentPrefix and its kind.
inline constexpr std::array<std::string_view, kSpecialCount> kSpecialNames = {
    kUserHeader,         kModelHeader,    kToolHeader,
    kSystemHeader,       "content_text",  "content_thinking",
    "content_image",     "content_audio_input",      "content_tool_error",
    "content_xml",       "content_invoke_tool_json", "content_invoke_tool_text",
    kModelEndSampling,   kEndMessage,     kAudioEnd};
constexpr std::string_view special_name(Special special) {
  return kSpecialNames[static_cast<std::size_t>(special)];
}

// ---- Fixed texts.
inline constexpr std::string_view kDefaultThinkingEffortPrefix = "Thinking effort level:";

// The members of a structured tool-call payload {"name":…,"args":{…}}.
inline constexpr std::string_view kCallNameKey = "name";
inline constexpr std::string_view kCallArgsKey = "args";

}  // namespace ossel::v0
