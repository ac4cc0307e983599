// The Qwen-family chat format (Qwen3, Qwen3.5, Qwen 3.8, Nemotron 3): its marker tokens, its
// fixed texts and the rules row of each flavor, shared by the renderer, the response parser and
// the tests so that writing and reading cannot drift apart.
#pragma once

#include <array>
#include <cstdint>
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

// ---- Rules per flavor. Every difference between the flavors is a named field of their row in
// kRules; code asks the row (flavor.rules()) what to do, never which flavor it is.

// The family tokenizer a flavor renders with: the process-wide cell make_model_renderer takes.
enum class TokenizerFamily : std::uint8_t { kQwen3, kQwen35, kNemotron3 };

// Whether a model-class renderer gets the default Qwen-VL image tokenizer.
enum class Vision : std::uint8_t {
  kNone,       // never (images fail as an unsupported medium)
  kAlways,     // always
  kWhenAsked,  // when the model class asks for vision (Qwen3's `vision` argument)
};

// What QwenFlavor::text holds and where the renderer puts it.
enum class FlavorText : std::uint8_t {
  kNone,                 // nothing: the flavor carries no text
  kSystemText,           // a system text, put first when the conversation starts without one
  kEffortInSystem,       // an effort text, merged into the leading system message
  kEffortAfterLastUser,  // an effort text, appended to the body of the last user turn
};

// The tools prompt a ToolDeclareJson becomes.
enum class ToolsPromptForm : std::uint8_t {
  kJsonLines,   // header, one JSON line per tool, the JSON call example
  kXmlExample,  // header, one JSON line per tool, the XML call example and the reminder
  kTags,        // one text: each tool as <function> tags, then the XML example's closing text
};

// The markup of a structured tool call, written and parsed.
enum class CallForm : std::uint8_t {
  kJson,  // {"name": ..., "arguments": {...}} between the call markers
  kXml,   // <function=NAME> with one <parameter=NAME> block per argument
};

// How the text of a Thinking content is trimmed before it is written.
enum class ThinkingTrim : std::uint8_t {
  kLineFeeds,   // line feeds (U+000A only) removed at both ends
  kWhiteSpace,  // Unicode White_Space removed at both ends
  kNone,        // written as it is
};

// The text after the think block of a current model turn written with its reasoning.
enum class ThinkTail : std::uint8_t {
  kBlankLine,               // "\n\n"
  kLineFeedUnlessBareCall,  // "\n", unless the turn calls a tool and has no non-empty text
  kNone,                    // nothing
};

// Where the history ends: the turns from the boundary on are "current" (written as the model
// produces them), the ones before it are history.
enum class HistoryBoundary : std::uint8_t {
  kAfterLastNonModelTurn,  // one past the last turn that is not a model turn
  kAfterLastUserTurn,      // one past the last user turn
};

// When a history model turn is written behind an empty think block (weight 0.0).
enum class HistoryEmptyBlock : std::uint8_t {
  kNever,
  kWithoutThinkingUnlessStripped,  // no Thinking message and strip_thinking_from_history off
  kWithoutThinkingOrStripped,      // no Thinking message, or strip_thinking_from_history on
};

// A flavor's rules. The fields without a default (tokenizer, vision, flavor_text, tools_prompt,
// call_form, thinking_trim, history_boundary) say which flavor it is and every row sets them; a
// default is the convention most flavors share.
struct Rules {
  std::string_view name;  // the flavor's name in test labels

  // ---- Construction and preparation.
  TokenizerFamily tokenizer;
  Vision vision;
  FlavorText flavor_text;
  // An empty system message is put first when the conversation starts without a system message.
  bool system_message_first = false;

  // ---- Contents and markers.
  // Text contents are trimmed of White_Space at both ends.
  bool trims_text = true;
  // The think, tool-call and tool-response markers are special tokens (else their spelling as
  // text, in every place they are written).
  bool markers_special = true;
  // The flavor has a thinking format: the thinking mode sets the generation prefix and the
  // think-block layouts of current turns; history keeps Thinking contents unless stripped.
  // Without it the mode is ignored and history drops Thinking contents.
  bool thinks = true;

  // ---- Tools.
  ToolsPromptForm tools_prompt;
  // The tools prompt's markers are special tokens (JSON-line and XML-example forms).
  bool tools_prompt_markers_special = false;
  // A system or user content right after a tools prompt is set apart by "\n\n" (a tools prompt
  // after other content always is).
  bool blank_line_after_tools_prompt = false;
  CallForm call_form;
  // XML call values null/true/false are written None/True/False (else as JSON).
  bool python_literals = false;
  // The parser types XML call arguments by the string parameters of the declared tools (else
  // every value that reads as JSON is typed).
  bool types_arguments = false;

  // ---- Line breaks around calls and tool results.
  std::string_view call_lead = "\n";    // before a call that follows text or thinking in its turn
  std::string_view call_trail = "";     // after each call of a history model turn
  std::string_view result_lead = "\n";  // before each tool result but the first of its turn
  std::string_view result_trail = "";   // after each tool result's closing marker

  // ---- Encoding.
  // A turn written at weight 0.0 encodes its role line apart from its body.
  bool role_line_apart = false;

  // ---- Thinking.
  ThinkingTrim thinking_trim;
  // A Thinking content is <think> lead TEXT trail </think> after_think_end.
  std::string_view thinking_lead = "";
  std::string_view thinking_trail = "";
  std::string_view after_think_end = "";
  // An empty, closed think block is <think> inner </think> after.
  std::string_view empty_block_inner = "\n\n";
  std::string_view empty_block_after = "\n\n";
  // A current turn's reasoning ends with "\n" before </think>.
  bool line_feed_before_think_end = true;
  ThinkTail think_tail = ThinkTail::kBlankLine;
  // A current turn without any Thinking message closes its think block at once (an opened
  // block is closed, else an empty block), instead of a block around empty reasoning.
  bool closes_block_without_thinking = false;
  // An untrained current turn without reasoning gets a bare <think></think> (then "\n" when it
  // only calls tools).
  bool bare_block_without_reasoning = false;
  // In mode Prefilled, reasoning in a current turn fails even when the turn is not trained
  // (else only a trained turn's reasoning fails).
  bool prefilled_refuses_any_reasoning = false;

  // ---- History.
  HistoryBoundary history_boundary;
  // Without a user turn no model turn is current, unless training in mode Opened.
  bool current_needs_user_turn = false;
  // Without strip_thinking_from_history, a history turn with reasoning is written in the
  // current form (trained only when it is current).
  bool history_reasoning_in_current_form = false;
  HistoryEmptyBlock history_empty_block = HistoryEmptyBlock::kNever;
  // The empty block that replaces a history turn's thinking is followed by "\n" when the turn
  // calls no tool.
  bool line_feed_after_stripped_thinking = false;

  // ---- Training.
  // In mode Opened every trained model turn is its own example (as with strip).
  bool splits_opened_training = false;
  // In one turn's example the earlier model turns are written as not trained.
  bool earlier_turns_untrained_in_example = false;
  // In mode Prefilled, a conversation with a model turn needs a user turn (completion and
  // training).
  bool prefilled_needs_user_turn = false;
};

// The Nemotron 3 row, which the Ultra row starts from.
constexpr Rules nemotron3_rules() {
  return {.name = "Nemotron3",
          .tokenizer = TokenizerFamily::kNemotron3,
          .vision = Vision::kNone,
          .flavor_text = FlavorText::kEffortAfterLastUser,
          .system_message_first = true,
          .tools_prompt = ToolsPromptForm::kTags,
          .call_form = CallForm::kXml,
          .python_literals = true,
          .call_lead = "",
          .call_trail = "\n",
          .result_lead = "",
          .result_trail = "\n",
          .thinking_trim = ThinkingTrim::kNone,
          .thinking_lead = "\n",
          .thinking_trail = "\n",
          .after_think_end = "\n",
          .empty_block_inner = "",
          .empty_block_after = "",
          .think_tail = ThinkTail::kLineFeedUnlessBareCall,
          .closes_block_without_thinking = true,
          .bare_block_without_reasoning = true,
          .history_boundary = HistoryBoundary::kAfterLastUserTurn,
          .history_empty_block = HistoryEmptyBlock::kWithoutThinkingOrStripped,
          .line_feed_after_stripped_thinking = true,
          .splits_opened_training = true,
          .earlier_turns_untrained_in_example = true};
}

// One row per QwenFlavor::Tag, in tag order (QwenFlavor::rules() checks the order). A row names
// its identity fields and what differs from the defaults above (the conventions most flavors
// share), so each row reads as the list of what sets its flavor apart.
inline constexpr std::array<Rules, 6> kRules = {{
    {.name = "Custom",
     .tokenizer = TokenizerFamily::kQwen3,
     .vision = Vision::kNone,
     .flavor_text = FlavorText::kSystemText,
     .trims_text = false,
     .markers_special = false,
     .thinks = false,
     .tools_prompt = ToolsPromptForm::kJsonLines,
     .call_form = CallForm::kJson,
     .thinking_trim = ThinkingTrim::kLineFeeds,
     .history_boundary = HistoryBoundary::kAfterLastNonModelTurn,
     .current_needs_user_turn = true},
    {.name = "Qwen3",
     .tokenizer = TokenizerFamily::kQwen3,
     .vision = Vision::kWhenAsked,
     .flavor_text = FlavorText::kNone,
     .trims_text = false,
     .tools_prompt = ToolsPromptForm::kJsonLines,
     .tools_prompt_markers_special = true,
     .call_form = CallForm::kJson,
     .role_line_apart = true,
     .thinking_trim = ThinkingTrim::kLineFeeds,
     .prefilled_refuses_any_reasoning = true,
     .history_boundary = HistoryBoundary::kAfterLastNonModelTurn,
     .current_needs_user_turn = true,
     .prefilled_needs_user_turn = true},
    {.name = "Qwen35",
     .tokenizer = TokenizerFamily::kQwen35,
     .vision = Vision::kAlways,
     .flavor_text = FlavorText::kNone,
     .tools_prompt = ToolsPromptForm::kXmlExample,
     .call_form = CallForm::kXml,
     .python_literals = true,
     .types_arguments = true,
     .thinking_trim = ThinkingTrim::kWhiteSpace,
     .history_boundary = HistoryBoundary::kAfterLastUserTurn},
    {.name = "Qwen38",
     .tokenizer = TokenizerFamily::kQwen35,
     .vision = Vision::kAlways,
     .flavor_text = FlavorText::kEffortInSystem,
     .tools_prompt = ToolsPromptForm::kXmlExample,
     .tools_prompt_markers_special = true,
     .blank_line_after_tools_prompt = true,
     .call_form = CallForm::kXml,
     .types_arguments = true,
     .thinking_trim = ThinkingTrim::kWhiteSpace,
     .history_boundary = HistoryBoundary::kAfterLastUserTurn,
     .history_reasoning_in_current_form = true,
     .history_empty_block = HistoryEmptyBlock::kWithoutThinkingUnlessStripped,
     .splits_opened_training = true,
     .earlier_turns_untrained_in_example = true},
    nemotron3_rules(),
    // Nemotron 3 Ultra: Nemotron 3 with trimmed reasoning, no line breaks around the think
    // block, and no bare block or split training.
    [] {
      Rules ultra = nemotron3_rules();
      ultra.name = "Nemotron3Ultra";
      ultra.thinking_trim = ThinkingTrim::kWhiteSpace;
      ultra.thinking_trail = "";
      ultra.after_think_end = "";
      ultra.line_feed_before_think_end = false;
      ultra.think_tail = ThinkTail::kNone;
      ultra.bare_block_without_reasoning = false;
      ultra.line_feed_after_stripped_thinking = false;
      ultra.splits_opened_training = false;
      ultra.earlier_turns_untrained_in_example = false;
      return ultra;
    }(),
}};

}  // namespace ossel::qwen
