// qwen_render: times the Qwen-family renderer on a long agentic conversation against the plain
// encoding of what it produces, per flavor, on the real tokenizers.
//
//   qwen_render [--corpus DIR] [--rounds N] [--repeat R]
//
// The conversation: a system message with two tool declarations, then N rounds (default 50,
// so 200 turns) of a user question, a model turn with thinking, a short text and a tool call,
// a tool result, and a model answer with thinking. Texts are consecutive pieces of the corpus
// files (English, Python, German, Chinese, C in turn), cut at character boundaries. Lines
// printed, best of R runs each, with the ratio to the encode of the same result:
//   completion        render_for_completion of the whole conversation
//   sft strip off     render_for_sft with strip_thinking_from_history off (one example, but
//                     one per model turn for Qwen 3.8 and Nemotron 3 in thinking mode)
//   sft strip on      render_for_sft with strip on (one example per model turn)
// The baseline of each is encode_ordinary of the decoded text of its result (for the split
// forms, of every example), so the ratio is the price of rendering over bare tokenization.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "bench_timing.h"
#include "ossel/base/utf8.h"
#include "ossel/formats/qwen/qwen_renderer.h"

namespace {

using namespace ossel;
using namespace ossel::qwen;
using bench::best_seconds;
using bench::ids_of;
using bench::report;
using bench::spans_of;
using bench::TextSource;

// Times render_for_sft; the baseline encodes the text of every example it makes.
template <class EncodeTexts, class Decoded>
void bench_sft(const char* label, const QwenRenderer& renderer,
               const std::vector<Message>& messages, int repeat, EncodeTexts& encode_texts,
               Decoded& decoded) {
  auto examples = renderer.render_for_sft(messages);
  if (!examples) std::abort();
  std::vector<std::string> texts;
  std::size_t tokens = 0;
  for (const TrainingExample& example : *examples) {
    const std::vector<Span> spans = spans_of(example);
    texts.push_back(decoded(spans));
    tokens += ids_of(spans).size();
  }
  const double t = best_seconds(repeat, [&] {
    if (!renderer.render_for_sft(messages)) std::abort();
  });
  report(label, t, encode_texts(texts), tokens);
  std::printf("  %-12s %zu example(s)\n", "", examples->size());
}

// Times the three renders of one flavor; `single` and `split` differ only in strip.
void bench_flavor(const char* name, const QwenOptions& single_options,
                  const QwenOptions& split_options, const std::vector<Message>& messages,
                  int repeat) {
  auto single = make_model_renderer(single_options, false);
  auto split = make_model_renderer(split_options, false);
  if (!single || !split) {
    std::printf("%s: tokenizer unavailable\n", name);
    return;
  }
  const ChatTokenizer& tokenizer = *single->tokenizer();
  auto encode_texts = [&](const std::vector<std::string>& texts) {
    return bench::encode_texts_seconds(tokenizer, texts, repeat);
  };
  auto decoded = [&](std::span<const Span> spans) { return *tokenizer.decode(ids_of(spans)); };

  std::printf("%s\n", name);
  auto prompt = single->render_for_completion(messages);
  if (!prompt) {
    std::printf("  render failed: %s\n", prompt.error().to_string().c_str());
    return;
  }
  double t = best_seconds(repeat, [&] {
    if (!single->render_for_completion(messages)) std::abort();
  });
  report("completion", t, encode_texts({decoded(*prompt)}), ids_of(*prompt).size());

  bench_sft("sft strip off", *single, messages, repeat, encode_texts, decoded);
  bench_sft("sft strip on", *split, messages, repeat, encode_texts, decoded);
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = "../shared/corpus";
  int rounds = 50;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--corpus") corpus = argv[i + 1];
    if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (arg == "--repeat") repeat = std::stoi(argv[i + 1]);
  }
  TextSource source(corpus);
  if (source.empty()) {
    std::fprintf(stderr, "no corpus files under %s\n", corpus.c_str());
    return 1;
  }
  const std::vector<Message> messages = bench::agentic_conversation(source, rounds);
  std::printf("%d rounds, %zu messages\n", rounds, messages.size());
  bench_flavor("Qwen3 (hybrid)", qwen3_options(false, true, false, false),
               qwen3_options(true, true, false, false), messages, repeat);
  bench_flavor("Qwen3.5 (thinking)", qwen35_options(false, true), qwen35_options(true, true),
               messages, repeat);
  bench_flavor("Qwen3.8 (xhigh)", qwen38_options("xhigh", true, false),
               qwen38_options("xhigh", true, true), messages, repeat);
  bench_flavor("Nemotron 3", nemotron3_options(false, false, std::nullopt, true),
               nemotron3_options(true, false, std::nullopt, true), messages, repeat);
  return 0;
}
