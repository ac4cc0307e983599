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

#include <cstdio>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "bench_render.h"
#include "ossel/formats/qwen/qwen_renderer.h"

namespace {

using namespace ossel;
using namespace ossel::qwen;
using bench::TextSource;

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
  std::printf("%s\n", name);
  if (!bench::time_completion(*single, messages, repeat)) return;
  bench::time_sft("sft strip off", *single, messages, repeat);
  bench::time_sft("sft strip on", *split, messages, repeat);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [corpus, rounds, repeat] = bench::conversation_args(argc, argv);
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
