// GptOssRenderer: the chat renderer of the GPT-OSS model family in the Harmony format. A
// conversation renders as a system message (identity, knowledge cutoff, date, reasoning level,
// channel rules), a developer message (the conversation's system instructions and the declared
// tools as a namespace), then one Harmony message per user turn, tool result and assistant
// segment:
//   start "user" message TEXT end
//   start "functions.NAME to=assistant" channel "commentary" message "JSON STRING" end
//   start "assistant" channel "analysis|final|commentary" message TEXT end
//   start "assistant to=functions.NAME" channel "commentary json" message ARGUMENTS call
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/chat_renderer.h"
#include "ossel/chat/render_piece.h"
#include "ossel/chat/span.h"
#include "ossel/formats/harmony/harmony_format.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::harmony {

// The effort of `text`: exactly "low", "medium" or "high" (whole, case-sensitive). Anything else
// is Other "Harmony reasoning effort must be low, medium, or high; got {text in quotes}".
RenderResult<ReasoningEffort> parse_harmony_reasoning_effort(std::string_view text);

// Today's local date as "%Y-%m-%d".
std::string today_local_date();

// One segment of an assistant turn.
struct HarmonyPart {
  enum class Kind : std::uint8_t { kAnalysis, kFinal, kCommentary, kToolCall };
  Kind kind = Kind::kFinal;
  std::string text;  // the segment's text; the arguments' JSON text of a tool call
  std::string name;  // the called tool (kToolCall only)

  friend bool operator==(const HarmonyPart&, const HarmonyPart&) = default;
};

// One rendered turn, built from a group of messages.
struct HarmonyTurn {
  enum class Kind : std::uint8_t { kUser, kToolResult, kAssistant };
  Kind kind = Kind::kUser;
  std::string text;                // kUser, kToolResult
  std::string tool_name;           // kToolResult
  std::vector<HarmonyPart> parts;  // kAssistant
  float weight = 0.0f;             // kAssistant: the largest message loss weight, at least 0.0

  bool has_tool_call() const;
  friend bool operator==(const HarmonyTurn&, const HarmonyTurn&) = default;
};

// The turns of a conversation and the text of its leading system messages, if any.
struct HarmonyItems {
  std::vector<HarmonyTurn> turns;
  std::optional<std::string> system_instructions;
};

// Immutable after construction; every operation may run on any number of threads at once.
class GptOssRenderer final : public ChatRenderer {
 public:
  static constexpr std::string_view kTypePath = "ossel_harmony::renderer::GptOssRenderer";

  // The renderer of the model class. Without `current_date` it writes today's local date (fixed
  // now); an empty date fails with Other "Harmony current_date must not be empty" (blanks are
  // accepted). Without `model_identity` the system message opens with the default identity
  // line; an empty identity is written as given.
  static RenderResult<GptOssRenderer> create(SharedTokenizer tokenizer, ReasoningEffort effort,
                                             std::optional<std::string> current_date,
                                             std::optional<std::string> model_identity);

  const std::string& current_date() const { return current_date_; }
  const std::optional<std::string>& model_identity() const { return model_identity_; }
  ReasoningEffort reasoning_effort() const { return reasoning_effort_; }

  // ---- ChatRenderer.
  // The whole conversation, system and developer messages first; not validated.
  RenderResult<std::vector<Span>> render(std::span<const Message> messages) const override;
  // A CompletionParser holding a fresh HarmonyParser on this renderer's tokenizer.
  ParserResult create_parser() const override;
  // The ids of return, call and endoftext; a tokenizer without one of them panics "Harmony
  // token exists: {tokenizer error debug}".
  StopCondition stop() const override;
  SharedTokenizer tokenizer() const override { return tokenizer_; }
  // Every run of trainable model messages is an action: the prompt is render_prompt_for_sft of
  // the messages before it (at 0.0), the action render_conversation_items of the run with
  // `continuation` (each token at the run's assistant weight). See render_sft_by_actions.
  RenderResult<std::vector<TrainingExample>> render_for_sft(
      std::span<const Message> messages) const override;
  // start "assistant".
  RenderResult<std::vector<Span>> generation_prefix() const override;
  // A Model author, content other than ModelEndSampling, and a 32-bit loss weight above 0.0.
  bool is_trainable(const Message& message) const override;
  std::string_view type_path() const override { return kTypePath; }

  // ---- The steps the operations above are made of.
  // Groups the messages (tool declarations passed over; neighbours of one author kind join,
  // except tool results) into turns and the system instructions. Errors: UnsupportedContentType
  // for content a turn cannot carry, Other for a system message after the first group or a
  // tool result without a resolvable tool name, JsonError for an argument value that is not
  // JSON. Nothing partial is returned.
  RenderResult<HarmonyItems> render_message_items(std::span<const Message> messages) const;
  // The pieces of the conversation. With `continuation` (the SFT action) the system and
  // developer messages are left out, the first assistant segment continues the generation
  // prefix, and the last turn keeps its analysis and closes with return (or call).
  RenderResult<std::vector<RenderPiece>> render_conversation_items(
      std::span<const Message> messages, bool continuation) const;
  // The prompt of an SFT action: validated, rendered, the generation prefix appended, coalesced.
  RenderResult<std::vector<Span>> render_prompt_for_sft(std::span<const Message> messages) const {
    return render_prompt_for_sft(*tokenizer_, messages);
  }
  // The ids of return, call and endoftext, in that order (see stop).
  std::array<Rank, 3> harmony_special_token() const;

 private:
  GptOssRenderer(SharedTokenizer tokenizer, ReasoningEffort effort, std::string current_date,
                 std::optional<std::string> model_identity)
      : current_date_(std::move(current_date)),
        model_identity_(std::move(model_identity)),
        tokenizer_(std::move(tokenizer)),
        reasoning_effort_(effort) {}

  // The operations above, encoding through `tokenizer` (the renderer's own, or a memo over it).
  RenderResult<std::vector<Span>> render_with(const ChatTokenizer& tokenizer,
                                              std::span<const Message> messages) const;
  RenderResult<std::vector<Span>> render_prompt_for_sft(const ChatTokenizer& tokenizer,
                                                        std::span<const Message> messages) const;
  // The system message's text, with the tools rule when `has_tools`.
  std::string system_text(bool has_tools) const;

  std::string current_date_;
  std::optional<std::string> model_identity_;
  SharedTokenizer tokenizer_;
  ReasoningEffort reasoning_effort_;
};

// The renderer of the GptOss model class, the one construction path of Python and the C++
// tests: `effort` read by parse_harmony_reasoning_effort, then GptOssRenderer::create. The
// effort's error comes before the date's.
RenderResult<GptOssRenderer> make_model_renderer(SharedTokenizer tokenizer,
                                                 std::string_view effort,
                                                 std::optional<std::string> current_date,
                                                 std::optional<std::string> model_identity);

}  // namespace ossel::harmony
