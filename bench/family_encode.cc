// family_encode: builds the family tokenizers from the embedded vocabularies and encodes files
// with them; used by tokenize_vs_peers.py to compare against peers on the same inputs.
//
//   family_encode --build-times [--repeat N] [--o200k PATH]
//   family_encode --family NAME [--merge STRATEGY] [--repeat N] [--ids-out PATH] FILE...
//
// --build-times builds every family tokenizer whose vocabulary is embedded N times through its
// loader (decompression included) and prints the best and median time of each.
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
#include <string>
#include <vector>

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
               "[--ids-out PATH] [--o200k PATH] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string family_name, merge, ids_out, o200k_path;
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
