// Span operations: token counts, merging, coalescing, atomizing (list and compact forms) and
// truncation, including the sharing of token lists and tensors between spans.
#include "ossel/chat/span.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "support/in_memory_tensor.h"

namespace ossel {
namespace {

Span image(std::uint32_t tokens, std::string location = "img.png") {
  return ImageAssetPointerTokenSpan{
      .location = std::move(location), .width = 64, .height = 64, .num_tokens = tokens};
}

// Builds a dmel span whose tensor has `frames` rows of `bins` values counting up from `first`, so
// contents are predictable; for example dmel(2, 3, 7, 0.0) holds 0..5. The token count is the
// frame count.
Span dmel(std::uint64_t frames, std::uint64_t bins, Rank target, double first = 0.0) {
  return DmelTokenSpan{InMemoryTensor::iota(frames, bins, first), target};
}

// Copies out the token ids of a text span. std::get throws std::bad_variant_access for any other
// kind, so callers pass text spans only.
std::vector<Rank> ids_of(const Span& span) {
  const auto& tokens = std::get<EncodedTextTokenSpan>(span).tokens;
  return std::vector<Rank>(tokens.begin(), tokens.end());
}

// Each kind counts its own way: text counts its ids, an image reports its num_tokens, dmel counts
// frames (7 frames of 80 bins gives 7), and padding its count. The total here is 1 + 2 + 3 = 6.
TEST(SpanTest, TokenCounts) {
  EXPECT_EQ(Span::text({1, 2, 3}).token_count(), 3u);
  EXPECT_EQ(image(64).token_count(), 64u);
  EXPECT_EQ(dmel(7, 80, 5).token_count(), 7u);
  EXPECT_EQ(Span::padding(4).token_count(), 4u);
  const std::vector<Span> spans = {Span::text({1}), image(2), Span::padding(3)};
  EXPECT_EQ(total_token_count(spans), 6u);
}

TEST(SpanTest, TryMergeByKind) {
  struct Case {
    const char* label;
    Span first;
    Span next;
    bool merged;
    std::uint64_t tokens_after;  // of the first span
  };
  // Merges happen only between compatible spans of one kind. Padding adds counts unless the sum
  // would pass the uint32 maximum: max + 1 is refused and stays at max, while (max - 1) + 1 lands
  // exactly on it. Images never merge. Dmel merges only with equal bins and target, adding frames
  // (2 + 3 = 5). Default-constructed dmel spans refuse.
  const Case cases[] = {
      {"text + text", Span::text({1, 2}), Span::text({3}), true, 3},
      {"text + empty text", Span::text({1}), Span::text({}), true, 1},
      {"padding 2 + 3", Span::padding(2), Span::padding(3), true, 5},
      {"padding overflow", Span::padding(std::numeric_limits<std::uint32_t>::max()),
       Span::padding(1), false, std::numeric_limits<std::uint32_t>::max()},
      {"padding up to the limit", Span::padding(std::numeric_limits<std::uint32_t>::max() - 1),
       Span::padding(1), true, std::numeric_limits<std::uint32_t>::max()},
      {"image + image", image(4), image(4), false, 4},
      {"text + padding", Span::text({1}), Span::padding(1), false, 1},
      {"padding + text", Span::padding(1), Span::text({1}), false, 1},
      {"dmel same bins and target", dmel(2, 80, 7), dmel(3, 80, 7), true, 5},
      {"dmel other target", dmel(2, 80, 7), dmel(3, 80, 8), false, 2},
      {"dmel other bins", dmel(2, 80, 7), dmel(3, 64, 7), false, 2},
      {"dmel scalar tensors", Span(DmelTokenSpan{}), Span(DmelTokenSpan{}), false, 0},
      {"dmel + text", dmel(2, 80, 7), Span::text({1}), false, 2},
  };
  for (const Case& c : cases) {
    // try_merge mutates, so each case works on copies of the const table entries.
    Span first = c.first;
    Span next = c.next;
    // Snapshot taken so a refused merge can be shown to hand `next` back untouched.
    const Span next_before = next;
    EXPECT_EQ(first.try_merge(next), c.merged) << c.label;
    EXPECT_EQ(first.token_count(), c.tokens_after) << c.label;
    if (!c.merged) {
      EXPECT_EQ(next, next_before) << c.label << ": handed back unchanged";
    }
  }
}

TEST(SpanTest, MergingTextCopiesASharedList) {
  Span a = Span::text({1, 2});
  // This copy shares a's token list, so the merge must append to a fresh list for other_holder to
  // keep {1, 2}.
  const Span other_holder = a;
  Span b = Span::text({3});
  ASSERT_TRUE(a.try_merge(b));
  EXPECT_EQ(ids_of(a), (std::vector<Rank>{1, 2, 3}));
  EXPECT_EQ(ids_of(other_holder), (std::vector<Rank>{1, 2}));
}

TEST(SpanTest, MergingDmelLeavesTensorsOfOtherSpansAlone) {
  Span a = dmel(2, 3, 7, 0.0);
  const Span other_holder = a;  // shares a's tensor
  Span b = dmel(1, 3, 7, 100.0);
  // a's tensor is shared, so the merge builds a new one holding a's six values then b's three: 3
  // frames for a, while other_holder still sees 2.
  ASSERT_TRUE(a.try_merge(b));
  EXPECT_EQ(a.token_count(), 3u);
  EXPECT_EQ(other_holder.token_count(), 2u);
  const auto& merged = std::get<DmelTokenSpan>(a);
  // The cast confirms the merged tensor is still an InMemoryTensor so its values can be read; a
  // null result stops the test at the ASSERT.
  const auto* values = dynamic_cast<InMemoryTensor*>(merged.dmel.get());
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->values(), (std::vector<double>{0, 1, 2, 3, 4, 5, 100, 101, 102}));

  // An exclusive tensor is extended in place.
  const ConcurrentTensor* before = merged.dmel.get();
  // After the first merge a is the only holder of its tensor, so this merge appends in place: the
  // pointer is unchanged and frames go from 3 to 4.
  Span c = dmel(1, 3, 7);
  ASSERT_TRUE(a.try_merge(c));
  EXPECT_EQ(std::get<DmelTokenSpan>(a).dmel.get(), before);
  EXPECT_EQ(a.token_count(), 4u);
}

TEST(SpanTest, MergingDmelSpansThatShareOneTensorDoublesTheFrames) {
  // The copy makes a and b hold one tensor; merging appends that tensor's frames to themselves, 2
  // + 2 = 4 for a, while b keeps its 2.
  Span a = dmel(2, 3, 7);
  Span b = a;
  ASSERT_TRUE(a.try_merge(b));  // must not lock the shared tensor twice
  EXPECT_EQ(a.token_count(), 4u);
  EXPECT_EQ(b.token_count(), 2u);
}

TEST(SpanTest, CoalesceMergesRunsAndKeepsOrder) {
  // Only adjacent runs merge. The two text spans become {1, 2, 3}, the image breaks the run so {5}
  // stays apart, paddings 2 and 3 become 5, and dmel spans with targets 1 and 2 stay separate: 8
  // spans become 6.
  std::vector<Span> spans = {Span::text({1}),  Span::text({2, 3}), image(4),      Span::text({5}),
                             Span::padding(2), Span::padding(3),   dmel(1, 8, 1), dmel(1, 8, 2)};
  const std::vector<Span> out = coalesce_spans(std::move(spans));
  const std::vector<Span> expected = {Span::text({1, 2, 3}), image(4),      Span::text({5}),
                                      Span::padding(5),      dmel(1, 8, 1), dmel(1, 8, 2)};
  ASSERT_EQ(out.size(), expected.size());
  // Kind index and token count are checked at every position; full equality only for the merged
  // text and padding below.
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].index(), expected[i].index()) << i;
    EXPECT_EQ(out[i].token_count(), expected[i].token_count()) << i;
  }
  EXPECT_EQ(out[0], expected[0]);
  EXPECT_EQ(out[3], expected[3]);
  // An empty input coalesces to an empty output.
  EXPECT_TRUE(coalesce_spans({}).empty());
}

TEST(SpanTest, AtomizeSplitsTextAndPaddingButNotMedia) {
  // Padding splits into single-token atoms, and padding(0) yields no atoms at all; images stay
  // whole.
  EXPECT_EQ(Span::padding(3).atomize(),
            (std::vector<Span>{Span::padding(1), Span::padding(1), Span::padding(1)}));
  EXPECT_TRUE(Span::padding(0).atomize().empty());
  EXPECT_EQ(image(64).atomize(), (std::vector<Span>{image(64)}));
  const std::vector<Span> text_atoms = Span::text({7, 8}).atomize();
  EXPECT_EQ(text_atoms, (std::vector<Span>{Span::text({7}), Span::text({8})}));
  // Each atom has its own list.
  EXPECT_FALSE(std::get<EncodedTextTokenSpan>(text_atoms[0])
                   .tokens.shares_with(std::get<EncodedTextTokenSpan>(text_atoms[1]).tokens));
  // A dmel span stays one atom, and the compared members are the tensor pointers, so the atom
  // holds the very same tensor.
  const Span audio = dmel(5, 2, 1);
  const std::vector<Span> audio_atoms = audio.atomize();
  ASSERT_EQ(audio_atoms.size(), 1u);
  EXPECT_EQ(std::get<DmelTokenSpan>(audio_atoms[0]).dmel, std::get<DmelTokenSpan>(audio).dmel);
}

TEST(SpanTest, TruncateTokensCutsOnlyThisHoldersList) {
  // other_holder shares a's list, so the cut must act on a's own copy. A limit past the length
  // still returns true with nothing removed. Padding refuses truncation, returning false and
  // keeping its 5 tokens.
  Span a = Span::text({1, 2, 3, 4});
  const Span other_holder = a;
  EXPECT_TRUE(a.truncate_tokens(2));
  EXPECT_EQ(ids_of(a), (std::vector<Rank>{1, 2}));
  EXPECT_EQ(ids_of(other_holder), (std::vector<Rank>{1, 2, 3, 4}));
  EXPECT_TRUE(a.truncate_tokens(10));  // text answers true even when nothing is cut
  EXPECT_EQ(a.token_count(), 2u);
  Span pad = Span::padding(5);
  EXPECT_FALSE(pad.truncate_tokens(1));
  EXPECT_EQ(pad.token_count(), 5u);
}

TEST(SpanTest, SpanEqualityRules) {
  const Span shared = Span::text({1, 2});
  EXPECT_EQ(shared, Span(shared));
  // Text compares by ids in order. Empty text and padding(0) differ because their kinds differ. An
  // image's virtual_height takes part in equality. Dmel compares separate tensors by content, with
  // target and shape both counting: 2x3 and 3x2 differ though both hold six values.
  EXPECT_EQ(Span::text({1, 2}), Span::text({1, 2}));
  EXPECT_NE(Span::text({1, 2}), Span::text({2, 1}));
  EXPECT_NE(Span::text({}), Span::padding(0));
  Span virtual_size = image(4);
  std::get<ImageAssetPointerTokenSpan>(virtual_size).virtual_height = 16;
  EXPECT_NE(virtual_size, image(4));
  EXPECT_EQ(dmel(2, 3, 1), dmel(2, 3, 1));  // separate, equal tensors
  EXPECT_NE(dmel(2, 3, 1), dmel(2, 3, 2));
  EXPECT_NE(dmel(2, 3, 1), dmel(3, 2, 1));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each call makes a new 1x1 tensor holding NaN. The same tensor object compares equal to itself,
  // while two tensors differ elementwise because NaN never equals NaN.
  const auto nan_tensor = [&] {
    return std::make_shared<InMemoryTensor>(InMemoryTensor::DType::kFloat32,
                                            std::vector<std::uint64_t>{1, 1},
                                            std::vector<double>{nan});
  };
  const Span with_nan = DmelTokenSpan{nan_tensor(), 1};
  EXPECT_EQ(with_nan, Span(with_nan));                        // one shared tensor
  EXPECT_NE(with_nan, Span(DmelTokenSpan{nan_tensor(), 1}));  // NaN elements differ
}

// The compact atomized form agrees with the list form atom by atom, and splitting and
// coalescing from it gives what coalescing the list form gives.
TEST(AtomizedSpansTest, AgreesWithTheListForm) {
  // A fixed seed makes all 200 rounds repeat exactly.
  std::mt19937 rng(1234);
  // Pushing this one span many times gives rounds whose spans share one tensor.
  const Span shared_dmel = dmel(2, 4, 9);
  for (int round = 0; round < 200; ++round) {
    std::vector<Span> spans;
    // Up to 7 spans per round. Text takes 0..3 ids valued 0..4, and padding 0..2 tokens, where 0
    // yields no atoms. Images take 0..2 tokens at one of two locations. Single-frame dmel uses
    // target 8 or 9, and 9 matches shared_dmel so runs can merge.
    const int count = static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) {
      switch (rng() % 5) {
        case 0: {
          std::vector<Rank> ids(rng() % 4);
          for (Rank& id : ids) id = rng() % 5;
          spans.push_back(Span::text(std::move(ids)));
          break;
        }
        case 1:
          spans.push_back(Span::padding(rng() % 3));
          break;
        case 2:
          spans.push_back(image(rng() % 3, rng() % 2 ? "a.png" : "b.png"));
          break;
        case 3:
          spans.push_back(shared_dmel);
          break;
        default:
          spans.push_back(dmel(1, 4, rng() % 2 ? 9 : 8));
      }
    }
    // The list form is the reference. The compact form must match its size, each span_at(i), and
    // atom_equals for every pair of atoms.
    const std::vector<Span> atoms = atomize_spans(spans);
    const AtomizedSpans compact(spans);
    ASSERT_EQ(compact.size(), atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      ASSERT_EQ(compact.span_at(i), atoms[i]) << "round " << round << " atom " << i;
      for (std::size_t j = 0; j < atoms.size(); ++j) {
        ASSERT_EQ(compact.atom_equals(i, compact, j), atoms[i] == atoms[j]);
      }
    }
    // split ranges over 0..size inclusive. push_to feeds atoms [split, size) into the coalescer,
    // and its result must match coalesce_spans on the same tail.
    const std::size_t split = atoms.empty() ? 0 : rng() % (atoms.size() + 1);
    SpanCoalescer coalescer;
    compact.push_to(coalescer, split, compact.size());
    const std::vector<Span> tail(atoms.begin() + static_cast<std::ptrdiff_t>(split), atoms.end());
    const std::vector<Span> fast = coalescer.finish();
    const std::vector<Span> reference = coalesce_spans(tail);
    ASSERT_EQ(fast.size(), reference.size()) << "round " << round;
    for (std::size_t i = 0; i < fast.size(); ++i) {
      EXPECT_EQ(fast[i].index(), reference[i].index());
      EXPECT_EQ(fast[i].token_count(), reference[i].token_count());
      // Dmel results are checked by kind and token count only; other kinds must be fully equal.
      if (!fast[i].is<DmelTokenSpan>()) {
        EXPECT_EQ(fast[i], reference[i]);
      }
    }
  }
}

TEST(AtomizedSpansTest, StartsWith) {
  // Matching is per atom, so text {1, 2} equals the split texts {1} and {2}. The empty sequence
  // prefixes anything. A longer sequence cannot prefix a shorter one, and an image at another
  // location breaks the match.
  const std::vector<Span> envelope = {Span::text({1, 2}), image(4)};
  const std::vector<Span> longer = {Span::text({1}), Span::text({2}), image(4), Span::text({3})};
  const std::vector<Span> other_image = {Span::text({1, 2}), image(4, "other.png")};
  EXPECT_TRUE(AtomizedSpans(longer).starts_with(AtomizedSpans(envelope)));
  EXPECT_TRUE(AtomizedSpans(longer).starts_with(AtomizedSpans()));
  EXPECT_FALSE(AtomizedSpans(envelope).starts_with(AtomizedSpans(longer)));
  EXPECT_FALSE(AtomizedSpans(longer).starts_with(AtomizedSpans(other_image)));
  // Padding and text atoms never match each other.
  EXPECT_FALSE(AtomizedSpans(std::vector<Span>{Span::padding(1)})
                   .starts_with(AtomizedSpans(std::vector<Span>{Span::text({1})})));
}

}  // namespace
}  // namespace ossel
