// DeepSeekRenderer: the chat renderer of DeepSeek V3, R1 and V3.1 (chat and thinking), one
// renderer whose variant's rules row picks the grammar details. Conversations render as
//   begin_of_sentence [system text] User … Assistant … end_of_sentence …
// with tool calls in tool_calls_begin … tool_calls_end groups and tool outputs in
// tool_output_begin … tool_output_end blocks. Everything is written as token ids: control
// tokens by bare name, and each text of the grammar encoded on its own.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/chat/chat_renderer.h"
#include "ossel/chat/span.h"
#include "ossel/formats/deepseek/deepseek_format.h"
#include "ossel/tokenizers/cells.h"

namespace ossel::deepseek {

// Immutable after construction; every operation may run on any number of threads at once.
// No tool declarations, images, audio, tool errors or thinking efforts are rendered: each is
// UnsupportedContentType "unsupported content type: {content debug text}", as is a tool call
// held as raw text.
class DeepSeekRenderer final : public ChatRenderer {
 public:
  static constexpr std::string_view kTypePath = "ossel_deepseek::renderer::DeepSeekRenderer";

  DeepSeekRenderer(SharedTokenizer tokenizer, DeepSeekVariant variant)
      : tokenizer_(std::move(tokenizer)), rules_(&rules_of(variant)) {}

  DeepSeekVariant variant() const { return rules_->variant; }
  const Rules& rules() const { return *rules_; }

  // ---- ChatRenderer.
  // The messages' spans (render_v3_messages); not validated, no begin_of_sentence, no prefix.
  RenderResult<std::vector<Span>> render(std::span<const Message> messages) const override;
  // A DeepSeekParser of the variant in a CompletionParser; EncodingError "ParseError: {message}"
  // when the tokenizer has no end_of_sentence.
  ParserResult create_parser() const override;
  // The id of end_of_sentence; a tokenizer without it panics "DeepSeek tokenizer has an EOS
  // token: {error debug form}".
  StopCondition stop() const override;
  SharedTokenizer tokenizer() const override { return tokenizer_; }
  // Validated; begin_of_sentence, the messages, the generation prefix by the prefix rule;
  // coalesced.
  RenderResult<std::vector<Span>> render_for_completion(
      std::span<const Message> messages) const override;
  // Validates both lists; the new messages rendered as a list of their own (so the first of
  // them opens a turn, a tool-output group and a call group afresh), then the prefix by the
  // rule applied to both lists; coalesced.
  RenderResult<std::vector<Span>> render_next_message(
      std::span<const Message> conversation,
      std::span<const Message> new_messages) const override;
  // The shared assembly by actions: every run of trainable model messages is an action, its
  // prompt the completion prompt of the messages before it (render_prompt; the ids of messages
  // that cannot depend on where a prompt ends are rendered once and reused), every action
  // token at weight 1.0.
  RenderResult<std::vector<TrainingExample>> render_for_sft(
      std::span<const Message> messages) const override;
  // One text span: Assistant and the variant's think marker (R1: <think> "\n").
  RenderResult<std::vector<Span>> generation_prefix() const override;
  std::string_view type_path() const override { return kTypePath; }

  // ---- The steps the operations above are made of, encoding through `tokenizer`.
  // The message list as spans. Message-span layout (V3, R1): one span per message that gives
  // tokens, not coalesced. Gathered-system layout (V3.1): coalesced.
  RenderResult<std::vector<Span>> render_v3_messages(const ChatTokenizer& tokenizer,
                                                     std::span<const Message> messages) const;
  // The action part of a training example: the messages of one run rendered as the model turn
  // the prompt opened. `open_think`: the prompt ended inside an opened think block. V3.1 chat
  // refuses any thinking in the action (Other "DeepSeek V3.1 non-thinking mode has no
  // reasoning grammar") before writing anything.
  RenderResult<std::vector<Span>> render_message_for_sft(const ChatTokenizer& tokenizer,
                                                         std::span<const Message> action,
                                                         bool open_think) const;
  // Whether the prompt of the action starting at `run_start` ends inside an opened think block:
  // always for R1, never for V3 and V3.1 chat, for V3.1 thinking when the action follows a
  // user message (the prompt then ends with <think>).
  bool prompt_opens_think(std::span<const Message> conversation, std::size_t run_start) const;
  // The completion prompt, not validated: begin_of_sentence, the messages and the prefix by
  // the rule, coalesced. Also the prompt of each training action.
  RenderResult<std::vector<Span>> render_prompt(const ChatTokenizer& tokenizer,
                                                std::span<const Message> messages) const;
  // The prefix rule: true when the last message that is not a system message and holds
  // neither end-of-sampling nor thinking is a user message (of `earlier` followed by `later`),
  // and always for a variant whose prefix follows any message.
  bool needs_generation_prefix(std::span<const Message> earlier,
                               std::span<const Message> later = {}) const;

 private:
  SharedTokenizer tokenizer_;
  const Rules* rules_;
};

// The renderer of a model class: the variant's tokenizer from its process-wide cell (V3, R1,
// and V3.1 for both V3.1 variants). Fails with the cell's Status when the tokenizer cannot be
// built.
StatusOr<DeepSeekRenderer> make_model_renderer(DeepSeekVariant variant,
                                                  const CellWaitHooks& hooks = {});

}  // namespace ossel::deepseek
