// family_encode: builds the family tokenizers from the embedded vocabularies and encodes files
// with them; used by tokenize_vs_peers.py to compare against peers on the same inputs.
//
//   family_encode --build-times [--repeat N] [--o200k PATH]
//   family_encode --family NAME [--merge STRATEGY] [--repeat N] [--ids-out PATH] FILE...
//   family_encode --worst-case CORPUS_DIR [--family NAME] [--repeat N] [--o200k PATH]
//
// --build-times builds every family tokenizer whose vocabulary is embedded N times through its
// loader (the tables computed when the library was built, or the rank text's decompression and
// tables when they are absent) and prints the best and median time of each.
// --worst-case sets the cost per byte of texts that hold no split point, or many, against the
// corpus (worst.txt left out) for each family (or the one named): generated texts of 1 MiB and
// 4 MiB (random lower-case letters, one letter repeated, random Han characters, random digits,
// spaces, random punctuation) and worst.txt. Per text: ns per byte, its multiple of the
// corpus's, and the 4 MiB time over four times the 1 MiB time (1.00 is linear).
// --family encodes each FILE with that tokenizer's encode_ordinary (names: qwen3, qwen35, glm,
// nemotron3, kimi_k2_base, kimi_k2_thinking, kimi_k25, deepseek_v3, deepseek_r1, deepseek_v31,
// deepseek_v4, deepseek_v41, harmony with --o200k). --merge classic|adaptive|backtracking
// instead encodes with a bare engine on the family's rank text and split pattern that merges
// with that strategy (qwen3, nemotron3 and kimi only): it shows where ids depend on the merge.
// Output per FILE, as encode_file prints it: FILE <bytes> <ids> <best seconds> <MB/s>.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "encoded_file_report.h"
#include "ossel/base/status.h"
#include "ossel/bpe/core_bpe.h"
#include "ossel/tokenizers/deepseek.h"
#include "ossel/tokenizers/embedded_vocab.h"
#include "ossel/tokenizers/glm.h"
#include "ossel/tokenizers/gzip.h"
#include "ossel/tokenizers/harmony.h"
#include "ossel/tokenizers/kimi.h"
#include "ossel/tokenizers/nemotron3.h"
#include "ossel/tokenizers/qwen3.h"
#include "ossel/tokenizers/qwen35.h"
#include "ossel/tokenizers/rank_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using ossel::ChatTokenizer;
using ossel::Rank;
using ossel::StatusOr;

using Builder = std::function<StatusOr<std::shared_ptr<const ChatTokenizer>>()>;

template <class T>
StatusOr<std::shared_ptr<const ChatTokenizer>> shared(StatusOr<T> built) {
  if (!built) return std::unexpected(std::move(built.error()));
  return std::make_shared<const T>(std::move(*built));
}

struct Family {
  std::string name;
  Builder build;
};

std::vector<Family> families(const std::string& o200k_text) {
  using ossel::DeepSeekTokenizerVariant;
  using ossel::KimiTokenizerVariant;
  std::vector<Family> list = {
      {"qwen3", [] { return shared(ossel::build_qwen3_encoder()); }},
      {"qwen35", [] { return shared(ossel::build_qwen35_encoder()); }},
      {"glm", [] { return shared(ossel::build_glm_encoder()); }},
      {"nemotron3", [] { return shared(ossel::build_nemotron3_encoder()); }},
      {"kimi_k2_base",
       [] { return shared(ossel::load_kimi_tokenizer(KimiTokenizerVariant::kK2Base)); }},
      {"kimi_k2_thinking",
       [] { return shared(ossel::load_kimi_tokenizer(KimiTokenizerVariant::kK2Thinking)); }},
      {"kimi_k25", [] { return shared(ossel::load_kimi_tokenizer(KimiTokenizerVariant::kK25)); }},
      {"deepseek_v3",
       [] { return shared(ossel::load_deepseek_tokenizer(DeepSeekTokenizerVariant::kV3)); }},
      {"deepseek_r1",
       [] { return shared(ossel::load_deepseek_tokenizer(DeepSeekTokenizerVariant::kR1)); }},
      {"deepseek_v31",
       [] { return shared(ossel::load_deepseek_tokenizer(DeepSeekTokenizerVariant::kV31)); }},
      {"deepseek_v4",
       [] { return shared(ossel::load_deepseek_tokenizer(DeepSeekTokenizerVariant::kV4)); }},
      {"deepseek_v41",
       [] { return shared(ossel::load_deepseek_tokenizer(DeepSeekTokenizerVariant::kV41)); }},
  };
  if (!o200k_text.empty()) {
    list.push_back(
        {"harmony", [&o200k_text] { return shared(ossel::build_harmony_tokenizer(o200k_text)); }});
  }
  return list;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Texts without a split point, or with one every few bytes, of `size` bytes (whole characters).
std::vector<std::pair<std::string, std::string>> hostile_texts(std::size_t size) {
  std::mt19937 rng(17);
  auto generate = [&](auto&& next) {
    std::string text;
    while (text.size() < size) text += next();
    return text;
  };
  auto pick = [&](std::string_view from) { return std::string(1, from[rng() % from.size()]); };
  return {
      {"letters", generate([&] { return pick("abcdefghijklmnopqrstuvwxyz"); })},
      {"one letter", std::string(size, 'a')},
      {"han", generate([&] {
         const std::uint32_t cp = 0x4E00 + rng() % (0x9FFF - 0x4E00);
         return std::string{static_cast<char>(0xE0 | (cp >> 12)),
                            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                            static_cast<char>(0x80 | (cp & 0x3F))};
       })},
      {"digits", generate([&] { return pick("0123456789"); })},
      {"spaces", std::string(size, ' ')},
      {"punctuation", generate([&] { return pick("!\"#$%&()*+,-./:;<=>?@[]^_`{|}~"); })},
  };
}

int worst_case(const std::string& o200k_text, const std::string& corpus_dir,
               const std::string& only, int repeat) {
  std::vector<std::pair<std::string, std::string>> corpus;
  for (const char* name : {"en", "de", "es", "fr", "ru", "ja", "ko", "zh", "code_py", "code_c",
                           "mixed"}) {
    auto text = ossel::read_file(corpus_dir + "/" + name + ".txt");
    if (text) corpus.emplace_back(name, std::move(*text));
  }
  auto worst = ossel::read_file(corpus_dir + "/worst.txt");
  const auto small = hostile_texts(std::size_t{1} << 20);
  const auto large = hostile_texts(std::size_t{4} << 20);
  for (const Family& family : families(o200k_text)) {
    if (!only.empty() && family.name != only) continue;
    auto built = family.build();
    if (!built) {
      std::printf("%-18s %s\n", family.name.c_str(), built.error().message().c_str());
      continue;
    }
    const ChatTokenizer& tokenizer = **built;
    auto seconds = [&](const std::string& text) {
      return ossel::bench::best_seconds(repeat, [&] { (void)tokenizer.encode_ordinary(text); });
    };
    double corpus_seconds = 0;
    std::size_t corpus_bytes = 0;
    for (const auto& [name, text] : corpus) {
      corpus_seconds += seconds(text);
      corpus_bytes += text.size();
    }
    const double ordinary = corpus_seconds * 1e9 / static_cast<double>(corpus_bytes);
    std::printf("%s: corpus %.2f ns/byte\n", family.name.c_str(), ordinary);
    for (std::size_t i = 0; i < small.size(); ++i) {
      const double t1 = seconds(small[i].second), t4 = seconds(large[i].second);
      const double per_byte = t4 * 1e9 / static_cast<double>(large[i].second.size());
      std::printf("  %-12s %8.2f ns/byte  x%5.2f  growth %.2f\n", small[i].first.c_str(),
                  per_byte, per_byte / ordinary, t4 / (4 * t1));
    }
    if (worst) {
      const double per_byte = seconds(*worst) * 1e9 / static_cast<double>(worst->size());
      std::printf("  %-12s %8.2f ns/byte  x%5.2f\n", "worst.txt", per_byte, per_byte / ordinary);
    }
  }
  return 0;
}

int build_times(const std::string& o200k_text, int repeat) {
  std::printf("%-18s %10s %10s\n", "tokenizer", "best ms", "median ms");
  for (const Family& family : families(o200k_text)) {
    std::vector<double> times;
    std::string failure;
    for (int r = 0; r < repeat && failure.empty(); ++r) {
      const auto start = Clock::now();
      auto built = family.build();
      times.push_back(seconds_since(start) * 1e3);
      if (!built) failure = built.error().message();
    }
    if (!failure.empty()) {
      std::printf("%-18s %s\n", family.name.c_str(), failure.c_str());
      continue;
    }
    std::sort(times.begin(), times.end());
    std::printf("%-18s %10.1f %10.1f\n", family.name.c_str(), times.front(),
                times[times.size() / 2]);
  }
  return 0;
}

// A bare engine on a family's rank text and split pattern, merging with one strategy.
StatusOr<std::shared_ptr<const ossel::bpe::CoreBPE>> engine_with_merge(const std::string& family,
                                                                       const std::string& merge) {
  ossel::bpe::TokenizerOpts opts;
  opts.use_backtrack_bpe = merge == "backtracking";
  opts.use_adaptive_bpe = merge != "classic";
  std::string text;
  std::string_view pattern;
  if (family == "qwen3" || family == "nemotron3") {
    const bool is_qwen = family == "qwen3";
    auto bytes = ossel::embedded_vocab_bytes(
        is_qwen ? ossel::EmbeddedVocabFile::kQwen3Ranks : ossel::EmbeddedVocabFile::kNemotron3Ranks,
        family);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    text = std::string(*bytes);
    pattern = is_qwen ? ossel::kQwen3SplitPattern : ossel::kNemotron3SplitPattern;
  } else if (family.starts_with("kimi")) {
    auto bytes = ossel::embedded_vocab_bytes(ossel::EmbeddedVocabFile::kKimiRanks, "Kimi");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto inflated = ossel::with_context(ossel::gunzip(*bytes), "inflating");
    if (!inflated) return std::unexpected(std::move(inflated.error()));
    text = std::move(*inflated);
    pattern = ossel::kKimiSplitPattern;
  } else {
    return std::unexpected(ossel::Status(ossel::StatusCanonical::kInvalidArgument,
                                         "--merge serves qwen3, nemotron3 and kimi"));
  }
  auto ranks = ossel::parse_rank_text(text);
  if (!ranks) return std::unexpected(std::move(ranks.error()));
  auto core = ossel::bpe::CoreBPE::new_with_opts(std::move(*ranks), {}, pattern, opts);
  if (!core) {
    return std::unexpected(
        ossel::Status(ossel::StatusCanonical::kInvalidArgument, core.error().message));
  }
  return std::make_shared<const ossel::bpe::CoreBPE>(std::move(*core));
}

int usage() {
  std::fprintf(stderr,
               "usage: family_encode --build-times [--repeat N] [--o200k PATH]\n"
               "       family_encode --family NAME [--merge STRATEGY] [--repeat N] "
               "[--ids-out PATH] [--o200k PATH] FILE...\n"
               "       family_encode --worst-case CORPUS_DIR [--family NAME] [--repeat N] "
               "[--o200k PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string family_name, merge, ids_out, o200k_path, worst_case_dir;
  bool is_build_times = false;
  int repeat = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--family") {
      family_name = value();
    } else if (arg == "--merge") {
      merge = value();
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--ids-out") {
      ids_out = value();
    } else if (arg == "--o200k") {
      o200k_path = value();
    } else if (arg == "--build-times") {
      is_build_times = true;
    } else if (arg == "--worst-case") {
      worst_case_dir = value();
    } else {
      files.push_back(arg);
    }
  }
  std::string o200k_text;
  if (!o200k_path.empty()) {
    auto text = ossel::read_file(o200k_path);
    if (!text) {
      std::fprintf(stderr, "cannot read %s\n", o200k_path.c_str());
      return 1;
    }
    o200k_text = std::move(*text);
  }
  if (is_build_times) return build_times(o200k_text, repeat);
  if (!worst_case_dir.empty()) return worst_case(o200k_text, worst_case_dir, family_name, repeat);
  if (family_name.empty()) return usage();

  // The encoding function and its build.
  std::function<StatusOr<std::vector<Rank>>(std::string_view)> encode;
  const auto build_start = Clock::now();
  std::shared_ptr<const ChatTokenizer> tokenizer;
  std::shared_ptr<const ossel::bpe::CoreBPE> engine;
  if (merge.empty()) {
    const std::vector<Family> list = families(o200k_text);
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Family& f) { return f.name == family_name; });
    if (it == list.end()) return usage();
    auto built = it->build();
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().to_string().c_str());
      return 1;
    }
    tokenizer = *built;
  } else {
    auto built = engine_with_merge(family_name, merge);
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().to_string().c_str());
      return 1;
    }
    engine = *built;
  }
  std::printf("# build %.3f s\n", seconds_since(build_start));

  std::FILE* ids_file = ids_out.empty() ? nullptr : std::fopen(ids_out.c_str(), "w");
  for (const std::string& path : files) {
    auto text = ossel::read_file(path);
    if (!text) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    double best = 1e30;
    std::vector<Rank> ids;
    for (int r = 0; r < repeat; ++r) {
      const auto start = Clock::now();
      std::string error;
      if (tokenizer) {
        auto encoded = tokenizer->encode_ordinary(*text);
        if (encoded)
          ids = std::move(*encoded);
        else
          error = encoded.error().to_string();
      } else {
        auto encoded = engine->encode_ordinary(*text);
        if (encoded)
          ids = std::move(*encoded);
        else
          error = encoded.error().to_string();
      }
      best = std::min(best, seconds_since(start));
      if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return 1;
      }
    }
    ossel::bench::report_encoded_file(path, text->size(), ids, best, ids_file);
  }
  if (ids_file != nullptr) std::fclose(ids_file);
  return 0;
}
