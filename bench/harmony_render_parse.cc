// harmony_render_parse: times the GPT-OSS Harmony renderer and parser on the real Harmony
// tokenizer, each against plain tokenizer work on the same tokens, in one run.
//
//   harmony_render_parse [--corpus DIR] [--vocab DIR] [--rounds N] [--repeat R]
//
// The conversation is the agentic one of bench_corpus.h: N rounds (default 50, so 200
// turns) with declared tools, analysis, tool calls and results, and answers. Lines printed, best
// of R runs each:
//   completion   render_for_completion of the whole conversation
//   sft          render_for_sft (one action per run of model messages, 100 actions: the
//                conversation before each action is rendered again)
// each against encode_ordinary of the same text runs (the texts between special tokens of the
// result, for sft of every example), and
//   parse        a long sampled turn (analysis, commentary, tool calls, a final answer; about
//                32k tokens) fed token by token through the renderer's parser, then finished,
// against one decode of the same ids, in ns per token.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "bench_timing.h"
#include "ossel/base/status.h"
#include "ossel/formats/harmony/harmony_renderer.h"
#include "ossel/tokenizers/harmony.h"

namespace {

using namespace ossel;
using bench::best_seconds;
using bench::encode_texts_seconds;
using bench::ids_of;
using bench::text_runs;

// A sampled turn of about `target_tokens` ids: rounds of analysis, commentary and a tool call,
// then a final answer closed by return.
std::vector<Rank> long_response(const ChatTokenizer& tokenizer, bench::TextSource& source,
                                std::size_t target_tokens) {
  std::vector<Rank> ids;
  auto special = [&](const char* name) { ids.push_back(*tokenizer.encode_special(name)); };
  auto text = [&](const std::string& value) {
    std::vector<Rank> encoded = *tokenizer.encode_ordinary(value);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
  };
  bool first = true;
  while (ids.size() < target_tokens) {
    if (!first) special("start");
    if (!first) text("assistant");
    first = false;
    special("channel"), text("analysis"), special("message"), text(source.next(800));
    special("end"), special("start"), text("assistant"), special("channel");
    text("commentary"), special("message"), text(source.next(200)), special("end");
    special("start"), text("assistant to=functions.search"), special("channel");
    text("commentary json"), special("message");
    std::string query;
    json::append_quoted(query, source.next(60));
    text("{\"query\": " + query + ", \"limit\": 5}"), special("call");
  }
  special("start"), text("assistant"), special("channel"), text("final"), special("message");
  text(source.next(600)), special("return");
  return ids;
}


// Times render_for_completion against encoding the text runs of its result.
void bench_completion(const harmony::GptOssRenderer& renderer, const ChatTokenizer& tokenizer,
                      const std::vector<Message>& messages, int repeat) {
  auto prompt = renderer.render_for_completion(messages);
  if (!prompt) std::abort();
  const std::vector<Rank> ids = ids_of(*prompt);
  const double t = best_seconds(repeat, [&] {
    if (!renderer.render_for_completion(messages)) std::abort();
  });
  bench::report("completion", t, encode_texts_seconds(tokenizer, text_runs(tokenizer, ids), repeat),
                ids.size());
}

// Times render_for_sft; the baseline encodes the text runs of every example it makes.
void bench_sft(const harmony::GptOssRenderer& renderer, const ChatTokenizer& tokenizer,
               const std::vector<Message>& messages, int repeat) {
  auto examples = renderer.render_for_sft(messages);
  if (!examples) std::abort();
  std::vector<std::string> runs;
  std::size_t tokens = 0;
  for (const TrainingExample& example : *examples) {
    const std::vector<Rank> ids = ids_of(bench::spans_of(example));
    tokens += ids.size();
    std::vector<std::string> example_runs = text_runs(tokenizer, ids);
    runs.insert(runs.end(), example_runs.begin(), example_runs.end());
  }
  const double t = best_seconds(repeat, [&] {
    if (!renderer.render_for_sft(messages)) std::abort();
  });
  bench::report("sft", t, encode_texts_seconds(tokenizer, runs, repeat), tokens);
  std::printf("  %-12s %zu example(s)\n", "", examples->size());
}

// Times the completion prompt of a short conversation (a system message and a question).
void bench_short(const harmony::GptOssRenderer& renderer, int repeat) {
  const std::vector<Message> messages = {
      bench::message(AuthorKind::kSystem, Text{"Be brief."}),
      bench::message(AuthorKind::kUser, Text{"What is the capital of France?"})};
  const int calls = 1000;
  const double t = best_seconds(repeat, [&] {
    for (int i = 0; i < calls; ++i) {
      if (!renderer.render_for_completion(messages)) std::abort();
    }
  });
  std::printf("  %-12s %9.2f us per call\n", "short", t / calls * 1e6);
}

// Times parsing a long sampled turn against one decode of its ids.
void bench_parse(const harmony::GptOssRenderer& renderer, const ChatTokenizer& tokenizer,
                 bench::TextSource& source, int repeat) {
  const std::vector<Rank> response = long_response(tokenizer, source, 32'000);
  auto parser = renderer.create_parser();
  if (!parser) std::abort();
  const double t = best_seconds(repeat, [&] {
    if (!(*parser)->parse_tokens(response)) std::abort();
  });
  const double decode = best_seconds(repeat, [&] {
    if (!tokenizer.decode(response)) std::abort();
  });
  const double n = static_cast<double>(response.size());
  std::printf("  %-12s %9.1f ns/token  decode %6.1f ns/token  ratio %5.2fx  (%zu tokens)\n",
              "parse", t / n * 1e9, decode / n * 1e9, t / decode, response.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = "../shared/corpus";
  std::string vocab = "../shared/vocab";
  std::string only;
  int rounds = 50;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--corpus") corpus = argv[i + 1];
    if (arg == "--vocab") vocab = argv[i + 1];
    if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (arg == "--repeat") repeat = std::stoi(argv[i + 1]);
    if (arg == "--only") only = argv[i + 1];
  }
  auto runs_part = [&](const char* part) { return only.empty() || only == part; };
  bench::TextSource source(corpus);
  auto rank_text = read_file(vocab + "/o200k_base.tiktoken");
  if (source.empty() || !rank_text) {
    std::fprintf(stderr, "needs the corpus under %s and o200k_base.tiktoken under %s\n",
                 corpus.c_str(), vocab.c_str());
    return 1;
  }
  auto built = build_harmony_tokenizer(*rank_text);
  if (!built) std::abort();
  const SharedTokenizer tokenizer = std::make_shared<const HarmonyTokenizer>(std::move(*built));
  auto renderer = harmony::GptOssRenderer::create(tokenizer, harmony::ReasoningEffort::kMedium,
                                                  "2026-12-10", std::nullopt);
  if (!renderer) std::abort();

  const std::vector<Message> messages = bench::agentic_conversation(source, rounds);
  std::printf("GptOss, %d rounds, %zu messages\n", rounds, messages.size());
  if (runs_part("completion")) bench_completion(*renderer, *tokenizer, messages, repeat);
  if (runs_part("sft")) bench_sft(*renderer, *tokenizer, messages, repeat);
  if (runs_part("parse")) bench_parse(*renderer, *tokenizer, source, repeat);
  if (runs_part("short")) bench_short(*renderer, repeat);
  return 0;
}
