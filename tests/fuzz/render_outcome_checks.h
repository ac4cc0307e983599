// Checks shared by the fuzz targets of renderers: every training example carries one loss
// weight per token, and image tokens weigh nothing. A failed check aborts with the target's
// name.
#pragma once

#include <cstdint>
#include <vector>

#include "ossel/chat/span.h"
#include "parse_outcome_checks.h"

namespace ossel::fuzz {

inline void check_training_examples(const char* target,
                                    const std::vector<TrainingExample>& examples) {
  for (const TrainingExample& example : examples) {
    std::vector<Span> spans;
    for (const TokenSpan& token_span : example.input_token_spans) spans.push_back(token_span.span);
    const auto& weights = example.per_token_loss_weight_unshifted;
    check(weights.size() == total_token_count(spans), target,
          "weights and tokens differ in number");
    std::uint64_t position = 0;
    for (const Span& span : spans) {
      const std::uint64_t n = span.token_count();
      if (span.is<ImageAssetPointerTokenSpan>()) {
        for (std::uint64_t k = 0; k < n; ++k) {
          check(weights[position + k] == 0.0f, target, "an image token with a loss weight");
        }
      }
      position += n;
    }
  }
}

}  // namespace ossel::fuzz
