// Timing of chat renders for the format benchmarks: a render of a ChatRenderer against the bare
// work of its tokenizer on the same result (encode_ordinary of the decoded text of every
// sequence it made), so that the ratio is the price of rendering over tokenization.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "bench_timing.h"
#include "ossel/chat/chat_renderer.h"

namespace ossel::bench {

// The best of `repeat` encodes of every sequence's decoded text with `renderer`'s tokenizer,
// and the number of tokens of the sequences.
struct Baseline {
  double seconds = 0;
  std::size_t tokens = 0;
};
inline Baseline encode_baseline(const ChatRenderer& renderer,
                                const std::vector<std::vector<Span>>& sequences, int repeat) {
  const SharedTokenizer tokenizer = renderer.tokenizer();
  std::vector<std::string> texts;
  Baseline baseline;
  for (const std::vector<Span>& spans : sequences) {
    const std::vector<Rank> ids = ids_of(spans);
    texts.push_back(*tokenizer->decode(ids));
    baseline.tokens += ids.size();
  }
  baseline.seconds = encode_texts_seconds(*tokenizer, texts, repeat);
  return baseline;
}

inline void report_render(const char* label, double seconds, const Baseline& baseline) {
  report(label, seconds, baseline.seconds, baseline.tokens);
}

// Times render_for_completion and prints its line; false (after a line saying why) when the
// render fails.
inline bool time_completion(const ChatRenderer& renderer, const std::vector<Message>& messages,
                            int repeat) {
  auto prompt = renderer.render_for_completion(messages);
  if (!prompt) {
    std::printf("  render failed: %s\n", prompt.error().to_string().c_str());
    return false;
  }
  const double seconds = best_seconds(repeat, [&] {
    if (!renderer.render_for_completion(messages)) std::abort();
  });
  report_render("completion", seconds, encode_baseline(renderer, {*prompt}, repeat));
  return true;
}

// Times render_for_sft and prints its line and the number of examples; the baseline encodes
// the text of every example. A failed render aborts.
inline void time_sft(const char* label, const ChatRenderer& renderer,
                     const std::vector<Message>& messages, int repeat) {
  auto examples = renderer.render_for_sft(messages);
  if (!examples) {
    std::printf("  sft failed: %s\n", examples.error().to_string().c_str());
    std::abort();
  }
  std::vector<std::vector<Span>> sequences;
  for (const TrainingExample& example : *examples) sequences.push_back(spans_of(example));
  const double seconds = best_seconds(repeat, [&] {
    if (!renderer.render_for_sft(messages)) std::abort();
  });
  report_render(label, seconds, encode_baseline(renderer, sequences, repeat));
  std::printf("  %-12s %zu example(s)\n", "", examples->size());
}

}  // namespace ossel::bench
