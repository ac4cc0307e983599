// Training-example merge (folding, grouping order, weight sums, atomic comparison, media spans,
// broken input) and truncation of span lists to a token budget.
#include "ossel/chat/sft_merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ossel/base/panic.h"

namespace ossel {
namespace {

using sft_merge::merge_examples;
using sft_merge::truncate_spans;

// An image span with the given location and token count; the tests compare image spans whole.
Span image(std::string location, std::uint32_t tokens) {
  ImageAssetPointerTokenSpan span;
  span.location = std::move(location);
  span.num_tokens = tokens;
  return span;
}

// Wraps each span in a TokenSpan and stores one unshifted weight per token. The caller keeps the
// counts equal, because merge panics on a mismatch.
TrainingExample example(std::vector<Span> spans, std::vector<float> weights) {
  TrainingExample out;
  for (Span& span : spans) out.input_token_spans.push_back(TokenSpan{std::move(span)});
  out.per_token_loss_weight_unshifted = std::move(weights);
  return out;
}

// b begins with a's tokens 1, 2, 3, so a folds into b and their weights add position by position:
// {0, 0, 0, 0, 1, 1} plus {0, 0, 1} gives {0, 0, 1, 0, 1, 1}, whichever of the two comes first.
TEST(MergeExamples, FoldsExamplesThatContinueOneAnother) {
  // P = [1, 2], X = [3], Q = [4], Y = [5, 6].
  const TrainingExample a = example({Span::text({1, 2}), Span::text({3})}, {0, 0, 1});
  const TrainingExample a_joined = example({Span::text({1, 2, 3})}, {0, 0, 1});
  const TrainingExample b =
      example({Span::text({1, 2, 3}), Span::text({4, 5, 6})}, {0, 0, 0, 0, 1, 1});
  const TrainingExample c = example({Span::text({1, 2, 7})}, {0, 0, 1});
  const TrainingExample empty = example({}, {});

  struct Case {
    const char* name;
    std::vector<TrainingExample> input;
    std::vector<TrainingExample> expected;
  };
  // Token comparison ignores span boundaries, and empty spans are dropped. Groups come out in the
  // order of their first member, so a, c, b gives a's group (grown by b) before c. An empty
  // example is a prefix of every example, so it joins the first group.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"one example, joined and without empty spans",
       {example({Span::text({1}), Span::text({}), Span::padding(0), Span::text({2, 3})},
                {0.5f, 1, 2})},
       {example({Span::text({1, 2, 3})}, {0.5f, 1, 2})}},
      {"a prefix of b", {a, b}, {example({Span::text({1, 2, 3, 4, 5, 6})}, {0, 0, 1, 0, 1, 1})}},
      {"b before its prefix a",
       {b, a},
       {example({Span::text({1, 2, 3, 4, 5, 6})}, {0, 0, 1, 0, 1, 1})}},
      {"identical examples double", {a, a}, {example({Span::text({1, 2, 3})}, {0, 0, 2})}},
      {"a, c, b groups a with b first",
       {a, c, b},
       {example({Span::text({1, 2, 3, 4, 5, 6})}, {0, 0, 1, 0, 1, 1}),
        example({Span::text({1, 2, 7})}, {0, 0, 1})}},
      {"same prompt, different actions stay apart", {a, c}, {a_joined, c}},
      {"text split differently still matches",
       {example({Span::text({1, 2}), Span::text({3, 4})}, {0, 0, 1, 1}),
        example({Span::text({1, 2, 3, 4})}, {0.5f, 0, 0, 1})},
       {example({Span::text({1, 2, 3, 4})}, {0.5f, 0, 1, 2})}},
      {"an empty example joins the first group", {empty, c, a}, {c, a_joined}},
      {"an empty example alone", {empty}, {empty}},
      {"padding compares per token",
       {example({Span::padding(2)}, {1, 1}),
        example({Span::padding(1), Span::padding(2)}, {0, 0, 3})},
       {example({Span::padding(3)}, {1, 1, 3})}},
  };
  // merge_examples returns the merged list and leaves the input as it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_examples(c.input), c.expected);
  }
}

// Images match only when location and token count are equal. first is a prefix of longer, so the
// weights add to {0, 0.5, 0.5, 0.5, 1, 1}, and other_image stays alone because its location
// differs.
TEST(MergeExamples, MediaSpansCompareWholeAndKeepTheirTokens) {
  const TrainingExample first =
      example({Span::text({1}), image("x.png", 3), Span::text({2})}, {0, 0, 0, 0, 1});
  const TrainingExample longer = example({Span::text({1}), image("x.png", 3), Span::text({2, 9})},
                                         {0, 0.5f, 0.5f, 0.5f, 0, 1});
  const TrainingExample other_image =
      example({Span::text({1}), image("y.png", 3), Span::text({2, 9})}, {0, 0, 0, 0, 0, 1});

  const auto merged = merge_examples({first, longer, other_image});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], example({Span::text({1}), image("x.png", 3), Span::text({2, 9})},
                               {0, 0.5f, 0.5f, 0.5f, 1, 1}));
  EXPECT_EQ(merged[1], other_image);

  // An image of no tokens stays, weighs nothing and still takes part in the comparison.
  const TrainingExample zero = example({image("z.png", 0), Span::text({4})}, {1});
  // The zero-token image has no weight entries, so only the text weight adds up: 1 + 1 = 2.
  EXPECT_EQ(merge_examples({zero, zero}),
            std::vector<TrainingExample>{example({image("z.png", 0), Span::text({4})}, {2})});
}

TEST(MergeExamples, BrokenInputStopsTheCall) {
  // Runs the merge and returns the Panic text, or "no panic" if the call finishes.
  const auto panic_text = [](std::vector<TrainingExample> input) {
    try {
      merge_examples(std::move(input));
    } catch (const Panic& panic) {
      return std::string(panic.what());
    }
    return std::string("no panic");
  };
  const TrainingExample good = example({Span::text({1})}, {1});
  // The counts of every example are checked before anything is merged.
  EXPECT_EQ(panic_text({good, example({Span::text({1, 2})}, {1})}),
            "token count must equal weight count before merge (token count 2, weight count 1)");
  // A two-token image weighted 1 and 0.5 is rejected because its tokens must share one weight.
  EXPECT_EQ(panic_text({example({image("x.png", 2)}, {1, 0.5f})}),
            "non-atomic token spans must have a uniform weight across all tokens");
  // A uniform NaN weight is uniform.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two NaN weights pass the uniformity check, so NaN counts as equal to NaN there, and the NaN is
  // carried into the output.
  const auto merged = merge_examples({example({image("x.png", 2)}, {nan, nan})});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_TRUE(std::isnan(merged[0].per_token_loss_weight_unshifted[1]));
}

// The merge as first described: every example atomized into single-token spans (image and dmel
// spans whole) with one weight per atom, compared atom by atom, expanded and joined again.
std::vector<TrainingExample> reference_merge(const std::vector<TrainingExample>& examples) {
  // One example split into atoms, with one weight for each atom.
  struct Atomized {
    std::vector<Span> atoms;
    std::vector<float> weights;
  };
  std::vector<Atomized> items;
  // Each atom takes the weight at its first token's offset; a zero-token atom gets 0 and does not
  // move the offset, while an image atom moves it by its full token count.
  for (const TrainingExample& e : examples) {
    Atomized item;
    std::size_t offset = 0;
    for (const TokenSpan& token_span : e.input_token_spans) {
      for (Span& atom : token_span.span.atomize()) {
        item.weights.push_back(atom.token_count() > 0 ? e.per_token_loss_weight_unshifted[offset]
                                                      : 0.0f);
        offset += atom.token_count();
        item.atoms.push_back(std::move(atom));
      }
    }
    items.push_back(std::move(item));
  }
  std::vector<TrainingExample> out;
  std::vector<bool> folded(items.size(), false);
  // Each example that has not yet been folded starts a group. Every later example that agrees with
  // the current holder over their common length joins it, and the holder is always the longest
  // member so far.
  for (std::size_t first = 0; first < items.size(); ++first) {
    if (folded[first]) continue;
    folded[first] = true;
    std::size_t holder = first;
    std::vector<float> running = items[holder].weights;
    for (std::size_t j = first + 1; j < items.size(); ++j) {
      if (folded[j]) continue;
      // Comparing only the shorter length accepts a prefix in either direction.
      const std::size_t m = std::min(items[holder].atoms.size(), items[j].atoms.size());
      if (!std::equal(items[j].atoms.begin(), items[j].atoms.begin() + m,
                      items[holder].atoms.begin())) {
        continue;
      }
      folded[j] = true;
      // A shorter or equal member adds its weights to the leading entries. A longer one becomes
      // the holder, and the sums so far are added onto its first entries: for a then b, {0, 0, 1}
      // onto {0, 0, 0, 0, 1, 1} gives {0, 0, 1, 0, 1, 1}.
      if (items[j].atoms.size() <= items[holder].atoms.size()) {
        for (std::size_t k = 0; k < items[j].weights.size(); ++k) running[k] += items[j].weights[k];
      } else {
        std::vector<float> sums = items[j].weights;
        for (std::size_t k = 0; k < running.size(); ++k) sums[k] += running[k];
        running = std::move(sums);
        holder = j;
      }
    }
    // Each atom's weight is repeated token_count times, so a 3-token image gets three equal
    // weights and a zero-token image gets none; coalesce_spans then joins the atoms back into
    // spans.
    TrainingExample e;
    for (std::size_t k = 0; k < items[holder].atoms.size(); ++k) {
      e.per_token_loss_weight_unshifted.insert(e.per_token_loss_weight_unshifted.end(),
                                               items[holder].atoms[k].token_count(), running[k]);
    }
    for (Span& span : coalesce_spans(items[holder].atoms)) {
      e.input_token_spans.push_back(TokenSpan{std::move(span)});
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Random examples that often begin one another: prefixes of one random atom sequence, some
// with a changed tail, split into spans at random places.
TEST(MergeExamples, AgreesWithTheReferenceOnRandomExamples) {
  // The fixed seed makes every run produce the same 400 rounds.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // The atoms: a text id (kind 0), a padding token (1) or an image of 0 to 2 tokens (2).
    struct Atom {
      int kind;
      std::uint32_t value;
    };
    // The base holds 0 to 11 atoms. Each atom is text with chance 3 in 5, otherwise padding or an
    // image with equal chance, and takes a value from 0 to 2.
    std::vector<Atom> base(rng() % 12);
    for (Atom& atom : base) {
      const int kind = rng() % 5 < 3 ? 0 : static_cast<int>(rng() % 2) + 1;
      atom = {kind, static_cast<std::uint32_t>(rng() % 3)};
    }
    // 0 to 4 examples, each a random-length prefix of the base; in one case of four the last
    // atom's value becomes 9.
    std::vector<TrainingExample> examples(rng() % 5);
    for (TrainingExample& e : examples) {
      std::vector<Atom> atoms(
          base.begin(), base.begin() + static_cast<std::ptrdiff_t>(rng() % (base.size() + 1)));
      if (!atoms.empty() && rng() % 4 == 0) atoms.back().value = 9;
      std::vector<Span> spans;
      for (std::size_t i = 0; i < atoms.size(); ++i) {
        const Atom& atom = atoms[i];
        // A new span starts at the first atom or with chance 1 in 3, and with chance 1 in 8 an
        // empty text or padding span is inserted.
        const bool split = spans.empty() || rng() % 3 == 0;
        if (rng() % 8 == 0) spans.push_back(rng() % 2 ? Span::text({}) : Span::padding(0));
        if (atom.kind == 0) {
          if (split || !spans.back().is<EncodedTextTokenSpan>()) spans.push_back(Span::text({}));
          spans.back().get_if<EncodedTextTokenSpan>()->tokens.make_mut().push_back(atom.value);
        } else if (atom.kind == 1) {
          if (split || !spans.back().is<PaddingTokenSpan>()) spans.push_back(Span::padding(0));
          ++spans.back().get_if<PaddingTokenSpan>()->num_tokens;
        } else {
          // Each image gets its own span named after its index, so images at the same position
          // match across examples.
          spans.push_back(image("i" + std::to_string(i), atom.value));
        }
        // The weight is 0, 0.5, 1 or 1.5. It is written once per token: once for text or padding,
        // value times for an image (none for a zero-token image).
        const float w = static_cast<float>(rng() % 4) * 0.5f;
        e.per_token_loss_weight_unshifted.insert(e.per_token_loss_weight_unshifted.end(),
                                                 atom.kind == 2 ? atom.value : 1, w);
      }
      for (Span& span : spans) e.input_token_spans.push_back(TokenSpan{std::move(span)});
    }
    ASSERT_EQ(merge_examples(examples), reference_merge(examples)) << "round " << round;
  }
}

// The cases show that text is cut to fit, while padding and images are kept whole or dropped along
// with everything after them. Images are dropped even when they end exactly at the budget (3 + 2
// with budget 5 keeps 3), while text that ends there is kept. The return value is the number of
// tokens kept.
TEST(TruncateSpans, CutsToTheBudget) {
  struct Case {
    const char* name;
    std::vector<Span> spans;
    std::uint64_t budget;
    std::vector<Span> expected;
    std::uint64_t kept;
  };
  const std::vector<Case> cases = {
      {"3 and 4 with budget 5",
       {Span::text({1, 2, 3}), Span::text({4, 5, 6, 7})},
       5,
       {Span::text({1, 2, 3}), Span::text({4, 5})},
       5},
      {"budget 0", {Span::text({1}), Span::padding(2)}, 0, {}, 0},
      {"image ending at the budget",
       {Span::text({1, 2, 3}), image("x.png", 2)},
       5,
       {Span::text({1, 2, 3})},
       3},
      {"image below the budget",
       {image("x.png", 2), Span::text({1, 2})},
       4,
       {image("x.png", 2), Span::text({1, 2})},
       4},
      {"text ending at the budget",
       {Span::text({1, 2, 3}), Span::text({4})},
       3,
       {Span::text({1, 2, 3})},
       3},
      {"padding refuses to be cut",
       {Span::text({1}), Span::padding(3), Span::text({2})},
       3,
       {Span::text({1})},
       1},
      {"everything fits",
       {Span::padding(2), Span::text({1, 2})},
       10,
       {Span::padding(2), Span::text({1, 2})},
       4},
      {"empty spans before the cut",
       {Span::text({}), Span::padding(0), Span::text({1, 2})},
       1,
       {Span::text({}), Span::padding(0), Span::text({1})},
       1},
  };
  // truncate_spans edits its list in place, so each case works on a copy of its spans.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Span> spans = c.spans;
    EXPECT_EQ(truncate_spans(spans, c.budget), c.kept);
    EXPECT_EQ(spans, c.expected);
  }
}

// The span in the list is cut to 2 tokens, while the separate `shared` value still holds all 4.
TEST(TruncateSpans, LeavesOtherHoldersOfTheListAlone) {
  const Span shared = Span::text({1, 2, 3, 4});
  std::vector<Span> spans = {shared};
  EXPECT_EQ(truncate_spans(spans, 2), 2u);
  EXPECT_EQ(spans[0], Span::text({1, 2}));
  EXPECT_EQ(shared, Span::text({1, 2, 3, 4}));
}

}  // namespace
}  // namespace ossel
