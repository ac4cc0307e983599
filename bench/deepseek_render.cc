// deepseek_render: times the DeepSeek V3, R1 and V3.1 renderer and parser on the real tokenizers
// against the plain tokenizer work on the same texts, per variant, in one run.
//
//   deepseek_render [--corpus DIR] [--rounds N] [--repeat R]
//   deepseek_render --two-messages
//
// The conversation: a system message, then N rounds (default 50, so 200 turns) of a user
// question, a model turn with thinking, a short text and a tool call, a tool output, and a
// model answer with thinking (V3.1 chat, which cannot train on thinking, gets the rounds
// without it). Texts are consecutive pieces of the corpus files. Lines printed, best of R runs,
// with the ratio to the baseline:
//   completion   render_for_completion of the whole conversation; baseline encode_ordinary of
//                the prompt's texts (its runs of ordinary ids between special tokens, decoded),
//                the bare tokenizer work of the render
//   sft          render_for_sft; baseline encode_ordinary of the examples' distinct texts (each
//                text once, as the assembly's memo encodes them), and beside it of the texts of
//                every example (what rendering each example alone would encode). Below it
//                the assembly's parts, done by hand with the renderer's steps: every action's
//                prompt rendered whole (through one memo; render_for_sft reuses the ids of
//                earlier messages instead), the actions, and the merge of the examples
//   parse        a long sampled turn (thinking, text, three calls per group, repeated) fed and
//                finished through CompletionParser, per token; baseline decode_strict of the
//                same ids
// With --two-messages it prints only the nanoseconds per call of V3.1 chat's
// render_for_completion of a system and a user message and the parser primed with them, the
// work of the Python render_for_completion (bench/deepseek_python_api.py sets it beside).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "bench_timing.h"
#include "ossel/base/json.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/chat/memoizing_tokenizer.h"
#include "ossel/chat/sft.h"
#include "ossel/chat/sft_merge.h"
#include "ossel/formats/deepseek/deepseek_renderer.h"

namespace {

using namespace ossel;
using bench::best_seconds;
using bench::ids_of;
using bench::message;
using bench::spans_of;
using bench::text_runs;
using bench::TextSource;
using deepseek::DeepSeekRenderer;
using deepseek::DeepSeekVariant;

// The assembly's parts, each summed over the actions, as render_for_sft does them.
void sft_parts(const DeepSeekRenderer& renderer, const std::vector<Message>& messages,
               int repeat) {
  const std::vector<ActionRun> runs = find_action_runs(renderer, messages);
  double prompts = 1e300, actions = 1e300, merge = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const MemoizingTokenizer memo(*renderer.tokenizer());
    std::vector<std::vector<Span>> prompt_spans, action_spans;
    prompts = std::min(prompts, best_seconds(1, [&] {
                         for (const ActionRun& run : runs) {
                           prompt_spans.push_back(
                               *renderer.render_prompt(memo, std::span(messages).first(run.start)));
                         }
                       }));
    actions = std::min(actions, best_seconds(1, [&] {
                         for (const ActionRun& run : runs) {
                           action_spans.push_back(*renderer.render_message_for_sft(
                               memo, std::span(messages).subspan(run.start, run.end - run.start),
                               renderer.prompt_opens_think(messages, run.start)));
                         }
                       }));
    std::vector<TrainingExample> examples;
    const SftBudget budget = SftBudget::of(renderer);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      std::vector<float> weights = renderer.loss_weights(action_spans[i]);
      examples.push_back(*SftAction{std::move(prompt_spans[i]), std::move(action_spans[i]),
                                    std::move(weights)}
                              .into_training_example(budget));
    }
    merge = std::min(merge, best_seconds(1, [&] {
                       examples = sft_merge::merge_examples(std::move(examples));
                     }));
  }
  std::printf("  %-12s %zu actions: whole prompts %.3f ms, actions %.3f ms, merge %.3f ms\n",
              "", runs.size(), prompts * 1e3, actions * 1e3, merge * 1e3);
}

void bench_render(const DeepSeekRenderer& renderer, const std::vector<Message>& messages,
                  int repeat) {
  const ChatTokenizer& tokenizer = *renderer.tokenizer();
  auto encode_texts = [&](const std::vector<std::string>& texts) {
    return bench::encode_texts_seconds(tokenizer, texts, repeat);
  };
  auto prompt = renderer.render_for_completion(messages);
  if (!prompt) {
    std::printf("  render failed: %s\n", prompt.error().to_string().c_str());
    return;
  }
  const std::vector<Rank> prompt_ids = ids_of(*prompt);
  double t = best_seconds(repeat, [&] {
    if (!renderer.render_for_completion(messages)) std::abort();
  });
  bench::report("completion", t, encode_texts(text_runs(tokenizer, prompt_ids)),
                prompt_ids.size());

  auto examples = renderer.render_for_sft(messages);
  if (!examples) {
    std::printf("  sft failed: %s\n", examples.error().to_string().c_str());
    return;
  }
  std::vector<std::string> all_texts;
  std::size_t tokens = 0;
  for (const TrainingExample& example : *examples) {
    const std::vector<Rank> ids = ids_of(spans_of(example));
    for (std::string& text : text_runs(tokenizer, ids)) all_texts.push_back(std::move(text));
    tokens += ids.size();
  }
  std::vector<std::string> distinct = all_texts;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  t = best_seconds(repeat, [&] {
    if (!renderer.render_for_sft(messages)) std::abort();
  });
  bench::report("sft", t, encode_texts(distinct), tokens);
  const double every = encode_texts(all_texts);
  std::printf("  %-12s %zu example(s); against the texts of every example (%.3f ms): %.2fx\n", "",
              examples->size(), every * 1e3, t / every);
  sft_parts(renderer, messages, repeat);
}

// A long sampled turn of at least `min_tokens` tokens in the variant's grammar.
std::vector<Rank> sampled_turn(const DeepSeekRenderer& renderer, TextSource& source,
                               std::size_t min_tokens) {
  const ChatTokenizer& t = *renderer.tokenizer();
  const deepseek::Rules& rules = renderer.rules();
  auto special = [&](std::string_view name) { return *t.encode_special(name); };
  std::vector<Rank> ids;
  auto append = [&](const std::string& text) {
    auto encoded = *t.encode_ordinary(text);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
  };
  const bool think_specials = t.encode_special(deepseek::kThinkOpen).has_value();
  while (ids.size() < min_tokens) {
    if (!ids.empty()) ids.push_back(special(deepseek::kAssistant));
    const std::string thinking = source.next(1200);
    if (!think_specials) {
      append("<think>" + thinking + "</think>" + source.next(800));
    } else {
      if (!rules.starts_in_thinking) ids.push_back(special(deepseek::kThinkOpen));
      append(thinking);
      ids.push_back(special(deepseek::kThinkClose));
      append(source.next(800));
    }
    ids.push_back(special(deepseek::kToolCallsBegin));
    for (int call = 0; call < 3; ++call) {
      if (call != 0 && rules.call_grammar == deepseek::CallGrammar::kFenced) append("\n");
      ids.push_back(special(deepseek::kToolCallBegin));
      const std::string arguments =
          "{\"query\": " + json::quote(source.next(120)) + ", \"limit\": 5}";
      if (rules.call_grammar == deepseek::CallGrammar::kFenced) {
        append("function");
        ids.push_back(special(deepseek::kToolSep));
        append("search\n```json\n" + arguments + "\n```");
      } else {
        append("search");
        ids.push_back(special(deepseek::kToolSep));
        append(arguments);
      }
      ids.push_back(special(deepseek::kToolCallEnd));
    }
    ids.push_back(special(deepseek::kToolCallsEnd));
    ids.push_back(special(deepseek::kEndOfSentence));
  }
  return ids;
}

void bench_parse(const DeepSeekRenderer& renderer, TextSource& source, int repeat) {
  for (std::size_t size : {std::size_t{1000}, std::size_t{32000}}) {
    const std::vector<Rank> ids = sampled_turn(renderer, source, size);
    auto parser = renderer.create_parser();
    if (!parser) std::abort();
    const auto [parse, message_count] = bench::time_parse(**parser, ids, repeat);
    const double decode = best_seconds(repeat, [&] {
      if (!renderer.tokenizer()->decode_strict(ids)) std::abort();
    });
    const double n = static_cast<double>(ids.size());
    std::printf("  parse %6zu  %7.1f ns/token  decode_strict %6.1f ns/token  ratio %5.2fx  "
                "(%zu messages)\n",
                ids.size(), parse / n * 1e9, decode / n * 1e9, parse / decode, message_count);
  }
}

// Nanoseconds per render_for_completion of two short messages, for the Python comparison.
int two_messages() {
  auto renderer = deepseek::make_model_renderer(DeepSeekVariant::kV31Chat);
  if (!renderer) return 1;
  const std::vector<Message> messages = {
      message(AuthorKind::kSystem, Text{"You are a careful assistant."}),
      message(AuthorKind::kUser, Text{"What is the weather in Paris today?"})};
  constexpr int kCalls = 20000;
  const double seconds = best_seconds(7, [&] {
    for (int i = 0; i < kCalls; ++i) {
      if (!renderer->render_for_completion(messages)) std::abort();
      if (!renderer->parser_for_prompt(messages)) std::abort();
    }
  });
  std::printf("%.1f\n", seconds / kCalls * 1e9);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--two-messages") return two_messages();
  std::string corpus = "../shared/corpus";
  int rounds = 50;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--corpus") corpus = argv[i + 1];
    if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (arg == "--repeat") repeat = std::max(1, std::stoi(argv[i + 1]));
  }
  if (TextSource(corpus).empty()) {
    std::fprintf(stderr, "no corpus files under %s\n", corpus.c_str());
    return 1;
  }
  for (DeepSeekVariant variant : {DeepSeekVariant::kV3, DeepSeekVariant::kR1,
                                  DeepSeekVariant::kV31Chat, DeepSeekVariant::kV31Thinking}) {
    auto renderer = deepseek::make_model_renderer(variant);
    if (!renderer) {
      std::printf("%s: tokenizer unavailable\n",
                  std::string(deepseek::rules_of(variant).name).c_str());
      continue;
    }
    TextSource source(corpus);
    const bool with_thinking =
        renderer->rules().action_thinking != deepseek::ActionThinking::kRefused;
    const std::vector<Message> messages = bench::agentic_conversation(
        source, rounds,
        {.declares_tools = false, .has_thinking = with_thinking, .has_call_ids = false});
    std::printf("%s: %d rounds, %zu messages\n", std::string(renderer->rules().name).c_str(),
                rounds, messages.size());
    bench_render(*renderer, messages, repeat);
    bench_parse(*renderer, source, repeat);
  }
  return 0;
}
