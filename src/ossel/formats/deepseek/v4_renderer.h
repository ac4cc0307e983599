// DeepSeekV4Renderer: the chat renderer of DeepSeek V4 (tag set 0) and V4.1 (tag set 1).
// Conversations render as
//   begin_of_sentence [System] [effort text] [tools block] (System text | User entries |
//   [thinking </think>] text [DSML block] end_of_sentence, each model turn after a user turn
//   opened by Assistant and <think> or </think>) ... [Assistant <think>|</think>]
// working on token ids: special tokens are written as produced and the ordinary text between
// two special tokens is encoded as one piece.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/chat/chat_renderer.h"
#include "ossel/chat/message.h"
#include "ossel/chat/render_error.h"
#include "ossel/formats/deepseek/v4_markup.h"
#include "ossel/formats/deepseek/v4_messages.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::deepseek {

// The kind of reasoning-effort text; the level's meaning depends on the kind:
//   Preview: bit 0 set gives the maximum text, clear none;
//   Official: 0 none, 1 the maximum text, 2 or more the beyond-maximum text;
//   Numeric: the numeric text with the level (1 to 100).
enum class DeepSeekV4EffortKind : std::uint8_t { kPreview = 0, kOfficial = 1, kNumeric = 2 };

inline constexpr std::string_view kEffortMaximumText =
    "Reasoning Effort: Absolute maximum with no shortcuts permitted.\nYou MUST be very thorough "
    "in your thinking and comprehensively decompose the problem to resolve the root cause, "
    "rigorously stress-testing your logic against all potential paths, edge cases, and "
    "adversarial scenarios.\nExplicitly write out your entire deliberation process, documenting "
    "every intermediate step, considered alternative, and rejected hypothesis to ensure "
    "absolutely no assumption is left unchecked.\n\n";
inline constexpr std::string_view kEffortBeyondMaximumText =
    "Reasoning Effort: Beyond maximum \xE2\x80\x94 exhaustive, relentless, and uncompromising.\n"
    "You MUST reason with the utmost depth and rigor, leaving absolutely nothing to chance: "
    "exhaustively decompose the problem into its most fundamental components, trace every "
    "causal chain to its root, and resolve the underlying cause rather than any surface "
    "symptom.\nDo not stop reasoning until you have independently verified the solution from "
    "multiple angles and are certain that no assumption remains unchecked and no error remains "
    "undiscovered.\n\n";

// The effort text of (kind, level); empty for none.
std::string v4_effort_text(DeepSeekV4EffortKind kind, std::uint8_t level);

// The V4.1 effort argument: absent 75; "low" 50, "high" 75, "max" 100 (exact match); an
// integer 1 to 100 itself. `text` wins over the integer. Anything else fails with
// "reasoning_effort must be an int in 1..=100 or one of low/high/max".
inline constexpr std::string_view kV41EffortError =
    "reasoning_effort must be an int in 1..=100 or one of low/high/max";
struct V4Effort {
  DeepSeekV4EffortKind kind = DeepSeekV4EffortKind::kNumeric;
  std::uint8_t level = 0;
};
std::expected<V4Effort, std::string> parse_reasoning_effort(
    std::optional<std::string_view> text, std::optional<std::uint32_t> integer);

// The V4 effort of a reasoning_effort_profile ("official" or "preview") and an effort text:
// official none/"low" (Official, 0), "high" (Official, 1), "max" (Official, 2); preview
// none/"high" (Preview, 0), "max" (Preview, 1); nullopt for any other pair.
std::optional<V4Effort> v4_profile_effort(std::string_view profile,
                                          std::optional<std::string_view> effort);

// The tools preamble of a tag set (22 lines, the tag names filled in) and the sentence that
// closes the tools block.
std::string v4_tools_preamble(const V4Rules& rules);
inline constexpr std::string_view kV4ToolsClosingSentence =
    "\n\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke "
    "tool calls.\n";

// One declared tool as the renderer and the parser priming collect it.
struct DeclaredTool {
  std::string name;
  std::string description;
  std::string parameters_text;  // "{}" when the declaration's text is empty
  json::Value parameters;
};

// The declared tools of all ToolDeclareJson contents, in order (neither sorted nor
// de-duplicated); nullopt when none is declared. A parameters text that is not JSON fails with
// Other "invalid parameters JSON for tool {name}: {reader error}".
RenderResult<std::optional<std::vector<DeclaredTool>>> collect_declared_tools(
    std::span<const Message> messages);

// Appends token ids: specials as produced, ordinary text pieces gathered and encoded as one
// text at the next special token (or at `finish`). So the ids are those of writing every piece
// and then retokenizing, while each text run is encoded once. The first error is kept and
// later writes do nothing. Borrows the tokenizer.
class V4TokenWriter {
 public:
  explicit V4TokenWriter(const ChatTokenizer& tokenizer) : tokenizer_(tokenizer) {}

  void text(std::string_view piece) {
    if (!error_) pending_.append(piece);
  }
  void special(std::string_view name);
  // Ordinary text in which "｜DSML｜", "<think>" and "</think>" are special tokens.
  void text_with_inline_specials(std::string_view text);
  // The DSML prefix special (a sink of write_dsml_block).
  void prefix() { special(kDsmlPrefix); }
  void fail(RenderError error) {
    if (!error_) error_ = std::move(error);
  }
  bool failed() const { return error_.has_value(); }

  // The ids, or the first error.
  RenderResult<std::vector<Rank>> finish() &&;

 private:
  void flush();

  const ChatTokenizer& tokenizer_;
  std::string pending_;
  std::vector<Rank> ids_;
  std::optional<RenderError> error_;
};

class DeepSeekV4Renderer final : public ChatRenderer {
 public:
  static constexpr std::string_view kTypePath = "ossel_deepseek::v4::DeepSeekV4Renderer";

  // The renderer of `tag_set` (0 V4, 1 V4.1) in thinking or chat mode with the effort text of
  // (kind, level). Cannot fail.
  static DeepSeekV4Renderer make(SharedTokenizer tokenizer, std::uint8_t tag_set, bool thinking,
                                 DeepSeekV4EffortKind kind, std::uint8_t level);
  // make with tag set 0.
  static DeepSeekV4Renderer make_v4(SharedTokenizer tokenizer, bool thinking,
                                    DeepSeekV4EffortKind kind, std::uint8_t level) {
    return make(std::move(tokenizer), 0, thinking, kind, level);
  }

  const std::string& effort_prompt() const { return effort_prompt_; }
  const std::string& tools_preamble() const { return tools_preamble_; }
  std::uint8_t tag_set() const { return rules_->tag_set; }
  const V4Rules& rules() const { return *rules_; }
  bool thinking() const { return thinking_; }

  // ---- ChatRenderer.
  // The messages without generation prefix, as one EncodedTextTokenSpan; not validated.
  RenderResult<std::vector<Span>> render(std::span<const Message> messages) const override;
  // A V4 response parser without declared tools.
  ParserResult create_parser() const override;
  // A V4 response parser knowing the prompt's declared tools, its tool-call ids reserved.
  ParserResult parser_for_prompt(std::span<const Message> messages) const override;
  // The id of end_of_sentence; a tokenizer without it panics "V4 tokenizer has EOS: ...".
  StopCondition stop() const override;
  SharedTokenizer tokenizer() const override { return tokenizer_; }
  // Validated; begin_of_sentence, in thinking mode (System and) the effort text, the messages
  // and the generation prefix, as one span.
  RenderResult<std::vector<Span>> render_for_completion(
      std::span<const Message> messages) const override;
  // Validates both lists, then renders the new messages alone with the generation prefix.
  RenderResult<std::vector<Span>> render_next_message(
      std::span<const Message> conversation,
      std::span<const Message> new_messages) const override;
  // The assembly by actions: every run of trainable model messages is an action (render of
  // the run) after its prompt (render_for_completion of the messages before it).
  RenderResult<std::vector<TrainingExample>> render_for_sft(
      std::span<const Message> messages) const override;
  std::string_view type_path() const override { return kTypePath; }

  // ---- Token operations (each returns ids or a RenderError).
  RenderResult<std::vector<Rank>> encode_text(std::string_view text) const;
  RenderResult<Rank> encode_special_name(std::string_view name) const;
  RenderResult<std::vector<Rank>> encode_with_inline_specials(std::string_view text) const;
  // Keeps every special id and replaces each maximal run of other ids by the encoding of its
  // decoded text.
  RenderResult<std::vector<Rank>> retokenize(std::span<const Rank> ids) const;

  // ---- The steps the operations are made of; each writes through `out`.
  // The tools block: the preamble (with inline specials), one schema line per tool ("\n"
  // between), the closing sentence (with inline specials).
  void render_tools_block(std::span<const DeclaredTool> tools, V4TokenWriter& out) const;
  // The messages' turns; `first`: the special System has been written already.
  void render_v4_messages(std::span<const Message> messages, bool first,
                          V4TokenWriter& out) const;
  // The DSML block of one model turn's calls (an argument value that is not JSON fails).
  void render_dsml_tool_calls(std::span<const V4ToolCall> calls, V4TokenWriter& out) const;
  // render_v4_messages, then the generation prefix when the conversation ends where the model
  // is to answer.
  void render_with_prefix(std::span<const Message> messages, bool first,
                          V4TokenWriter& out) const;
  // render_for_completion's ids, encoding through `tokenizer` (the renderer's own or a memo).
  RenderResult<std::vector<Rank>> completion_ids(const ChatTokenizer& tokenizer,
                                                 std::span<const Message> messages) const;

 private:
  DeepSeekV4Renderer(std::string effort_prompt, std::string tools_preamble,
                     SharedTokenizer tokenizer, const V4Rules& rules, bool thinking)
      : effort_prompt_(std::move(effort_prompt)),
        tools_preamble_(std::move(tools_preamble)),
        tokenizer_(std::move(tokenizer)),
        rules_(&rules),
        thinking_(thinking) {}

  // Collects the tools, builds the turns and renders them; the turns (none after a failure).
  std::vector<V4Turn> write_messages(std::span<const Message> messages, bool first,
                                     V4TokenWriter& out) const;
  void render_turns(std::span<const V4Turn> turns,
                    const std::optional<std::vector<DeclaredTool>>& tools, bool first,
                    V4TokenWriter& out) const;
  ParserResult make_parser(std::optional<std::vector<DeclaredToolSchema>> schemas,
                           std::span<const Message> prompt) const;

  std::string effort_prompt_;
  std::string tools_preamble_;
  SharedTokenizer tokenizer_;
  const V4Rules* rules_;
  bool thinking_;
};

// One EncodedTextTokenSpan of `ids` (an empty list gives one empty span).
std::vector<Span> v4_single_span(std::vector<Rank> ids);

}  // namespace ossel::deepseek
