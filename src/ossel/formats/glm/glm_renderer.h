// GlmRenderer: the chat renderer of GLM-5.2, GLM-5.3 and GLM-5.3-Flash. Conversations render as
//   [gMASK] <sop> system "Reasoning Effort: …" [system TOOLS…] system … user …
//   assistant <think> … </think> ANSWER
//   <tool_call> NAME <arg_key> K </arg_key> <arg_value> V </arg_value> </tool_call>
//   observation <tool_response> … </tool_response> …
// with no separator between turns. Fine-tuning gets one example per conversation, its weights
// decided while rendering: reasoning, answer and calls of each model turn, and the token that
// follows a model turn.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ossel/chat/chat_renderer.h"
#include "ossel/formats/glm/glm_format.h"
#include "ossel/formats/glm/glm_turns.h"
#include "ossel/tokenizers/cells.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::glm {

// Immutable after construction; every operation may run on any number of threads at once.
class GlmRenderer final : public ChatRenderer {
 public:
  static constexpr std::string_view kTypePath = "ossel_glm::renderer::GlmRenderer";

  // A renderer over `tokenizer` (the GLM tokenizer) for `version`, writing the effort line of
  // index `effort_index` in the version's list (GLM-5.2: high, max; the others: low, high,
  // max); `clear_thinking` drops the reasoning of model turns before the last user turn. An
  // index outside the list is a broken invariant (the model classes check the effort word).
  GlmRenderer(SharedTokenizer tokenizer, GlmVersion version, std::size_t effort_index,
              bool clear_thinking);

  const GlmRules& rules() const { return *rules_; }
  std::string_view reasoning_effort_text() const { return effort_line_; }
  bool clear_thinking() const { return clear_thinking_; }
  bool is_flash() const { return rules_->refuses_media; }

  // ---- ChatRenderer.
  // The items of render_glm_messages, unweighted; not validated.
  RenderResult<std::vector<Span>> render(std::span<const Message> messages) const override;
  // A GlmParser knowing no declared tools, in a CompletionParser.
  ParserResult create_parser() const override;
  // A GlmParser typing the arguments of the prompt's declared tools by their schemas, in a
  // CompletionParser that reserves the prompt's tool-call ids. Errors: those of
  // string_params_by_tool (JsonError for parameters that are not JSON, the empty text too).
  ParserResult parser_for_prompt(std::span<const Message> messages) const override;
  // The ids of "endoftext", "user" and "observation"; a tokenizer without one of them panics
  // "GLM token exists: {tokenizer error debug}".
  StopCondition stop() const override;
  SharedTokenizer tokenizer() const override { return tokenizer_; }
  // Validated; no spans at all when the conversation has no turn (only tool declarations, or
  // nothing), else the render and the generation prefix.
  RenderResult<std::vector<Span>> render_for_completion(
      std::span<const Message> messages) const override;
  // Exactly one example of the whole conversation: each item encoded on its own with its
  // weight per token, and "endoftext" after a final model turn. No token limits.
  RenderResult<std::vector<TrainingExample>> render_for_sft(
      std::span<const Message> messages) const override;
  // "assistant" "<think>".
  RenderResult<std::vector<Span>> generation_prefix() const override;
  // A model message other than the end marker whose training weight, as a 32-bit float, is
  // above 0.0 (or that has none).
  bool is_trainable(const Message& message) const override;
  std::string_view type_path() const override { return kTypePath; }

  // The weighted items of a conversation and the weight of the token that would close its
  // last turn (present when that turn is a model turn).
  struct Items {
    std::vector<GlmRenderItem> items;
    std::optional<float> pending;
  };
  // Header (when tools are declared or a system or user turn exists), tools prompt, then the
  // turns. Errors: build_glm_turns', the tools prompt's, "GLM cannot render text-form tool
  // calls" (UnsupportedContentType), and JsonError for an argument value that is not JSON.
  RenderResult<Items> render_glm_messages(std::span<const Message> messages) const;

 private:
  // render_glm_messages over turns already built.
  RenderResult<Items> render_turns(std::span<const Message> messages,
                                   std::span<const GlmTurn> turns) const;
  RenderResult<std::vector<Span>> encode_unweighted(Items&& items) const;

  SharedTokenizer tokenizer_;
  const GlmRules* rules_;
  std::string_view effort_line_;
  bool clear_thinking_;
};

// The renderer of a GLM model class, the one way the Python classes, the tests, benchmarks and
// fuzz targets build it: the process-wide GLM tokenizer from its cell (`hooks` around a wait for
// another thread's build) and the constructor above. Fails with the cell's Status when the
// vocabulary cannot be built.
StatusOr<GlmRenderer> make_model_renderer(GlmVersion version, std::size_t effort_index,
                                              bool clear_thinking,
                                              const CellWaitHooks& hooks = {});

}  // namespace ossel::glm
