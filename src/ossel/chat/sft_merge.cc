// Training-example merge and truncation.
//
// The merge compares examples as sequences of atomic spans (one per text or padding token, an
// image or dmel span whole) without building them: a cursor walks the spans of two examples
// side by side, comparing runs of text ids with one std::equal and whole spans with span
// equality, and stepping over padding counts. Weights stay per token: the tokens of an
// image or dmel span carry one uniform weight (checked up front), so adding per token gives
// the same sums as adding per atomic span, and expanding a group is just its spans joined.
// First version atomized every example into 8-byte words per token; on the 50-turn benchmark
// (bench/sft_assembly, 1.5 M tokens in the examples) that took 16 ms against 2 ms now.
#include "ossel/chat/sft_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ossel/base/panic.h"

namespace ossel::sft_merge {
namespace {

// One example: its spans without those that hold no atom (empty text and padding spans), the
// per-token weights and the number of atomic spans.
struct Working {
  std::vector<Span> spans;
  std::vector<float> weights;
  std::uint64_t atom_count = 0;
};

bool same_weight(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool is_split_per_token(const Span& span) {
  return span.is<EncodedTextTokenSpan>() || span.is<PaddingTokenSpan>();
}

Working working_form(TrainingExample& example) {
  Working out;
  out.weights = std::move(example.per_token_loss_weight_unshifted);
  out.spans.reserve(example.input_token_spans.size());
  std::size_t offset = 0;  // into the weights; the counts were checked before
  for (TokenSpan& token_span : example.input_token_spans) {
    Span& span = token_span.span;
    const std::uint64_t count = span.token_count();
    if (is_split_per_token(span)) {
      if (count == 0) continue;
      out.atom_count += count;
    } else {
      for (std::uint64_t k = 1; k < count; ++k) {
        if (!same_weight(out.weights[offset + k], out.weights[offset])) {
          panic("non-atomic token spans must have a uniform weight across all tokens");
        }
      }
      ++out.atom_count;
    }
    offset += static_cast<std::size_t>(count);
    out.spans.push_back(std::move(span));
  }
  example = TrainingExample();
  return out;
}

// A position inside a span list: span index and atoms consumed of that span.
struct Cursor {
  const std::vector<Span>& spans;
  std::size_t index = 0;
  std::uint64_t used = 0;

  // Atoms left in the current span: its tokens for text and padding, 1 for a whole span.
  std::uint64_t left() const {
    const Span& span = spans[index];
    return (is_split_per_token(span) ? span.token_count() : 1) - used;
  }
  void advance(std::uint64_t atoms) {
    used += atoms;
    if (used == (is_split_per_token(spans[index]) ? spans[index].token_count() : 1)) {
      ++index;
      used = 0;
    }
  }
};

// True when the first `atoms` atomic spans of `a` and `b` are equal; both have at least that
// many.
bool prefix_equal(const Working& a, const Working& b, std::uint64_t atoms) {
  Cursor x{a.spans};
  Cursor y{b.spans};
  while (atoms > 0) {
    const Span& s = x.spans[x.index];
    const Span& t = y.spans[y.index];
    if (s.index() != t.index()) return false;
    std::uint64_t step = 1;
    if (const auto* text = s.get_if<EncodedTextTokenSpan>()) {
      step = std::min({x.left(), y.left(), atoms});
      const Rank* p = text->tokens.begin() + x.used;
      const Rank* q = t.get_if<EncodedTextTokenSpan>()->tokens.begin() + y.used;
      if (!std::equal(p, p + step, q)) return false;
    } else if (s.is<PaddingTokenSpan>()) {
      step = std::min({x.left(), y.left(), atoms});
    } else if (!(s == t)) {
      return false;
    }
    x.advance(step);
    y.advance(step);
    atoms -= step;
  }
  return true;
}

TrainingExample expand(Working& group, std::vector<float>& weights) {
  if (weights.size() != total_token_count(group.spans)) {
    panic("merged group has unequal span and weight counts");
  }
  TrainingExample example;
  std::vector<Span> joined = coalesce_spans(std::move(group.spans));
  example.input_token_spans.reserve(joined.size());
  for (Span& span : joined) example.input_token_spans.push_back(TokenSpan{std::move(span)});
  example.per_token_loss_weight_unshifted = std::move(weights);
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

  std::vector<Working> items;
  items.reserve(examples.size());
  for (TrainingExample& example : examples) items.push_back(working_form(example));

  std::vector<TrainingExample> out;
  std::vector<bool> folded(items.size(), false);
  for (std::size_t first = 0; first < items.size(); ++first) {
    if (folded[first]) continue;
    folded[first] = true;
    std::size_t holder = first;
    std::vector<float> running = std::move(items[holder].weights);
    for (std::size_t j = first + 1; j < items.size(); ++j) {
      if (folded[j]) continue;
      Working& candidate = items[j];
      const std::uint64_t common = std::min(items[holder].atom_count, candidate.atom_count);
      if (!prefix_equal(items[holder], candidate, common)) continue;
      folded[j] = true;
      // Equal atoms up to `common` have equal token layouts, so the shorter example's tokens
      // are a prefix of the longer one's.
      if (candidate.atom_count <= items[holder].atom_count) {
        for (std::size_t k = 0; k < candidate.weights.size(); ++k) {
          running[k] += candidate.weights[k];
        }
        candidate = Working();
      } else {
        std::vector<float> sums = std::move(candidate.weights);
        for (std::size_t k = 0; k < running.size(); ++k) sums[k] += running[k];
        running = std::move(sums);
        items[holder] = Working();
        holder = j;
      }
    }
    out.push_back(expand(items[holder], running));
    items[holder] = Working();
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
