// Supervised fine-tuning assemblies: the assembly by actions that the Kimi, GPT-OSS and
// DeepSeek formats share (runs of trainable model messages become actions, each with the
// conversation before it as prompt), the per-turn assembly behind the default
// ChatRenderer::render_for_sft, and the budgets that hold prompts and actions to the
// renderer's token limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ossel/chat/chat_renderer.h"
#include "ossel/chat/message.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/span.h"

namespace ossel {

// ---------------------------------------------------------------- results

// An action whose weights do not match its tokens.
struct SftCountMismatch {
  std::uint64_t token_count = 0;
  std::uint64_t weight_count = 0;
  friend bool operator==(const SftCountMismatch&, const SftCountMismatch&) = default;
};

// The internal failure of an assembly: a render error or a count mismatch.
using SftError = std::variant<RenderError, SftCountMismatch>;
template <typename T>
using SftResult = std::expected<T, SftError>;

// The public result: examples pass through, a render error passes unchanged, a mismatch
// becomes Other "SFT action has {weight count} loss weights for {token count} tokens".
RenderResult<std::vector<TrainingExample>> sft_result_to_render_result(
    SftResult<std::vector<TrainingExample>> result);

// ---------------------------------------------------------------- budgets

// The token limits of prompts and actions and the policy that judges and cuts them. Borrows
// the policy, which lives as long as its renderer.
struct SftBudget {
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_action_tokens;
  const TruncationPolicy* policy = nullptr;

  // The renderer's limits (widened without sign extension) and its truncation policy.
  static SftBudget of(const ChatRenderer& renderer);
};

// Holds `spans` to `limit`: when the policy says they do not fit, cuts them with
// sft_merge::truncate_spans to the policy's truncated length. Returns the tokens kept (all of
// them when they fit) or the policy's error, which leaves `spans` as they were.
RenderResult<std::uint64_t> apply_token_budget(const TruncationPolicy& policy,
                                               std::vector<Span>& spans,
                                               std::optional<std::uint64_t> limit);

// apply_token_budget with the prompt limit.
RenderResult<void> apply_prompt_budget(const SftBudget& budget, std::vector<Span>& prompt);
// apply_token_budget with the renderer's policy and `limit`: the tokens kept.
RenderResult<std::uint64_t> apply_action_budget(const ChatRenderer& renderer,
                                                std::vector<Span>& spans,
                                                std::optional<std::uint64_t> limit);

// ---------------------------------------------------------------- actions

// One trained action: the rendered conversation before it, the rendered action and one weight
// per action token.
struct SftAction {
  std::vector<Span> prompt;
  std::vector<Span> action;
  std::vector<float> weights;

  // The example of the action: the prompt held to the prompt budget, then the count check
  // (a mismatch fails), then the action held to the action budget. The spans are the prompt's
  // followed by the action's; the weights are 0.0 per prompt token followed by the first
  // min(kept action tokens, weights) action weights.
  SftResult<TrainingExample> into_training_example(const SftBudget& budget) &&;
};

// Which runs of trainable messages become actions.
enum class ActionSelection : std::uint8_t {
  kAllRuns,  // every run, in conversation order
  kLastRun,  // the last run only; earlier runs are plain prompt
};

// A run of messages, the half-open index range [start, end) of a conversation.
struct ActionRun {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ActionRun&, const ActionRun&) = default;
};

// The rendered action: its spans and one weight per token.
struct RenderedAction {
  std::vector<Span> spans;
  std::vector<float> weights;
};

// What a format supplies to the assembly by actions. Both renderings receive the tokenizer
// to encode with: the renderer's own behind a per-call memo (MemoizingTokenizer), so that a
// format that encodes through it encodes every distinct text run once per assembly although
// each action renders the conversation before it again. A format may also ignore it.
//  - prompt: the prompt in front of an action from the conversation's first messages
//    [0, run start), e.g. the format's completion prompt;
//  - action: the spans and weights of the messages [run.start, run.end) of `conversation`
//    (the whole conversation is given for formats that look at the messages before the run).
using SftPromptRendering = std::function<RenderResult<std::vector<Span>>(
    const ChatTokenizer& tokenizer, std::span<const Message> prefix)>;
using SftActionRendering = std::function<RenderResult<RenderedAction>(
    const ChatTokenizer& tokenizer, std::span<const Message> conversation, ActionRun run)>;

// The runs of the conversation, in order. A run opens at a message the renderer's
// is_trainable accepts, grows over trainable messages, and ends before the first message that
// is not trainable, or after a ModelEndSampling message (which always belongs to an open run,
// whatever its author and weight), or at the end of the conversation.
std::vector<ActionRun> find_action_runs(const ChatRenderer& renderer,
                                        std::span<const Message> messages);

// The assembly by actions:
//  1. validate the messages;
//  2. find the runs and select them;
//  3. per selected run: the prompt rendering of the messages before it, the action rendering
//     of the run, then the end-marker rule: when the run's last message is a ModelEndSampling
//     message, the renderer's stop is a token-id condition and the action's last span is a
//     text span ending in a stop id, the last weight becomes min(itself, that message's loss
//     weight), a NaN operand giving the other value. Every run is rendered before any is
//     converted;
//  4. convert every action under the renderer's budgets (SftAction::into_training_example);
//  5. merge the examples (sft_merge::merge_examples).
// The first error of any step is the result; a count mismatch becomes the Other text of
// sft_result_to_render_result. Uses the renderer's is_trainable, stop, max_prompt_tokens,
// max_action_tokens and truncation_policy.
RenderResult<std::vector<TrainingExample>> render_sft_by_actions(
    const ChatRenderer& renderer, std::span<const Message> messages, ActionSelection selection,
    const SftPromptRendering& render_prompt, const SftActionRendering& render_action);

// The trainability rule of the Kimi and GPT-OSS formats: a Model author, content other than
// ModelEndSampling, and a loss weight above 0.0 after rounding to 32 bits (so a tiny positive
// 64-bit weight that rounds to 0.0 is not trained; NaN never is).
bool is_trainable_by_f32_weight(const Message& message);

// True when the nearest message before `run_start`, skipping System messages and messages
// whose content is ModelEndSampling or Thinking, exists and has a User author. (The DeepSeek
// V3.1 thinking variant renders an action with its reasoning exactly then.)
bool run_follows_user_turn(std::span<const Message> messages, std::size_t run_start);

// ---------------------------------------------------------------- per-turn assembly

// The provided ChatRenderer::render_for_sft. Every message is rendered alone (`render` of a
// one-message conversation) and flagged by is_trainable; neighbours with the same flag form
// groups; groups after the last trainable one take no part. When the prompt in front of the
// last trainable group fits max_prompt_tokens, one example covers every group up to it:
// untrained groups weigh 0.0, trained ones their loss_weights up to their action budget (the
// last one cut to it, earlier ones kept whole with 0.0 beyond it). Otherwise, one example per
// trained group (the groups before it as prompt, held to the prompt budget) is made and the
// examples are merged. No trainable message gives no example. Errors of validation, rendering
// and the policy are returned; a weight count that differs from a group's token count is
// Other "SFT action has {} loss weights for {} tokens". Renders each message once.
RenderResult<std::vector<TrainingExample>> render_sft_per_turn(const ChatRenderer& renderer,
                                                               std::span<const Message> messages);

}  // namespace ossel
