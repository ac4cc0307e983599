// ChatRenderer: the interface every chat format implements and through which the Python
// layer, the SFT assemblies and the parsers reach a format, with its provided operations;
// the stop condition; and TruncationPolicy with its default TruncateFromEnd.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ossel/chat/completion_parser.h"
#include "ossel/chat/message.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/span.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// When sampling stops. Alternatives in their fixed order (the index is the tag): token ids,
// one text, several texts, none.
struct StopCondition {
  struct TokenIds {
    std::vector<Rank> ids;
    friend bool operator==(const TokenIds&, const TokenIds&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Texts {
    std::vector<std::string> texts;
    friend bool operator==(const Texts&, const Texts&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  using Variant = std::variant<TokenIds, Text, Texts, None>;

  Variant value = None{};

  static StopCondition token_ids(std::vector<Rank> ids) { return {TokenIds{std::move(ids)}}; }
  // The ids when this is a token-id condition, else nullptr.
  const std::vector<Rank>* ids() const {
    const auto* token_ids = std::get_if<TokenIds>(&value);
    return token_ids != nullptr ? &token_ids->ids : nullptr;
  }

  friend bool operator==(const StopCondition&, const StopCondition&) = default;
};

// How the SFT assemblies cut prompts and actions to a token budget. Counts and limits are
// 64-bit; an absent limit means no budget. Implementations are immutable and shared.
class TruncationPolicy {
 public:
  virtual ~TruncationPolicy() = default;
  // The policy's name, e.g. "TruncateFromEnd".
  virtual std::string debug_name() const = 0;
  // The number of tokens to keep of `count` under `limit`.
  virtual RenderResult<std::uint64_t> truncated_len(std::uint64_t count,
                                                    std::optional<std::uint64_t> limit) const = 0;
  // Whether `count` tokens fit under `limit`.
  virtual RenderResult<bool> fits(std::uint64_t count,
                                  std::optional<std::uint64_t> limit) const = 0;
};

// The default policy: a sequence fits when there is no limit or it is shorter than the limit
// (a count equal to the limit does not fit); otherwise it keeps its first `limit` tokens.
// Never fails. Stateless; one shared instance serves every renderer.
class TruncateFromEnd final : public TruncationPolicy {
 public:
  std::string debug_name() const override { return "TruncateFromEnd"; }
  RenderResult<std::uint64_t> truncated_len(std::uint64_t count,
                                            std::optional<std::uint64_t> limit) const override;
  RenderResult<bool> fits(std::uint64_t count, std::optional<std::uint64_t> limit) const override;

  // The shared instance.
  static const std::shared_ptr<const TruncateFromEnd>& shared();
};

// A renderer's 32-bit token limit as a 64-bit limit. Zero-extended: a limit of 2^31 or more
// stays that large (it is not read as a negative number and so as no limit).
inline std::optional<std::uint64_t> widen_token_limit(std::optional<std::uint32_t> limit) {
  if (!limit.has_value()) return std::nullopt;
  return static_cast<std::uint64_t>(*limit);
}

// The base weight per token of spans in a training action: as many weights per span as it
// has tokens, 0.0 for image spans and 1.0 for every other kind.
std::vector<float> default_loss_weights(std::span<const Span> spans);

// Whether a message is trained on by default: its author is Model and it has no training
// metadata or a training weight above 0.0 (0.0, negative and NaN weights are not trained).
bool default_is_trainable(const Message& message);

using ParserResult = RenderResult<std::unique_ptr<CompletionParser>>;

// The interface of one chat format. Renderers are immutable after construction, shared by
// reference count, and every operation may be called any number of times from any thread
// holding the renderer. Message lists are borrowed, results owned. Operations are listed in
// their fixed order; a format overrides only the provided ones that differ for it.
class ChatRenderer {
 public:
  virtual ~ChatRenderer() = default;

  // The conversation as spans, without the generation prefix. Does not validate.
  virtual RenderResult<std::vector<Span>> render(std::span<const Message> messages) const = 0;

  // A fresh parser for the format, knowing nothing of a prompt.
  virtual ParserResult create_parser() const = 0;

  // A parser primed with what the prompt declares (tool-call ids, declared tools). Default:
  // create_parser (its error is returned unchanged), then reserve_prompt_tool_call_ids on the
  // prompt messages, which are not validated.
  virtual ParserResult parser_for_prompt(std::span<const Message> messages) const;

  // The format's stop condition.
  virtual StopCondition stop() const = 0;

  // The stop condition of a named phase of generation. Default: `stop()`, whatever the phase.
  virtual RenderResult<StopCondition> stop_for_phase(std::string_view phase) const;

  // A new shared handle to the format's tokenizer.
  virtual SharedTokenizer tokenizer() const = 0;

  // The prompt of an inference request. Default: validate the messages, render them, append
  // the generation prefix, coalesce; the first error of any step is returned.
  virtual RenderResult<std::vector<Span>> render_for_completion(
      std::span<const Message> messages) const;

  // The spans to append after an already rendered `conversation` for `new_messages`. Default:
  // validate both lists; render an empty conversation (the envelope) and the new messages
  // alone; the new rendering must begin, token by token, with the envelope, else Other "next-
  // message rendering does not begin with the empty-conversation envelope"; the rest of it
  // plus the generation prefix, coalesced. `conversation` is used for validation only.
  virtual RenderResult<std::vector<Span>> render_next_message(
      std::span<const Message> conversation, std::span<const Message> new_messages) const;

  // A prompt with a thinking-effort setting. Default: Other "thinking effort is not supported
  // by {type_path()}".
  virtual RenderResult<std::vector<Span>> render_for_completion_with_effort(
      std::span<const Message> messages, double effort) const;

  // The training examples of a conversation. Default: the per-turn assembly
  // (render_sft_per_turn in sft.h), which renders each message alone.
  virtual RenderResult<std::vector<TrainingExample>> render_for_sft(
      std::span<const Message> messages) const;

  // The spans that open the model's turn at the end of a prompt. Default: none.
  virtual RenderResult<std::vector<Span>> generation_prefix() const;

  // The policy that cuts prompts and actions; lives as long as the renderer. Default: the
  // shared TruncateFromEnd.
  virtual const TruncationPolicy& truncation_policy() const;

  // Token budgets of prompts and actions in SFT assembly. Default: none.
  virtual std::optional<std::uint32_t> max_prompt_tokens() const;
  virtual std::optional<std::uint32_t> max_action_tokens() const;

  // Base per-token weights of action spans. Default: default_loss_weights.
  virtual std::vector<float> loss_weights(std::span<const Span> spans) const;

  // Whether a message is trained on. Default: default_is_trainable.
  virtual bool is_trainable(const Message& message) const;

  // The renderer's type path as user messages name it (e.g.
  // "ossel_qwen::renderer::QwenRenderer").
  virtual std::string_view type_path() const = 0;
};

using SharedRenderer = std::shared_ptr<const ChatRenderer>;

}  // namespace ossel
