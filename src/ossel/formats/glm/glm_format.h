// The GLM chat format (GLM-5.2, GLM-5.3, GLM-5.3-Flash): its marker tokens, fixed texts and the
// table of version rules, shared by the renderer, the tools prompt and the response parser so
// that writing and reading cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ossel::glm {

// ---- Special tokens by bare name. The role tokens and the end token lose their "<|" "|>"
// wrapper; the tag tokens are named by their whole spelling.
inline constexpr std::string_view kGMask = "[gMASK]";
inline constexpr std::string_view kSop = "<sop>";
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kAssistant = "assistant";
inline constexpr std::string_view kObservation = "observation";
inline constexpr std::string_view kEndOfText = "endoftext";
inline constexpr std::string_view kThinkStart = "<think>";
inline constexpr std::string_view kThinkEnd = "</think>";
inline constexpr std::string_view kToolCallStart = "<tool_call>";
inline constexpr std::string_view kToolCallEnd = "</tool_call>";
inline constexpr std::string_view kArgKeyStart = "<arg_key>";
inline constexpr std::string_view kArgKeyEnd = "</arg_key>";
inline constexpr std::string_view kArgValueStart = "<arg_value>";
inline constexpr std::string_view kArgValueEnd = "</arg_value>";
inline constexpr std::string_view kToolResponseStart = "<tool_response>";
inline constexpr std::string_view kToolResponseEnd = "</tool_response>";

// The tokens that end a sampled response. The renderer's stop condition names the first three
// (in this order); the parser also stops at "assistant".
inline constexpr std::array<std::string_view, 3> kStopTokens = {kEndOfText, kUser, kObservation};
inline constexpr std::array<std::string_view, 4> kParserStopTokens = {kEndOfText, kUser,
                                                                      kObservation, kAssistant};

// ---- Texts written in place of media that a version cannot take in.
inline constexpr std::string_view kAudioReminder =
    "<reminder>You are unable to process this audio because you don't have multi-modal input "
    "ability. Try different methods.</reminder>";
inline constexpr std::string_view kImageReminder =
    "<reminder>You are unable to process this image because you don't have multi-modal input "
    "ability. Try different methods.</reminder>";

// ---- The tools prompt: a system turn listing one JSON line per tool between the header and
// the footer, then the call-format example (text and special pieces alternating).
inline constexpr std::string_view kToolsHeader =
    "\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are "
    "provided with function signatures within <tools></tools> XML tags:\n<tools>\n";
inline constexpr std::string_view kToolsFooter =
    "</tools>\n\nFor each function call, output the function name and arguments within the "
    "following XML format:\n";

// One piece of the call-format example: a text, or a special token by bare name.
struct ExamplePiece {
  std::string_view text;
  bool is_special;
};
inline constexpr std::array<ExamplePiece, 16> kToolCallExample = {{
    {kToolCallStart, true},
    {"{function-name}", false},
    {kArgKeyStart, true},
    {"{arg-key-1}", false},
    {kArgKeyEnd, true},
    {kArgValueStart, true},
    {"{arg-value-1}", false},
    {kArgValueEnd, true},
    {kArgKeyStart, true},
    {"{arg-key-2}", false},
    {kArgKeyEnd, true},
    {kArgValueStart, true},
    {"{arg-value-2}", false},
    {kArgValueEnd, true},
    {"...", false},
    {kToolCallEnd, true},
}};

// ---- Reasoning-effort lines (no trailing line feed).
inline constexpr std::string_view kEffortLow = "Reasoning Effort: Low";
inline constexpr std::string_view kEffortHigh = "Reasoning Effort: High";
inline constexpr std::string_view kEffortMax = "Reasoning Effort: Max";

// ---- Versions. The tag values are stable: they are the version numbers the model classes
// hand to the renderer.
enum class GlmVersion : std::uint8_t { kGlm52 = 0, kGlm53 = 1, kGlm53Flash = 2 };

// What a version changes. Code asks its row, never which version it is.
struct GlmRules {
  GlmVersion version;
  // The model's name, as media errors give it.
  std::string_view model_name;
  // The refusal of an effort word that is not accepted, before the quoted word.
  std::string_view effort_refusal;
  // The accepted reasoning-effort words, by effort index, and the line each one writes.
  std::span<const std::string_view> effort_words;
  std::span<const std::string_view> effort_lines;
  // Images and audio in a system, user or tool turn: refused (an error naming the model)
  // instead of written as a reminder text.
  bool refuses_media;
};

inline constexpr std::array<std::string_view, 2> kGlm52EffortWords = {"high", "max"};
inline constexpr std::array<std::string_view, 2> kGlm52EffortLines = {kEffortHigh, kEffortMax};
inline constexpr std::array<std::string_view, 3> kGlm53EffortWords = {"low", "high", "max"};
inline constexpr std::array<std::string_view, 3> kGlm53EffortLines = {kEffortLow, kEffortHigh,
                                                                      kEffortMax};

// One row per version, indexed by the version's tag value.
inline constexpr std::string_view kGlm52EffortRefusal =
    "GLM-5.2 reasoning_effort must be 'high' or 'max', got ";
// Flash accepts the GLM-5.3 words and refuses others in the same words.
inline constexpr std::string_view kGlm53EffortRefusal =
    "GLM-5.3 reasoning_effort must be 'low', 'high', or 'max', got ";

inline constexpr std::array<GlmRules, 3> kGlmRules = {{
    {GlmVersion::kGlm52, "GLM-5.2", kGlm52EffortRefusal, kGlm52EffortWords, kGlm52EffortLines,
     false},
    {GlmVersion::kGlm53, "GLM-5.3", kGlm53EffortRefusal, kGlm53EffortWords, kGlm53EffortLines,
     false},
    {GlmVersion::kGlm53Flash, "GLM-5.3-Flash", kGlm53EffortRefusal, kGlm53EffortWords,
     kGlm53EffortLines, true},
}};

// The effort index of `word` for `rules`, or nothing when the version does not accept it
// (exact, case-sensitive comparison).
constexpr std::optional<std::size_t> effort_index(const GlmRules& rules, std::string_view word) {
  for (std::size_t i = 0; i < rules.effort_words.size(); ++i) {
    if (rules.effort_words[i] == word) return i;
  }
  return std::nullopt;
}

constexpr const GlmRules& rules_of(GlmVersion version) {
  return kGlmRules[static_cast<std::size_t>(version)];
}

}  // namespace ossel::glm
