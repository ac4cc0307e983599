// Training-example merge (folding, grouping order, weight sums, atomic comparison, media spans,
// broken input) and truncation of span lists to a token budget.
#include "ossel/chat/sft_merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ossel/base/panic.h"

namespace ossel {
namespace {

using sft_merge::merge_examples;
using sft_merge::truncate_spans;

Span image(std::string location, std::uint32_t tokens) {
  ImageAssetPointerTokenSpan span;
  span.location = std::move(location);
  span.num_tokens = tokens;
  return span;
}

TrainingExample example(std::vector<Span> spans, std::vector<float> weights) {
  TrainingExample out;
  for (Span& span : spans) out.input_token_spans.push_back(TokenSpan{std::move(span)});
  out.per_token_loss_weight_unshifted = std::move(weights);
  return out;
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_examples(c.input), c.expected);
  }
}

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
  EXPECT_EQ(merge_examples({zero, zero}),
            std::vector<TrainingExample>{example({image("z.png", 0), Span::text({4})}, {2})});
}

TEST(MergeExamples, BrokenInputStopsTheCall) {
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
  EXPECT_EQ(panic_text({example({image("x.png", 2)}, {1, 0.5f})}),
            "non-atomic token spans must have a uniform weight across all tokens");
  // A uniform NaN weight is uniform.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto merged = merge_examples({example({image("x.png", 2)}, {nan, nan})});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_TRUE(std::isnan(merged[0].per_token_loss_weight_unshifted[1]));
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Span> spans = c.spans;
    EXPECT_EQ(truncate_spans(spans, c.budget), c.kept);
    EXPECT_EQ(spans, c.expected);
  }
}

TEST(TruncateSpans, LeavesOtherHoldersOfTheListAlone) {
  const Span shared = Span::text({1, 2, 3, 4});
  std::vector<Span> spans = {shared};
  EXPECT_EQ(truncate_spans(spans, 2), 2u);
  EXPECT_EQ(spans[0], Span::text({1, 2}));
  EXPECT_EQ(shared, Span::text({1, 2, 3, 4}));
}

}  // namespace
}  // namespace ossel
