// deepseek_v4: the DeepSeek V4 / V4.1 renderer, parser and tool-call repair on the real
// tokenizers, each next to the tokenizer work it cannot avoid, in one run.
//
//   deepseek_v4 [--corpus DIR] [--repeat R]
//
// A conversation of about 200 turns (about 32k tokens): declared tools, user questions, model
// turns with thinking, text and DSML calls, tool results. Texts are consecutive pieces of the
// corpus files in DIR (default ../shared/corpus: English, Python, German, Chinese, C in
// turn). Per tag set and mode, best of R runs:
//   completion      render_for_completion, against encode_ordinary of the ordinary text runs
//                   between its special tokens (each run once)
//   sft             render_for_sft (every model turn an action), against encode_ordinary of the
//                   runs of all its examples; with the number of actions and the time of the
//                   prompts, the actions and the rest (assembly and merge)
// Then, per tag set: a long sampled turn (reasoning, text, calls; about 32k tokens) through
// CompletionParser against decode_strict of its ids; a malformed completion of the same size
// that the repair salvages; and a tail of unclosed parameter openers (which makes lazy value
// searches backtrack), each against a decode of its ids.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "bench_timing.h"
#include "ossel/base/json.h"
#include "ossel/base/utf8.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/chat/memoizing_tokenizer.h"
#include "ossel/chat/sft.h"
#include "ossel/formats/deepseek/v4_parser.h"
#include "ossel/formats/deepseek/v4_renderer.h"
#include "ossel/formats/deepseek/v4_repair.h"
#include "ossel/tokenizers/cells.h"

namespace {

using namespace ossel;
using namespace ossel::deepseek;
using bench::best_seconds;
using bench::encode_texts_seconds;
using bench::ids_of;
using bench::text_runs;
using bench::message;
using Pieces = bench::TextSource;

std::vector<Message> conversation(Pieces& pieces, int turns) {
  std::vector<Message> messages;
  messages.push_back(message(AuthorKind::kSystem, Text{"You are a careful assistant."}));
  messages.push_back(message(
      AuthorKind::kSystem,
      ToolDeclareJson{{{"function", "search", "Search the corpus.",
                        R"({"type": "object", "properties": {"query": {"type": "string"},
                            "limit": {"type": "integer"}}, "required": ["query"]})"},
                       {"function", "open", "Open a page.",
                        R"({"type":"object","properties":{"id":{"type":"integer"}}})"}}}));
  for (int turn = 0; turn < turns; turn += 2) {
    messages.push_back(message(turn % 6 == 2 ? AuthorKind::kTool : AuthorKind::kUser,
                               Text{pieces.next(400)}));
    messages.push_back(message(AuthorKind::kModel, Thinking{pieces.next(500)}));
    messages.push_back(message(AuthorKind::kModel, Text{pieces.next(300)}));
    if (turn % 6 == 0) {
      messages.push_back(message(
          AuthorKind::kModel,
          InvokeTool::structured(StructuredToolCall{
              "search", {{"query", json::quote(pieces.next(40))}, {"limit", "5"}}, {}, {}})));
    }
  }
  return messages;
}

void bench_rendering(const DeepSeekV4Renderer& renderer, const std::string& label,
                     const std::vector<Message>& messages, int repeat) {
  const ChatTokenizer& tok = *renderer.tokenizer();
  const std::vector<Rank> prompt = ids_of(*renderer.render_for_completion(messages));
  const double completion =
      best_seconds(repeat, [&] { (void)renderer.render_for_completion(messages); });
  const double completion_base = encode_texts_seconds(tok, text_runs(tok, prompt), repeat);

  const auto examples = *renderer.render_for_sft(messages);
  std::vector<std::string> sft_runs;
  for (const TrainingExample& example : examples) {
    for (std::string& run : text_runs(tok, ids_of(bench::spans_of(example)))) {
      sft_runs.push_back(std::move(run));
    }
  }
  const double sft = best_seconds(repeat, [&] { (void)renderer.render_for_sft(messages); });
  const double sft_base = encode_texts_seconds(tok, sft_runs, repeat);
  // The parts as the assembly runs them: one memo for the call, the prompt of every run, then
  // every action; and the runs of every prompt and action before the merge, each encoded once.
  const std::vector<ActionRun> runs = find_action_runs(renderer, messages);
  std::vector<std::string> unmerged_runs;
  for (const ActionRun& run : runs) {
    const auto prompt_ids = *renderer.completion_ids(tok, std::span(messages).first(run.start));
    for (std::string& text : text_runs(tok, prompt_ids)) unmerged_runs.push_back(std::move(text));
  }
  const double unmerged_base = encode_texts_seconds(tok, unmerged_runs, repeat);
  double prompts = 1e300, actions = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const MemoizingTokenizer memo(tok);
    prompts = std::min(prompts, best_seconds(1, [&] {
      for (const ActionRun& run : runs) {
        (void)renderer.completion_ids(memo, std::span(messages).first(run.start));
      }
    }));
    actions = std::min(actions, best_seconds(1, [&] {
      for (const ActionRun& run : runs) {
        V4TokenWriter out(memo);
        renderer.render_v4_messages(std::span(messages).subspan(run.start, run.end - run.start),
                                    false, out);
        (void)std::move(out).finish();
      }
    }));
  }
  std::printf(
      "%-22s %6zu tokens  completion %8.3f ms  encode %8.3f ms  ratio %5.2f\n"
      "%-22s %6zu actions sft        %8.3f ms  encode %8.3f ms  ratio %5.2f  "
      "(prompts %.3f ms, actions %.3f ms, rest %.3f ms; %zu examples; every prompt's runs "
      "encoded %.3f ms, ratio %.2f)\n",
      label.c_str(), prompt.size(), completion * 1e3, completion_base * 1e3,
      completion / completion_base, "", runs.size(), sft * 1e3, sft_base * 1e3, sft / sft_base,
      prompts * 1e3, actions * 1e3, (sft - prompts - actions) * 1e3, examples.size(),
      unmerged_base * 1e3, sft / unmerged_base);
}

void bench_parsing(const SharedTokenizer& tokenizer, const V4Rules& rules, Pieces& pieces,
                   int repeat) {
  const ChatTokenizer& tok = *tokenizer;
  const Rank eos = *tok.encode_special("end_of_sentence");
  const std::vector<DeclaredToolSchema> tools = {
      {"search", *json::parse(R"({"properties": {"query": {"type": "string"},
                                                  "limit": {"type": "integer"}}})")}};
  // A long turn: reasoning, text, one block of several calls.
  std::vector<Rank> turn = *tok.encode_ordinary(pieces.next(60'000));
  turn.push_back(*tok.encode_special("</think>"));
  std::string content = pieces.next(40'000);
  std::vector<DsmlCall> calls;
  std::vector<std::string> queries;
  for (int i = 0; i < 40; ++i) queries.push_back(pieces.next(400));
  for (const std::string& query : queries) {
    calls.push_back({"search", {{"query", true, query}, {"limit", false, "5"}}});
  }
  content += dsml_block_text(rules, calls);
  // The prefix is a special token in sampled ids.
  for (std::size_t at = content.find(kDsmlPrefix), from = 0;; at = content.find(kDsmlPrefix, from)) {
    const std::string_view piece = std::string_view(content).substr(
        from, at == std::string::npos ? std::string::npos : at - from);
    const std::vector<Rank> ids = *tok.encode_ordinary(piece);
    turn.insert(turn.end(), ids.begin(), ids.end());
    if (at == std::string::npos) break;
    turn.push_back(*tok.encode_special(kDsmlPrefix));
    from = at + kDsmlPrefix.size();
  }
  turn.push_back(eos);

  auto made = DeepSeekV4Parser::create(tokenizer, rules.tag_set, true, tools);
  CompletionParser parser(std::make_unique<DeepSeekV4Parser>(std::move(*made)));
  const auto parsed = parser.parse_tokens(turn);
  const double parse = best_seconds(repeat, [&] { (void)parser.parse_tokens(turn); });
  const double decode = best_seconds(repeat, [&] { (void)tok.decode_strict(turn); });
  std::printf("%-22s %6zu tokens  parse %.1f ns/token  decode %.1f ns/token  ratio %5.2f  (%zu "
              "messages)\n",
              (std::string(rules.format_name) + " parser").c_str(), turn.size(),
              parse * 1e9 / turn.size(), decode * 1e9 / turn.size(), parse / decode,
              parsed ? parsed->size() : 0);

  // Malformed: the calls tags without their prefix token inside the block, a blank after it.
  std::vector<Rank> malformed = *tok.encode_ordinary(pieces.next(60'000));
  malformed.push_back(*tok.encode_special("</think>"));
  std::string broken = pieces.next(40'000) + "\n\n<" + std::string(kDsmlPrefix) +
                       std::string(rules.calls_tag) + ">\n<invoke name=\"search\">";
  for (const std::string& query : queries) {
    broken += "<parameter name=\"query\">" + query + "</parameter>";
  }
  broken += "</invoke>\n</" + std::string(kDsmlPrefix) + std::string(rules.calls_tag) + "> ";
  const std::vector<Rank> broken_ids = *tok.encode_ordinary(broken);
  malformed.insert(malformed.end(), broken_ids.begin(), broken_ids.end());
  malformed.push_back(eos);
  const auto repaired = parser.parse_tokens(malformed);
  const double repair = best_seconds(repeat, [&] { (void)parser.parse_tokens(malformed); });
  const double repair_decode = best_seconds(repeat, [&] { (void)tok.decode_strict(malformed); });
  std::printf("%-22s %6zu tokens  repair %.3f ms  decode %.3f ms  ratio %5.2f  (%s)\n", "",
              malformed.size(), repair * 1e3, repair_decode * 1e3, repair / repair_decode,
              repaired ? "repaired" : "not repaired");

  // Backtracking: a block opener, then thousands of parameter openers that are never closed.
  std::string tail = "\n\n<" + std::string(kDsmlPrefix) + std::string(rules.calls_tag) +
                     ">\n<invoke name=\"search\">";
  while (tail.size() < 120'000) tail += "<parameter name=\"query\" string=\"true\">x ";
  std::vector<Rank> backtracking = *tok.encode_ordinary("r");
  backtracking.push_back(*tok.encode_special("</think>"));
  const std::vector<Rank> tail_ids = *tok.encode_ordinary(tail);
  backtracking.insert(backtracking.end(), tail_ids.begin(), tail_ids.end());
  backtracking.push_back(eos);
  const auto outcome = parser.parse_tokens(backtracking);
  const double slow = best_seconds(repeat, [&] { (void)parser.parse_tokens(backtracking); });
  const double slow_decode = best_seconds(repeat, [&] { (void)tok.decode_strict(backtracking); });
  std::printf("%-22s %6zu tokens  backtracking tail %.3f ms  decode %.3f ms  ratio %5.2f  (%s)\n",
              "", backtracking.size(), slow * 1e3, slow_decode * 1e3, slow / slow_decode,
              outcome ? "repaired" : "refused");
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = "../shared/corpus";
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--corpus") {
      corpus = argv[i + 1];
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::stoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: deepseek_v4 [--corpus DIR] [--repeat R]\n");
      return 2;
    }
  }
  Pieces pieces(corpus);
  if (pieces.empty()) {
    std::fprintf(stderr, "no corpus files in %s\n", corpus.c_str());
    return 2;
  }
  const std::vector<Message> messages = conversation(pieces, 200);
  for (std::uint8_t tag_set : {0, 1}) {
    auto tokenizer = tag_set == 0 ? shared_deepseek_v4_tokenizer() : shared_deepseek_v41_tokenizer();
    if (!tokenizer) {
      std::fprintf(stderr, "tag set %d: %s\n", tag_set, tokenizer.error().message().c_str());
      continue;
    }
    for (bool thinking : {true, false}) {
      const auto renderer = DeepSeekV4Renderer::make(
          *tokenizer, tag_set, thinking,
          tag_set == 0 ? DeepSeekV4EffortKind::kOfficial : DeepSeekV4EffortKind::kNumeric, 1);
      bench_rendering(renderer,
                      fmt::format("{} {}", v4_rules(tag_set).format_name,
                                  thinking ? "thinking" : "chat"),
                      messages, repeat);
    }
    bench_parsing(*tokenizer, v4_rules(tag_set), pieces, repeat);
  }
  return 0;
}
