// The DeepSeek V3, R1 and V3.1 chat formats: their marker tokens and fixed texts, and one row
// of named rules per variant. The renderer and the response parser both read this header, so
// writing and reading cannot drift apart; code asks a variant's row what to do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ossel/base/panic.h"
#include "ossel/tokenizers/cells.h"

namespace ossel::deepseek {

// ---- Special tokens by bare name (the "<｜x▁y｜>" spellings lose their bars, "▁" becomes "_").
inline constexpr std::string_view kBeginOfSentence = "begin_of_sentence";
inline constexpr std::string_view kEndOfSentence = "end_of_sentence";
inline constexpr std::string_view kUser = "User";
inline constexpr std::string_view kAssistant = "Assistant";
inline constexpr std::string_view kToolCallsBegin = "tool_calls_begin";
inline constexpr std::string_view kToolCallsEnd = "tool_calls_end";
inline constexpr std::string_view kToolCallBegin = "tool_call_begin";
inline constexpr std::string_view kToolCallEnd = "tool_call_end";
inline constexpr std::string_view kToolSep = "tool_sep";
inline constexpr std::string_view kToolOutputsBegin = "tool_outputs_begin";
inline constexpr std::string_view kToolOutputsEnd = "tool_outputs_end";
inline constexpr std::string_view kToolOutputBegin = "tool_output_begin";
inline constexpr std::string_view kToolOutputEnd = "tool_output_end";
// The think markers are specials in the R1 and V3.1 vocabularies; V3 has neither, and there a
// think block is written (and read back) as the same spellings in ordinary text.
inline constexpr std::string_view kThinkOpen = "<think>";
inline constexpr std::string_view kThinkClose = "</think>";

// ---- Fixed texts.
// The call header word of the fenced grammar.
inline constexpr std::string_view kFunctionType = "function";
// The fence around the arguments of a fenced call: after the name and a line feed.
inline constexpr std::string_view kFenceOpen = "```json\n";
inline constexpr std::string_view kFenceClose = "\n```";
// Between two calls of a fenced group (optional for the parser in every grammar).
inline constexpr std::string_view kCallSeparator = "\n";
// Between two tool outputs of a V3 group.
inline constexpr std::string_view kOutputSeparator = "\n";
// Between the system texts that V3.1 gathers at the front.
inline constexpr std::string_view kSystemJoin = "\n\n";
// After the opened think block of R1's generation prefix.
inline constexpr std::string_view kR1PrefixText = "\n";

// The chat format of a DeepSeekRenderer and its parser. The byte values are stable (the Python
// classes pass them); 0, the V2 grammar, has no renderer here.
enum class DeepSeekVariant : std::uint8_t {
  kV3 = 1,
  kR1 = 2,
  kV31Chat = 3,
  kV31Thinking = 4,
};

// How a tool call is written.
enum class CallGrammar : std::uint8_t {
  // tool_call_begin "function" tool_sep NAME "\n" "```json\n" ARGS "\n```" tool_call_end, calls
  // of a group separated by "\n".
  kFenced,
  // tool_call_begin NAME tool_sep ARGS tool_call_end, calls back to back.
  kNamed,
};

// How a conversation is laid out.
enum class Layout : std::uint8_t {
  // One span per message, system texts where they stand, a model turn opened by Assistant
  // after a user or system message, tool outputs grouped by tool_outputs_begin/end, the
  // thinking of a turn kept only when the turn calls a tool.
  kMessageSpans,
  // Every system text gathered in one leading text, thinking dropped, tool outputs without
  // group markers, Assistant and </think> before a model message that follows a user message;
  // the spans coalesced.
  kGatheredSystem,
};

// What the generation prefix writes after Assistant.
enum class PrefixThink : std::uint8_t {
  kNothing,          // V3
  kOpenAndLineFeed,  // R1: <think> "\n"
  kClose,            // V3.1 chat: </think>
  kOpen,             // V3.1 thinking: <think>
};

// Whether a training action's prompt already opened the think block of the action.
enum class ActionThinkOpen : std::uint8_t {
  kNever,
  kAlways,
  kAfterUser,  // when the action follows a user message (the prompt then ends with <think>)
};

// How thinking inside a training action is written.
enum class ActionThinking : std::uint8_t {
  // The text "<think>" thinking "</think>", joined in one text with the answer after it.
  kJoinedText,
  // A think block, its opening left out when the prompt opened it.
  kBlock,
  // Refused: the variant has no reasoning grammar.
  kRefused,
};

// The process-wide tokenizer of a variant.
using SharedTokenizerCell = StatusOr<std::shared_ptr<const DeepSeekTokenizer>> (*)(
    const CellWaitHooks& hooks);

// The rules of one variant.
struct Rules {
  DeepSeekVariant variant;
  std::string_view name;
  SharedTokenizerCell tokenizer;
  CallGrammar call_grammar;
  Layout layout;
  // Text between two consecutive tool outputs of a group (kMessageSpans only).
  std::string_view output_separator;
  PrefixThink prefix_think;
  // The generation prefix also follows a prompt that does not end with a user message.
  bool prefix_after_any_message;
  // The completion starts inside thinking (the prefix opened the think block); thinking still
  // open at end_of_sentence is then answer text.
  bool starts_in_thinking;
  // The vocabulary has no think specials: the parser splits "<think>…</think>" out of the text.
  bool splits_textual_thinking;
  ActionThinkOpen action_think_open;
  ActionThinking action_thinking;
};

inline constexpr Rules kRules[] = {
    {.variant = DeepSeekVariant::kV3,
     .name = "V3",
     .tokenizer = &shared_deepseek_v3_tokenizer,
     .call_grammar = CallGrammar::kFenced,
     .layout = Layout::kMessageSpans,
     .output_separator = kOutputSeparator,
     .prefix_think = PrefixThink::kNothing,
     .prefix_after_any_message = true,
     .starts_in_thinking = false,
     .splits_textual_thinking = true,
     .action_think_open = ActionThinkOpen::kNever,
     .action_thinking = ActionThinking::kJoinedText},
    {.variant = DeepSeekVariant::kR1,
     .name = "R1",
     .tokenizer = &shared_deepseek_r1_tokenizer,
     .call_grammar = CallGrammar::kFenced,
     .layout = Layout::kMessageSpans,
     .output_separator = "",
     .prefix_think = PrefixThink::kOpenAndLineFeed,
     .prefix_after_any_message = true,
     .starts_in_thinking = true,
     .splits_textual_thinking = false,
     .action_think_open = ActionThinkOpen::kAlways,
     .action_thinking = ActionThinking::kBlock},
    {.variant = DeepSeekVariant::kV31Chat,
     .name = "V31Chat",
     .tokenizer = &shared_deepseek_v31_tokenizer,
     .call_grammar = CallGrammar::kNamed,
     .layout = Layout::kGatheredSystem,
     .output_separator = "",
     .prefix_think = PrefixThink::kClose,
     .prefix_after_any_message = false,
     .starts_in_thinking = false,
     .splits_textual_thinking = false,
     .action_think_open = ActionThinkOpen::kNever,
     .action_thinking = ActionThinking::kRefused},
    {.variant = DeepSeekVariant::kV31Thinking,
     .name = "V31Thinking",
     .tokenizer = &shared_deepseek_v31_tokenizer,
     .call_grammar = CallGrammar::kNamed,
     .layout = Layout::kGatheredSystem,
     .output_separator = "",
     .prefix_think = PrefixThink::kOpen,
     .prefix_after_any_message = false,
     .starts_in_thinking = true,
     .splits_textual_thinking = false,
     .action_think_open = ActionThinkOpen::kAfterUser,
     .action_thinking = ActionThinking::kBlock},
};

// The row of `variant`; a value outside the enumeration is a broken invariant.
inline const Rules& rules_of(DeepSeekVariant variant) {
  for (const Rules& rules : kRules) {
    if (rules.variant == variant) return rules;
  }
  panic("unknown DeepSeek variant " + std::to_string(static_cast<int>(variant)));
}

}  // namespace ossel::deepseek
