// Folding of training examples that continue one another into one sequence, and the cut that
// holds a span list to a token budget. Both SFT assemblies end here.
#pragma once

#include <cstdint>
#include <vector>

#include "ossel/chat/span.h"

namespace ossel::sft_merge {

// Folds every example into a later one whose atomic spans it begins (or that it equals), so
// that one sequence carries the weights of every action it contains:
//  - each example is compared in its atomized form (one span per text or padding token, image
//    and dmel spans whole), so two examples that split their text differently still match;
//  - the first example not yet folded holds a group; each later example is compared with the
//    holder on their common length: an equal one that is not longer adds its weights to the
//    group's (position by position, 32-bit float additions in scan order) and is folded; an
//    equal one that is longer takes the group's weights added to its own and becomes the
//    holder. Examples passed over before the holder changed are not compared again;
//  - groups come out in the order of their first example, their spans joined again with
//    coalesce_spans (empty text and padding spans vanish).
// The input must be consistent: per example, the token count equals the weight count
// (else panics with "token count must equal weight count before merge"), and every token of an
// image or dmel span carries the same weight (else panics with "non-atomic token spans must
// have a uniform weight across all tokens"; NaN weights count as equal to each other). Every
// assembly produces only such examples.
//
// Cost: no per-token spans are built; comparing a candidate walks its common length with the
// holder (runs of text ids compared at once), so a chain of n examples of up to L tokens each
// costs O(n L) comparisons and weight additions.
std::vector<TrainingExample> merge_examples(std::vector<TrainingExample> examples);

// Holds `spans` to `budget` tokens, keeping the beginning, and returns the tokens kept. Spans
// stay whole while the running total stays below the budget; the span that would reach or
// pass it is cut to the remaining room if it is a text span (copy-on-write of its ids) and
// removed otherwise (an image, dmel or padding span ending exactly at the budget is dropped),
// and every span after it is removed. Budget 0 removes everything. Never fails.
std::uint64_t truncate_spans(std::vector<Span>& spans, std::uint64_t budget);

}  // namespace ossel::sft_merge
