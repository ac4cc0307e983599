// The SFT assemblies: by actions and per turn, with their budgets and result mapping.
#include "ossel/chat/sft.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "ossel/base/panic.h"
#include "ossel/chat/memoizing_tokenizer.h"
#include "ossel/chat/sft_merge.h"
#include "ossel/chat/validation.h"

namespace ossel {
namespace {

// The text puts the weight count before the token count: an action of 5 tokens with 3 weights
// gives "SFT action has 3 loss weights for 5 tokens".
RenderError count_mismatch_error(const SftCountMismatch& mismatch) {
  return RenderError::other(fmt::format("SFT action has {} loss weights for {} tokens",
                                        mismatch.weight_count, mismatch.token_count));
}

void append_spans(std::vector<TokenSpan>& out, std::vector<Span>&& spans) {
  for (Span& span : spans) out.push_back(TokenSpan{std::move(span)});
}

}  // namespace

RenderResult<std::vector<TrainingExample>> sft_result_to_render_result(
    SftResult<std::vector<TrainingExample>> result) {
  // Examples pass through; an error holds either a SftCountMismatch, turned into Other text, or a
  // RenderError, moved out unchanged.
  if (result) return std::move(*result);
  if (auto* mismatch = std::get_if<SftCountMismatch>(&result.error())) {
    return std::unexpected(count_mismatch_error(*mismatch));
  }
  return std::unexpected(std::get<RenderError>(std::move(result.error())));
}

// ---------------------------------------------------------------- budgets

SftBudget SftBudget::of(const ChatRenderer& renderer) {
  // The policy is held as a pointer into the renderer, so the budget must not outlive that
  // renderer.
  return SftBudget{widen_token_limit(renderer.max_prompt_tokens()),
                   widen_token_limit(renderer.max_action_tokens()), &renderer.truncation_policy()};
}

RenderResult<std::uint64_t> apply_token_budget(const TruncationPolicy& policy,
                                               std::vector<Span>& spans,
                                               std::optional<std::uint64_t> limit) {
  const std::uint64_t count = total_token_count(spans);
  // Both policy calls run before any span is touched, so a policy error returns with the spans
  // unchanged.
  auto fits = policy.fits(count, limit);
  if (!fits) return std::unexpected(std::move(fits.error()));
  // Everything fits and every token counts as kept, e.g. 40 tokens under a limit of 100 returns
  // 40.
  if (*fits) return count;
  auto keep = policy.truncated_len(count, limit);
  if (!keep) return std::unexpected(std::move(keep.error()));
  // Only here are the spans cut; the count truncate_spans returns becomes the kept count.
  return sft_merge::truncate_spans(spans, *keep);
}

RenderResult<void> apply_prompt_budget(const SftBudget& budget, std::vector<Span>& prompt) {
  auto kept = apply_token_budget(*budget.policy, prompt, budget.max_prompt_tokens);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

RenderResult<std::uint64_t> apply_action_budget(const ChatRenderer& renderer,
                                                std::vector<Span>& spans,
                                                std::optional<std::uint64_t> limit) {
  return apply_token_budget(renderer.truncation_policy(), spans, limit);
}

// ---------------------------------------------------------------- actions

SftResult<TrainingExample> SftAction::into_training_example(const SftBudget& budget) && {
  // The prompt is cut first, so the zero weights counted below match the prompt tokens that
  // survive.
  if (auto cut = apply_prompt_budget(budget, prompt); !cut) {
    return std::unexpected(std::move(cut.error()));
  }
  const std::uint64_t action_tokens = total_token_count(action);
  // The check runs on the uncut action, so it compares every action token with the full weight
  // list.
  if (action_tokens != weights.size()) {
    return std::unexpected(SftCountMismatch{action_tokens, weights.size()});
  }
  auto kept = apply_token_budget(*budget.policy, action, budget.max_action_tokens);
  if (!kept) return std::unexpected(std::move(kept.error()));

  TrainingExample example;
  const std::uint64_t prompt_tokens = total_token_count(prompt);
  // Only as many weights as action tokens kept are used: an action of 10 tokens cut to 6 gives a
  // zero per prompt token followed by weights[0] to weights[5].
  const auto kept_weights =
      static_cast<std::size_t>(std::min<std::uint64_t>(*kept, weights.size()));
  example.input_token_spans.reserve(prompt.size() + action.size());
  append_spans(example.input_token_spans, std::move(prompt));
  append_spans(example.input_token_spans, std::move(action));
  example.per_token_loss_weight_unshifted.reserve(static_cast<std::size_t>(prompt_tokens) +
                                                  kept_weights);
  // Every prompt position gets weight 0.0, so prompt tokens carry no loss.
  example.per_token_loss_weight_unshifted.assign(static_cast<std::size_t>(prompt_tokens), 0.0f);
  example.per_token_loss_weight_unshifted.insert(example.per_token_loss_weight_unshifted.end(),
                                                 weights.begin(), weights.begin() + kept_weights);
  return example;
}

std::vector<ActionRun> find_action_runs(const ChatRenderer& renderer,
                                        std::span<const Message> messages) {
  std::vector<ActionRun> runs;
  bool is_open = false;
  std::size_t start = 0;
  // Trace: for [User, Model, Model, ModelEndSampling, User] with only the Model messages
  // trainable, i=1 opens a run at 1, i=2 extends it, i=3 closes it as {1, 4}, and i=4 leaves
  // nothing open.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    // A ModelEndSampling message closes an open run and belongs to it whatever is_trainable says;
    // with no run open it falls through to the checks below.
    if (is_open && message.content->is<ModelEndSampling>()) {
      runs.push_back({start, i + 1});
      is_open = false;
    } else if (renderer.is_trainable(message)) {
      if (!is_open) start = i;
      is_open = true;
    } else if (is_open) {
      // A non-trainable message ends the run before itself, so end is i rather than i + 1.
      runs.push_back({start, i});
      is_open = false;
    }
  }
  // A run still open at the end reaches the last message.
  if (is_open) runs.push_back({start, messages.size()});
  return runs;
}

namespace {

// Caps the weight of an action's final stop token at the loss weight of the run's closing
// end-of-sampling message.
void apply_end_marker_rule(const StopCondition& stop, const Message& last_message,
                           RenderedAction& action) {
  const std::optional<float> end_weight = end_marker_loss_weight(&last_message);
  const std::vector<Rank>* stop_ids = stop.ids();
  // Nothing changes when end_marker_loss_weight gives nothing, the stop has no token ids, or the
  // action has no spans or weights.
  if (!end_weight.has_value() || stop_ids == nullptr || action.spans.empty() ||
      action.weights.empty()) {
    return;
  }
  const auto* text = action.spans.back().get_if<EncodedTextTokenSpan>();
  if (text == nullptr || text->tokens.empty()) return;
  const Rank last_token = text->tokens[text->tokens.size() - 1];
  // Only a last text token that is one of the stop ids is capped: weight 1.0 with end weight 0.0
  // becomes 0.0, and fmin returns the other operand when one is NaN.
  if (std::find(stop_ids->begin(), stop_ids->end(), last_token) == stop_ids->end()) return;
  action.weights.back() = std::fmin(action.weights.back(), *end_weight);
}

SftResult<std::vector<TrainingExample>> assemble_by_actions(
    const ChatRenderer& renderer, std::span<const Message> messages, ActionSelection selection,
    const SftPromptRendering& render_prompt, const SftActionRendering& render_action) {
  if (auto valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  std::vector<ActionRun> runs = find_action_runs(renderer, messages);
  // kLastRun keeps only the final run; the messages of earlier runs still reach the prompt
  // rendering as part of the prefix.
  if (selection == ActionSelection::kLastRun && runs.size() > 1) {
    runs.erase(runs.begin(), runs.end() - 1);
  }
  // The empty result returns before the tokenizer is fetched, so a conversation without runs never
  // reaches the panic below.
  if (runs.empty()) return std::vector<TrainingExample>{};

  const SharedTokenizer tokenizer = renderer.tokenizer();
  if (tokenizer == nullptr) panic("the SFT assembly needs the renderer's tokenizer");
  // Every action renders the whole conversation before it again; with the memo each text run
  // is encoded once. bench/sft_assembly, 50 turns of 600 bytes with o200k: 3.8 ms with the
  // memo, 18 ms without (encoding every text once: 0.6 ms).
  const MemoizingTokenizer memo(*tokenizer);
  const StopCondition stop = renderer.stop();

  std::vector<SftAction> actions;
  actions.reserve(runs.size());
  for (const ActionRun& run : runs) {
    // Each prompt is the whole prefix [0, run.start), so every later run renders the earlier
    // messages again.
    auto prompt = render_prompt(memo, messages.first(run.start));
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    auto action = render_action(memo, messages, run);
    if (!action) return std::unexpected(std::move(action.error()));
    // run.end - 1 is the run's last message; each run found above holds at least one message, so
    // end is at least 1.
    apply_end_marker_rule(stop, messages[run.end - 1], *action);
    actions.push_back(
        SftAction{std::move(*prompt), std::move(action->spans), std::move(action->weights)});
  }

  // Conversion begins only after every run has rendered, so a rendering error is reported ahead of
  // any budget or count error.
  const SftBudget budget = SftBudget::of(renderer);
  std::vector<TrainingExample> examples;
  examples.reserve(actions.size());
  for (SftAction& action : actions) {
    auto example = std::move(action).into_training_example(budget);
    if (!example) return std::unexpected(std::move(example.error()));
    examples.push_back(std::move(*example));
  }
  return sft_merge::merge_examples(std::move(examples));
}

}  // namespace

RenderResult<std::vector<TrainingExample>> render_sft_by_actions(
    const ChatRenderer& renderer, std::span<const Message> messages, ActionSelection selection,
    const SftPromptRendering& render_prompt, const SftActionRendering& render_action) {
  return sft_result_to_render_result(
      assemble_by_actions(renderer, messages, selection, render_prompt, render_action));
}

bool is_trainable_by_f32_weight(const Message& message) {
  return message.author.kind == AuthorKind::kModel && !message.content->is<ModelEndSampling>() &&
         message_loss_weight(message) > 0.0f;
}

bool run_follows_user_turn(std::span<const Message> messages, std::size_t run_start) {
  // Walks back from run_start - 1 to index 0; clamping run_start to the message count keeps a
  // start past the end from reading out of range.
  for (std::size_t i = std::min(run_start, messages.size()); i-- > 0;) {
    const Message& message = messages[i];
    if (message.author.kind == AuthorKind::kSystem || message.content->is<ModelEndSampling>() ||
        message.content->is<Thinking>()) {
      continue;
    }
    // The first message not skipped decides: for [User, System, Thinking, Model] with run_start 3,
    // indexes 2 and 1 are skipped and index 0 gives true.
    return message.author.kind == AuthorKind::kUser;
  }
  // Reached when run_start is 0 or every earlier message was skipped.
  return false;
}

// ---------------------------------------------------------------- per-turn assembly

namespace {

// Consecutive messages with the same trainable flag.
struct TurnGroup {
  std::vector<Span> spans;
  // The sum of the groups' span token counts, against which the loss weights are checked.
  std::uint64_t token_count = 0;
  bool is_trainable = false;
};

// The loss weights of a trained group, checked against its token count.
SftResult<std::vector<float>> group_weights(const ChatRenderer& renderer, const TurnGroup& group) {
  std::vector<float> weights = renderer.loss_weights(group.spans);
  if (weights.size() != group.token_count) {
    return std::unexpected(SftCountMismatch{group.token_count, weights.size()});
  }
  return weights;
}

// One example over groups [0, last]: untrained groups at 0.0, trained ones weighted up to
// their action budget.
SftResult<TrainingExample> single_example(const ChatRenderer& renderer,
                                          std::vector<TurnGroup>& groups, std::size_t last) {
  const std::optional<std::uint64_t> action_limit = widen_token_limit(renderer.max_action_tokens());
  std::vector<Span> spans;
  std::vector<float> weights;
  // Groups after last are never visited, so their messages take no part.
  for (std::size_t g = 0; g <= last; ++g) {
    TurnGroup& group = groups[g];
    if (!group.is_trainable) {
      std::move(group.spans.begin(), group.spans.end(), std::back_inserter(spans));
      weights.insert(weights.end(), static_cast<std::size_t>(group.token_count), 0.0f);
      continue;
    }
    auto w = group_weights(renderer, group);
    if (!w) return std::unexpected(std::move(w.error()));
    std::uint64_t kept = 0;
    // The last trained group is cut for real, so the sequence ends at its kept tokens.
    if (g == last) {
      auto cut = apply_action_budget(renderer, group.spans, action_limit);
      if (!cut) return std::unexpected(std::move(cut.error()));
      kept = *cut;
    } else {
      // Only the kept count matters: the earlier turn stays whole in the sequence.
      std::vector<Span> scratch = group.spans;
      auto cut = apply_action_budget(renderer, scratch, action_limit);
      if (!cut) return std::unexpected(std::move(cut.error()));
      kept = *cut;
    }
    // weighted is at most w->size(), which group_weights made equal to token_count, so the
    // subtraction below cannot underflow; a 10-token earlier group under a limit of 4 gets 4
    // weights and 6 zeros.
    const auto weighted = static_cast<std::size_t>(std::min<std::uint64_t>(kept, w->size()));
    weights.insert(weights.end(), w->begin(), w->begin() + weighted);
    // The last group's spans were cut, so its weights stop at the kept count with no zero padding.
    if (g != last) {
      weights.insert(weights.end(), static_cast<std::size_t>(group.token_count) - weighted, 0.0f);
    }
    std::move(group.spans.begin(), group.spans.end(), std::back_inserter(spans));
  }
  // Empty text and padding spans vanish; an image or audio span of no tokens stays.
  std::erase_if(spans, [](const Span& span) {
    // Dropping spans of zero tokens keeps the weight list aligned with the remaining tokens.
    return span.token_count() == 0 &&
           (span.is<EncodedTextTokenSpan>() || span.is<PaddingTokenSpan>());
  });
  TrainingExample example;
  append_spans(example.input_token_spans, coalesce_spans(std::move(spans)));
  example.per_token_loss_weight_unshifted = std::move(weights);
  return example;
}

// One example per trained group up to `last`, the groups before it as prompt; then merged.
SftResult<std::vector<TrainingExample>> examples_per_turn(const ChatRenderer& renderer,
                                                          std::vector<TurnGroup>& groups,
                                                          std::size_t last) {
  const SftBudget budget = SftBudget::of(renderer);
  std::vector<Span> context;
  std::vector<TrainingExample> examples;
  for (std::size_t g = 0; g <= last; ++g) {
    TurnGroup& group = groups[g];
    // Untrained groups only lengthen the context for later groups.
    if (group.is_trainable) {
      auto w = group_weights(renderer, group);
      if (!w) return std::unexpected(std::move(w.error()));
      // context and group.spans are copied, since the context serves later groups and the group's
      // spans are moved into it just below.
      auto example = SftAction{context, group.spans, std::move(*w)}.into_training_example(budget);
      if (!example) return std::unexpected(std::move(example.error()));
      examples.push_back(std::move(*example));
    }
    // Every group, trained or not, joins the prompt of each later trained group.
    std::move(group.spans.begin(), group.spans.end(), std::back_inserter(context));
  }
  return sft_merge::merge_examples(std::move(examples));
}

SftResult<std::vector<TrainingExample>> assemble_per_turn(const ChatRenderer& renderer,
                                                          std::span<const Message> messages) {
  if (auto valid = validate_messages(messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  std::vector<TurnGroup> groups;
  for (const Message& message : messages) {
    // Each message is rendered as a one-message conversation, so it is rendered exactly once.
    auto spans = renderer.render(std::span<const Message>(&message, 1));
    if (!spans) return std::unexpected(std::move(spans.error()));
    const bool trainable = renderer.is_trainable(message);
    // A new group opens whenever the flag changes, e.g. flags untrained, trained, trained,
    // untrained give three groups.
    if (groups.empty() || groups.back().is_trainable != trainable) {
      groups.push_back(TurnGroup{{}, 0, trainable});
    }
    TurnGroup& group = groups.back();
    group.token_count += total_token_count(*spans);
    std::move(spans->begin(), spans->end(), std::back_inserter(group.spans));
  }

  std::optional<std::size_t> last;
  // Scans from the end for the last trained group; untrained groups after it are dropped.
  for (std::size_t g = groups.size(); g-- > 0;) {
    if (groups[g].is_trainable) {
      last = g;
      break;
    }
  }
  if (!last.has_value()) return std::vector<TrainingExample>{};

  std::uint64_t prompt_tokens = 0;
  // The prompt counts all groups before last, trained ones too: for groups of 50 (untrained), 20
  // (trained), 30 (untrained) and 10 (trained), last is 3 and the prompt is 100 tokens.
  for (std::size_t g = 0; g < *last; ++g) prompt_tokens += groups[g].token_count;
  // A policy error here only sends the call down the per-turn road, which asks again.
  const auto fits = renderer.truncation_policy().fits(
      prompt_tokens, widen_token_limit(renderer.max_prompt_tokens()));
  // A policy error, or a prompt over the limit, takes the per-turn road below.
  if (fits.has_value() && *fits) {
    auto example = single_example(renderer, groups, *last);
    if (!example) return std::unexpected(std::move(example.error()));
    std::vector<TrainingExample> out;
    out.push_back(std::move(*example));
    return out;
  }
  return examples_per_turn(renderer, groups, *last);
}

}  // namespace

RenderResult<std::vector<TrainingExample>> render_sft_per_turn(const ChatRenderer& renderer,
                                                               std::span<const Message> messages) {
  return sft_result_to_render_result(assemble_per_turn(renderer, messages));
}

}  // namespace ossel
