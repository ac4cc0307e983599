// Training-example merge and truncation.
//
// The merge works on a compact atomized form of each example: one 8-byte word per atomic span
// (kind in the high half, the token id in the low half for text; the index of the span for an
// image or dmel span, which stays whole) and one weight per atom. Deciding whether one example
// begins another is then a comparison of two word arrays plus the span equality of the few
// whole spans inside the common prefix, and no per-token span objects are built.
#include "ossel/chat/sft_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ossel/base/panic.h"

namespace ossel::sft_merge {
namespace {

constexpr std::uint64_t kTextAtom = 0;
constexpr std::uint64_t kPaddingAtom = std::uint64_t{1} << 32;
constexpr std::uint64_t kWholeAtom = std::uint64_t{2} << 32;
constexpr std::uint64_t kKindMask = ~std::uint64_t{0xFFFFFFFF};

// One example in atomized form.
struct AtomList {
  std::vector<std::uint64_t> atoms;
  std::vector<float> weights;                // one per atom
  std::vector<Span> wholes;                  // the image and dmel spans, in order
  std::vector<std::uint64_t> whole_counts;   // their token counts
  std::vector<std::size_t> whole_positions;  // their atom indexes, ascending

  std::size_t size() const { return atoms.size(); }
};

bool same_weight(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

AtomList atomize_example(const TrainingExample& example) {
  const std::vector<float>& weights = example.per_token_loss_weight_unshifted;
  AtomList list;
  list.atoms.reserve(weights.size());
  list.weights.reserve(weights.size());
  std::size_t offset = 0;  // into `weights`; the counts were checked against it
  for (const TokenSpan& token_span : example.input_token_spans) {
    const Span& span = token_span.span;
    if (const auto* text = span.get_if<EncodedTextTokenSpan>()) {
      for (Rank id : text->tokens) {
        list.atoms.push_back(kTextAtom | id);
        list.weights.push_back(weights[offset++]);
      }
    } else if (const auto* padding = span.get_if<PaddingTokenSpan>()) {
      list.atoms.insert(list.atoms.end(), padding->num_tokens, kPaddingAtom);
      list.weights.insert(
          list.weights.end(), weights.begin() + static_cast<std::ptrdiff_t>(offset),
          weights.begin() + static_cast<std::ptrdiff_t>(offset) + padding->num_tokens);
      offset += padding->num_tokens;
    } else {
      const std::uint64_t count = span.token_count();
      const float first = count > 0 ? weights[offset] : 0.0f;
      for (std::uint64_t k = 1; k < count; ++k) {
        if (!same_weight(weights[offset + k], first)) {
          panic("non-atomic token spans must have a uniform weight across all tokens");
        }
      }
      offset += count;
      if (list.wholes.size() > 0xFFFFFFFF) panic("too many image and audio spans to merge");
      list.whole_positions.push_back(list.atoms.size());
      list.atoms.push_back(kWholeAtom | list.wholes.size());
      list.weights.push_back(first);
      list.wholes.push_back(span);
      list.whole_counts.push_back(count);
    }
  }
  return list;
}

// True when the first `m` atoms of `a` and `b` are equal spans.
bool prefix_equal(const AtomList& a, const AtomList& b, std::size_t m) {
  if (!std::equal(a.atoms.begin(), a.atoms.begin() + static_cast<std::ptrdiff_t>(m),
                  b.atoms.begin())) {
    return false;
  }
  // Equal words put the k-th whole span of both lists at the same atom index.
  const std::size_t wholes = static_cast<std::size_t>(
      std::lower_bound(a.whole_positions.begin(), a.whole_positions.end(), m) -
      a.whole_positions.begin());
  for (std::size_t k = 0; k < wholes; ++k) {
    if (!(a.wholes[k] == b.wholes[k])) return false;
  }
  return true;
}

TrainingExample expand(AtomList& list, const std::vector<float>& weights) {
  if (weights.size() != list.size()) panic("merged group has unequal span and weight counts");
  SpanCoalescer spans;
  TrainingExample example;
  example.per_token_loss_weight_unshifted.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::uint64_t atom = list.atoms[i];
    switch (atom & kKindMask) {
      case kTextAtom:
        spans.push_text_token(static_cast<Rank>(atom));
        example.per_token_loss_weight_unshifted.push_back(weights[i]);
        break;
      case kPaddingAtom:
        spans.push(Span::padding(1));
        example.per_token_loss_weight_unshifted.push_back(weights[i]);
        break;
      default: {
        const auto index = static_cast<std::size_t>(atom & 0xFFFFFFFF);
        example.per_token_loss_weight_unshifted.insert(
            example.per_token_loss_weight_unshifted.end(), list.whole_counts[index], weights[i]);
        spans.push(std::move(list.wholes[index]));
        break;
      }
    }
  }
  std::vector<Span> joined = spans.finish();
  example.input_token_spans.reserve(joined.size());
  for (Span& span : joined) example.input_token_spans.push_back(TokenSpan{std::move(span)});
  return example;
}

}  // namespace

std::vector<TrainingExample> merge_examples(std::vector<TrainingExample> examples) {
  for (const TrainingExample& example : examples) {
    std::uint64_t tokens = 0;
    for (const TokenSpan& token_span : example.input_token_spans) {
      tokens += token_span.span.token_count();
    }
    const std::size_t weights = example.per_token_loss_weight_unshifted.size();
    if (tokens != weights) {
      panic(fmt::format(
          "token count must equal weight count before merge (token count {}, weight count {})",
          tokens, weights));
    }
  }

  std::vector<AtomList> lists;
  lists.reserve(examples.size());
  for (TrainingExample& example : examples) {
    lists.push_back(atomize_example(example));
    example = TrainingExample();  // the atomized form replaces it
  }

  std::vector<TrainingExample> out;
  std::vector<bool> folded(lists.size(), false);
  for (std::size_t first = 0; first < lists.size(); ++first) {
    if (folded[first]) continue;
    folded[first] = true;
    std::size_t holder = first;
    std::vector<float> running = std::move(lists[holder].weights);
    for (std::size_t j = first + 1; j < lists.size(); ++j) {
      if (folded[j]) continue;
      AtomList& candidate = lists[j];
      const std::size_t common = std::min(lists[holder].size(), candidate.size());
      if (!prefix_equal(lists[holder], candidate, common)) continue;
      folded[j] = true;
      if (candidate.size() <= lists[holder].size()) {
        for (std::size_t k = 0; k < candidate.size(); ++k) running[k] += candidate.weights[k];
        candidate = AtomList();
      } else {
        std::vector<float> sums = std::move(candidate.weights);
        for (std::size_t k = 0; k < running.size(); ++k) sums[k] += running[k];
        running = std::move(sums);
        lists[holder] = AtomList();
        holder = j;
      }
    }
    out.push_back(expand(lists[holder], running));
    lists[holder] = AtomList();
  }
  return out;
}

std::uint64_t truncate_spans(std::vector<Span>& spans, std::uint64_t budget) {
  std::uint64_t total = 0;
  std::size_t kept = 0;
  // total < budget holds while spans are kept, so budget - total does not wrap.
  while (kept < spans.size() && spans[kept].token_count() < budget - total) {  // total + n < budget
    total += spans[kept].token_count();
    ++kept;
  }
  if (kept == spans.size()) return total;
  if (budget > total && spans[kept].truncate_tokens(budget - total)) {
    total += spans[kept].token_count();
    ++kept;
  }
  spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(kept), spans.end());
  return total;
}

}  // namespace ossel::sft_merge
