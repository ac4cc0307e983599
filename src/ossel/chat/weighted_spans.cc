// Weighted span writing (see the header).
#include "ossel/chat/weighted_spans.h"

#include <iterator>
#include <utility>

namespace ossel {

float span_token_weight(const Span& span, float weight) {
  return span.is<ImageAssetPointerTokenSpan>() ? 0.0f : weight;
}

void append_weighted_spans(std::vector<Span> spans, float weight, WeightedSpans& out) {
  for (Span& span : spans) {
    // Inserts token_count copies of the weight so the weights stay aligned with the tokens. For
    // example, a 3-token text span written at 0.5 adds {0.5, 0.5, 0.5}, and a 4-token image span
    // adds four zeros.
    out.weights.insert(out.weights.end(), static_cast<std::size_t>(span.token_count()),
                       span_token_weight(span, weight));
    out.spans.push_back(std::move(span));
  }
}

TrainingExample to_training_example(WeightedSpans weighted) {
  TrainingExample example;
  example.input_token_spans.reserve(weighted.spans.size());
  for (Span& span : weighted.spans) {
    example.input_token_spans.push_back(TokenSpan{std::move(span)});
  }
  example.per_token_loss_weight_unshifted = std::move(weighted.weights);
  return example;
}

void WeightedSpanWriter::write(std::span<const RenderPiece> items, float weight) {
  // Once an error is stored, later writes return without encoding, so the first error is the one
  // reported.
  if (error_.has_value()) return;
  RenderResult<std::vector<Span>> spans = encoder_.encode(items);
  if (!spans) {
    error_ = std::move(spans.error());
    return;
  }
  // Without training only the spans are kept, so written_.weights stays empty and finish() returns
  // no weights.
  if (training_) {
    append_weighted_spans(std::move(*spans), weight, written_);
  } else {
    std::move(spans->begin(), spans->end(), std::back_inserter(written_.spans));
  }
}

RenderResult<WeightedSpans> WeightedSpanWriter::finish() {
  if (error_.has_value()) return std::unexpected(std::move(*error_));
  // Coalescing merges spans but keeps their total token count, so the untouched weights still line
  // up one per token.
  return WeightedSpans{coalesce_spans(std::move(written_.spans)), std::move(written_.weights)};
}

}  // namespace ossel
