// glm_format: times the GLM renderer and response parser on the real GLM tokenizer against the
// tokenizer's own work on the same data.
//
//   glm_format [--corpus DIR] [--rounds N] [--repeat R] [--only render|parse]
//
// Rendering: the agentic conversation of bench_corpus.h (default 50 rounds, 200 turns),
// rendered by Glm53 with clearing of earlier reasoning off (every turn's reasoning is written).
// Baseline: encode_ordinary of every text run the renderer encodes (the texts of its items), so
// the ratio is the price of rendering over bare tokenization.
//   completion   render_for_completion
//   sft          render_for_sft (one example, every item encoded on its own)
// Parsing, through CompletionParser (every feed, then finish, which re-reads every token):
// completions of about 1k and 32k tokens (reasoning, then answer text and tool calls with two
// arguments in turn, then endoftext) against decode of the same ids; and a worst case of many
// "<tool_call>" tokens followed by as many "</tool_call>", which spends the scan's 1024 attempts.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "bench_timing.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/formats/glm/glm_parser.h"
#include "ossel/formats/glm/glm_renderer.h"
#include "ossel/tokenizers/cells.h"

namespace {

using namespace ossel;
using bench::best_seconds;
using bench::ids_of;
using bench::report;
using bench::spans_of;

void bench_render(const glm::GlmRenderer& renderer, const std::vector<Message>& messages,
                  int repeat) {
  const ChatTokenizer& tokenizer = *renderer.tokenizer();
  auto items = renderer.render_glm_messages(messages);
  if (!items) std::abort();
  std::vector<std::string> texts;
  for (const glm::GlmRenderItem& item : items->items) {
    if (const auto* text = std::get_if<RenderPiece::Text>(&item.piece.value)) {
      texts.push_back(text->text);
    }
  }
  const double encode = best_seconds(repeat, [&] {
    for (const std::string& text : texts) {
      if (!tokenizer.encode_ordinary(text)) std::abort();
    }
  });

  auto prompt = renderer.render_for_completion(messages);
  if (!prompt) {
    std::printf("  render failed: %s\n", prompt.error().to_string().c_str());
    std::exit(1);
  }
  double t = best_seconds(repeat, [&] {
    if (!renderer.render_for_completion(messages)) std::abort();
  });
  report("completion", t, encode, ids_of(*prompt).size());

  auto examples = renderer.render_for_sft(messages);
  if (!examples) std::abort();
  t = best_seconds(repeat, [&] {
    if (!renderer.render_for_sft(messages)) std::abort();
  });
  report("sft", t, encode, ids_of(spans_of(examples->front())).size());
}

// One completion of at least `min_tokens` tokens.
std::vector<Rank> completion(const ChatTokenizer& t, bench::TextSource& source,
                             std::size_t min_tokens) {
  auto special = [&](std::string_view name) { return *t.encode_special(name); };
  auto append = [&](std::vector<Rank>& ids, const std::string& text) {
    auto encoded = *t.encode_ordinary(text);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
  };
  std::vector<Rank> ids;
  append(ids, source.next(1200));
  ids.push_back(special("</think>"));
  while (ids.size() < min_tokens) {
    append(ids, source.next(800));
    ids.push_back(special("<tool_call>"));
    append(ids, "search");
    ids.push_back(special("<arg_key>"));
    append(ids, "query");
    ids.push_back(special("</arg_key>"));
    ids.push_back(special("<arg_value>"));
    append(ids, source.next(120));
    ids.push_back(special("</arg_value>"));
    ids.push_back(special("<arg_key>"));
    append(ids, "limit");
    ids.push_back(special("</arg_key>"));
    ids.push_back(special("<arg_value>"));
    append(ids, "5");
    ids.push_back(special("</arg_value>"));
    ids.push_back(special("</tool_call>"));
  }
  ids.push_back(special("endoftext"));
  return ids;
}

void bench_parse(const char* label, const glm::GlmRenderer& renderer, const std::vector<Rank>& ids,
                 int repeat) {
  const ChatTokenizer& tokenizer = *renderer.tokenizer();
  auto parser = renderer.create_parser();
  if (!parser) std::abort();
  const auto [parse, message_count] = bench::time_parse(**parser, ids, repeat);
  const double decode = best_seconds(repeat, [&] {
    if (!tokenizer.decode(ids)) std::abort();
  });
  const double n = static_cast<double>(ids.size());
  std::printf("  %-12s %8zu tokens  parse %7.1f ns/token  decode %6.1f ns/token  ratio %6.2fx"
              "  (%zu messages)\n",
              label, ids.size(), parse / n * 1e9, decode / n * 1e9, parse / decode,
              message_count);
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = "../shared/corpus";
  int rounds = 50;
  int repeat = 5;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--corpus") corpus = argv[i + 1];
    if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (arg == "--repeat") repeat = std::stoi(argv[i + 1]);
    if (arg == "--only") only = argv[i + 1];
  }
  bench::TextSource source(corpus);
  if (source.empty()) {
    std::fprintf(stderr, "no corpus files under %s\n", corpus.c_str());
    return 1;
  }
  auto made = glm::make_model_renderer(glm::GlmVersion::kGlm53, 2, false);
  if (!made) {
    std::printf("GLM tokenizer unavailable: %s\n", made.error().message().c_str());
    return 0;
  }
  const glm::GlmRenderer& renderer = *made;
  const std::vector<Message> messages = bench::agentic_conversation(source, rounds);
  if (only.empty() || only == "render") {
    std::printf("GLM-5.3, %d rounds, %zu messages\n", rounds, messages.size());
    bench_render(renderer, messages, repeat);
  }
  if (only == "render") return 0;

  std::printf("parser\n");
  const ChatTokenizer& t = *renderer.tokenizer();
  bench_parse("1k", renderer, completion(t, source, 1000), repeat);
  bench_parse("32k", renderer, completion(t, source, 32000), repeat);
  if (only == "parse-32k") return 0;
  std::vector<Rank> worst = {*t.encode_special("</think>")};
  worst.insert(worst.end(), 16000, *t.encode_special("<tool_call>"));
  worst.insert(worst.end(), 16000, *t.encode_special("</tool_call>"));
  bench_parse("worst case", renderer, worst, repeat);
  return 0;
}
