// Weighted span writing: render items encoded into token spans together with one loss weight
// per token, the form a format's own training assembly builds a conversation in, and that form
// handed out as a TrainingExample.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "ossel/chat/render_error.h"
#include "ossel/chat/render_piece.h"
#include "ossel/chat/span.h"
#include "ossel/chat/span_encoding.h"
#include "ossel/media/audio_tokenizer.h"
#include "ossel/media/image_tokenizer.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// The loss weight of each token of `span` in a piece trained at `weight`: 0.0 for an image
// span (its placeholder tokens are never predicted), `weight` for every other kind.
// default_loss_weights is this rule at weight 1.0, so both assemblies weight media alike.
float span_token_weight(const Span& span, float weight);

// Spans with one loss weight per token: weights.size() is the total token count of spans.
struct WeightedSpans {
  std::vector<Span> spans;
  std::vector<float> weights;

  friend bool operator==(const WeightedSpans&, const WeightedSpans&) = default;
};

// Appends `spans` to out.spans and, for each, span_token_weight(span, weight) once per token
// to out.weights.
void append_weighted_spans(std::vector<Span> spans, float weight, WeightedSpans& out);

// The training example of `weighted`: its spans as input_token_spans, in order, and its
// weights as per_token_loss_weight_unshifted.
TrainingExample to_training_example(WeightedSpans weighted);

// Encodes item lists, one write at a time, through one SpanEncoder and collects the spans and,
// when `training`, one weight per token (span_token_weight of the write's weight). Without
// training no weights are kept. Each write is encoded on its own, so no token spans two writes:
// a format writes each differently weighted piece apart.
//
// The first encoding error is kept and every later write does nothing, so a format writes a
// whole turn without a check after each piece; finish() reports the error. The tokenizers are
// borrowed and must outlive the writer. Not thread-safe (the encoder's buffer); one per render.
class WeightedSpanWriter {
 public:
  WeightedSpanWriter(const ChatTokenizer& tokenizer, const ImageTokenizer* images,
                     const AudioTokenizer* audio, bool training)
      : encoder_(tokenizer, images, audio), training_(training) {}

  // Encodes `items` and appends their spans, each token weighted `weight` when training.
  void write(std::span<const RenderPiece> items, float weight);
  void write(const RenderPiece& item, float weight) { write(std::span(&item, 1), weight); }

  // True when nothing was written yet (or every write made no span).
  bool empty() const { return written_.spans.empty(); }
  bool training() const { return training_; }

  // The spans coalesced (coalesce_spans; the weights stay aligned, since coalescing keeps the
  // token count) and the weights, or the first error. Call once; the writer is then spent.
  RenderResult<WeightedSpans> finish();

 private:
  SpanEncoder encoder_;
  bool training_;
  WeightedSpans written_;
  std::optional<RenderError> error_;
};

}  // namespace ossel
