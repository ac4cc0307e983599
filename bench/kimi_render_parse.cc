// kimi_render_parse: times the Kimi K2 and K2.5 renderers on a long agentic conversation and
// the Kimi parser on long completions, each against the tokenizer doing the bare work on the
// same result, on the real vocabularies; all ratios in one run.
//
//   kimi_render_parse [--corpus DIR] [--rounds N] [--repeat R]
//
// Rendering. The conversation of bench::agentic_conversation with N rounds (default 50, so 200
// turns) and pieces 1.6 times as long as Qwen's (the Kimi vocabulary needs fewer tokens for the
// same text: about 32k tokens). Lines printed, best of R runs each, with the ratio to
// encode_ordinary of the decoded text of the result (for training, of every example):
//   completion    render_for_completion of the whole conversation
//   sft           render_for_sft (K2: the last run; K2.5: every run, one prompt rendered per
//                 run, then merged: without stripping thinking the examples merge into one,
//                 so the baseline is one encode while the render makes one prompt per run)
//
// Parsing. A completion of about 1k or 32k tokens: thinking, text and a tool-call section of
// several calls, then im_end. Per vocabulary and size: CompletionParser::parse_tokens (every
// feed, then finish) in ns per token, against ChatTokenizer::decode of all the ids at once.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "bench_render.h"
#include "ossel/base/json.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/formats/kimi/kimi_parser.h"
#include "ossel/formats/kimi/kimi_renderer.h"

namespace {

using namespace ossel;
using bench::best_seconds;
using bench::TextSource;

void bench_renderer(const char* name, const kimi::KimiRenderer& renderer,
                    const std::vector<Message>& messages, int repeat) {
  std::printf("%s\n", name);
  if (!bench::time_completion(renderer, messages, repeat)) std::exit(1);
  bench::time_sft("sft", renderer, messages, repeat);
}

// One completion of at least `min_tokens` tokens: thinking, text, then calls.
std::vector<Rank> completion(const ChatTokenizer& t, TextSource& source, std::size_t min_tokens) {
  auto special = [&](std::string_view name) { return *t.encode_special(name); };
  auto append = [&](std::vector<Rank>& ids, const std::string& text) {
    auto encoded = *t.encode_ordinary(text);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
  };
  std::vector<Rank> ids;
  while (ids.size() < min_tokens * 45 / 100) append(ids, source.next(1200));
  ids.push_back(special(kimi::kThinkEnd));
  while (ids.size() < min_tokens * 80 / 100) append(ids, source.next(800));
  ids.push_back(special(kimi::kToolSectionBegin));
  for (int call = 0; call < 3 || ids.size() < min_tokens; ++call) {
    ids.push_back(special(kimi::kToolCallBegin));
    append(ids, fmt::format("functions.search:{}", call));
    ids.push_back(special(kimi::kToolCallArgumentBegin));
    append(ids, "{\"query\": " + json::quote(source.next(120)) + ", \"limit\": 5}");
    ids.push_back(special(kimi::kToolCallEnd));
  }
  ids.push_back(special(kimi::kToolSectionEnd));
  ids.push_back(special(kimi::kImEnd));
  return ids;
}

void bench_parser(const char* name, const SharedTokenizer& tokenizer, TextSource& source,
                  int repeat) {
  for (std::size_t size : {std::size_t{1000}, std::size_t{32000}}) {
    const std::vector<Rank> ids = completion(*tokenizer, source, size);
    CompletionParser parser(std::make_unique<kimi::KimiParser>(tokenizer, true));
    const auto [parse, message_count] = bench::time_parse(parser, ids, repeat);
    const double decode = best_seconds(repeat, [&] {
      if (!tokenizer->decode(ids)) std::abort();
    });
    const double n = static_cast<double>(ids.size());
    std::printf("  %-8s %8zu tokens  parse %6.1f ns/token  decode %6.1f ns/token  ratio %5.2fx"
                "  (%zu messages)\n",
                name, ids.size(), parse / n * 1e9, decode / n * 1e9, parse / decode,
                message_count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto [corpus, rounds, repeat] = bench::conversation_args(argc, argv);
  TextSource source(corpus);
  if (source.empty()) {
    std::fprintf(stderr, "no corpus files under %s\n", corpus.c_str());
    return 1;
  }
  auto k2 = kimi::make_k2_renderer(true);
  auto k25 = kimi::make_k25_renderer(true, true);
  auto k25_preserve = kimi::make_k25_renderer(true, false);
  if (!k2 || !k25 || !k25_preserve) {
    std::fprintf(stderr, "Kimi vocabularies unavailable\n");
    return 1;
  }
  const std::vector<Message> messages = bench::agentic_conversation(source, rounds, {.scale = 1.6});
  std::printf("%d rounds, %zu messages\n", rounds, messages.size());
  bench_renderer("Kimi K2", *k2, messages, repeat);
  bench_renderer("Kimi K2.5", *k25, messages, repeat);
  bench_renderer("Kimi K2.5 preserving thinking", *k25_preserve, messages, repeat);
  std::printf("parser (CompletionParser over KimiParser, starting in thinking)\n");
  bench_parser("K2", k2->tokenizer(), source, repeat);
  bench_parser("K2.5", k25->tokenizer(), source, repeat);
  return 0;
}
