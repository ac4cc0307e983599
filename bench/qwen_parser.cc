// qwen_parser: the Qwen-family response parser's cost per sampled token, fed and finished through
// CompletionParser, next to the tokenizer's decode of the same ids, for completions of about 1k
// and 32k tokens (the cost per token must not grow with length).
//
//   qwen_parser [--text FILE] [--repeat R]
//
// A completion repeats one sampled shape until it holds enough tokens: a think block, the
// answer text, a tool call (the JSON body for Qwen3, the XML body for the later flavors), and
// ends with im_end. Texts are consecutive pieces of FILE (default ../shared/corpus/en.txt, or
// generated text when it cannot be read). Per family and size, best of R runs:
//   parse ns/token     CompletionParser::parse_tokens (every feed, then finish)
//   decode ns/token    ChatTokenizer::decode of all the ids at once
//   ratio              parse / decode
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
#include "ossel/formats/qwen/qwen_parser.h"
#include "ossel/tokenizers/cells.h"

namespace {

using namespace ossel;
using namespace ossel::qwen;
using bench::best_seconds;
using bench::TextSource;

// The text at `path`, or generated text when it cannot be read.
std::string read_text(const std::string& path) {
  std::string text = bench::read_bytes(path);
  if (!text.empty()) return text;
  std::string out;
  while (out.size() < 200'000) {
    out += "the model answers with a short note about données und 例えば tokens ";
  }
  return out;
}

struct Family {
  std::string name;
  SharedTokenizer tokenizer;
  QwenFlavor::Tag flavor;
};

// One completion of at least `min_tokens` tokens.
std::vector<Rank> completion(const Family& family, TextSource& pieces, std::size_t min_tokens) {
  const ChatTokenizer& t = *family.tokenizer;
  auto special = [&](std::string_view name) { return *t.encode_special(name); };
  auto append = [&](std::vector<Rank>& ids, const std::string& text) {
    auto encoded = *t.encode_ordinary(text);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
  };
  const bool json_calls =
      QwenFlavor{family.flavor, std::nullopt}.rules().call_form == CallForm::kJson;
  std::vector<Rank> ids;
  while (ids.size() < min_tokens) {
    ids.push_back(special("<think>"));
    append(ids, "\n" + pieces.next(1200) + "\n");
    ids.push_back(special("</think>"));
    append(ids, "\n\n" + pieces.next(800) + "\n");
    ids.push_back(special("<tool_call>"));
    const std::string query = pieces.next(120);
    if (json_calls) {
      append(ids, "\n{\"name\": \"search\", \"arguments\": {\"query\": " + json::quote(query) +
                      ", \"limit\": 5}}\n");
    } else {
      append(ids, "\n<function=search>\n<parameter=query>\n" + query +
                      "\n</parameter>\n<parameter=limit>\n5\n</parameter>\n</function>\n");
    }
    ids.push_back(special("</tool_call>"));
  }
  ids.push_back(special("im_end"));
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text_path = "../shared/corpus/en.txt";
  int repeat = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--text") {
      text_path = argv[i + 1];
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::stoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: qwen_parser [--text FILE] [--repeat R]\n");
      return 2;
    }
  }
  TextSource pieces(std::vector<std::string>{read_text(text_path)});

  std::vector<Family> families;
  if (auto t = shared_qwen3_tokenizer()) families.push_back({"Qwen3", *t, QwenFlavor::Tag::kQwen3});
  if (auto t = shared_qwen35_tokenizer()) {
    families.push_back({"Qwen3.5", *t, QwenFlavor::Tag::kQwen35});
  }
  if (auto t = shared_nemotron3_tokenizer()) {
    families.push_back({"Nemotron3", *t, QwenFlavor::Tag::kNemotron3});
  }

  std::printf("%-10s %8s %16s %17s %7s\n", "family", "tokens", "parse ns/token", "decode ns/token",
              "ratio");
  for (const Family& family : families) {
    for (std::size_t size : {std::size_t{1000}, std::size_t{32000}}) {
      const std::vector<Rank> ids = completion(family, pieces, size);
      auto parser = QwenParser::create(family.tokenizer, false, family.flavor, {});
      if (!parser) {
        std::fprintf(stderr, "%s\n", parser.error().message().c_str());
        return 1;
      }
      CompletionParser completion_parser(std::make_unique<QwenParser>(std::move(*parser)));
      const auto [parse, message_count] = bench::time_parse(completion_parser, ids, repeat);
      std::size_t decoded_bytes = 0;
      const double decode = best_seconds(repeat, [&] {
        decoded_bytes = family.tokenizer->decode(ids)->size();
      });
      const double n = static_cast<double>(ids.size());
      std::printf("%-10s %8zu %16.1f %17.1f %7.2f   (%zu messages, %zu bytes)\n",
                  family.name.c_str(), ids.size(), parse / n * 1e9, decode / n * 1e9,
                  parse / decode, message_count, decoded_bytes);
    }
  }
  return 0;
}
