// Checks shared by the renderer fuzz targets on the training examples a render gives.
#pragma once

#include <cstdint>
#include <vector>

#include "ossel/chat/span.h"
#include "parse_outcome_checks.h"

namespace ossel::fuzz {

// Every example has one weight per token, and image and audio tokens weigh 0.0.
inline void check_example_weights(const char* target, const std::vector<TrainingExample>& examples) {
  for (const TrainingExample& example : examples) {
    const std::vector<float>& weights = example.per_token_loss_weight_unshifted;
    std::uint64_t position = 0;
    for (const TokenSpan& token_span : example.input_token_spans) {
      const Span& span = token_span.span;
      const std::uint64_t n = span.token_count();
      check(position + n <= weights.size(), target, "weights and tokens differ in number");
      if (span.is<ImageAssetPointerTokenSpan>() || span.is<DmelTokenSpan>()) {
        for (std::uint64_t k = 0; k < n; ++k) {
          check(weights[position + k] == 0.0f, target, "a media token with a loss weight");
        }
      }
      position += n;
    }
    check(position == weights.size(), target, "weights and tokens differ in number");
  }
}

}  // namespace ossel::fuzz
