// encode_file: encodes files with a rank-text vocabulary and a split pattern, and reports the
// ids and the time. Used by tokenize_vs_peers.py to compare against peers on the same inputs.
//
//   encode_file --vocab RANKS [--pattern TEXT | --pattern-file PATH] [--repeat N]
//               [--ids-out PATH] [--o200k-chat] FILE...
//
// Without --pattern the o200k split pattern is used. --o200k-chat builds the o200k chat
// tokenizer (its special block) instead of a bare engine. For each FILE one line goes to stdout:
//   FILE <bytes> <ids> <best seconds over N runs> <MB/s>
// and with --ids-out the ids of every file, one file per line, space-separated, are written
// there. The build time and resident memory are printed first as "# build ..." lines.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "encoded_file_report.h"
#include "ossel/base/status.h"
#include "ossel/bpe/core_bpe.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/tokenizers/public_core_bpe.h"
#include "ossel/tokenizers/rank_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resident set size in KiB, from /proc/self/status.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int usage() {
  std::fprintf(stderr,
               "usage: encode_file --vocab RANKS [--pattern TEXT | --pattern-file PATH] "
               "[--repeat N] [--ids-out PATH] [--o200k-chat] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string vocab_path, pattern(ossel::bpe::kO200kSplitPattern), ids_out;
  int repeat = 1;
  bool o200k_chat = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--vocab") {
      vocab_path = value();
    } else if (arg == "--pattern") {
      pattern = value();
    } else if (arg == "--pattern-file") {
      auto text = ossel::read_file(value());
      if (!text) return usage();
      pattern = *text;
      while (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::stoi(value()));
    } else if (arg == "--ids-out") {
      ids_out = value();
    } else if (arg == "--o200k-chat") {
      o200k_chat = true;
    } else {
      files.push_back(arg);
    }
  }
  if (vocab_path.empty()) return usage();

  auto rank_text = ossel::read_file(vocab_path);
  if (!rank_text) {
    std::fprintf(stderr, "cannot read %s: %s\n", vocab_path.c_str(),
                 rank_text.error().to_string().c_str());
    return 1;
  }
  const long rss_before = resident_kib();
  const auto build_start = Clock::now();
  std::shared_ptr<const ossel::bpe::CoreBPE> core;
  std::size_t table_bytes = 0;
  if (o200k_chat) {
    auto tokenizer = ossel::build_o200k_base_chat_tokenizer(*rank_text);
    if (!tokenizer) {
      std::fprintf(stderr, "%s\n", tokenizer.error().to_string().c_str());
      return 1;
    }
    core = tokenizer->shared_core();
    table_bytes = tokenizer->memory_bytes();
  } else {
    auto ranks = ossel::parse_rank_text(*rank_text);
    if (!ranks) {
      std::fprintf(stderr, "%s\n", ranks.error().to_string().c_str());
      return 1;
    }
    auto built = ossel::bpe::CoreBPE::create(std::move(*ranks), {}, pattern);
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().message.c_str());
      return 1;
    }
    core = std::make_shared<const ossel::bpe::CoreBPE>(std::move(*built));
    table_bytes = core->memory_bytes();
  }
  const double build_seconds = std::chrono::duration<double>(Clock::now() - build_start).count();
  const long rss_after = resident_kib();
  std::printf("# build %.3f s, resident +%.1f MB, tables %.1f MB, variant %s\n", build_seconds,
              (rss_after - rss_before) / 1024.0, table_bytes / 1048576.0,
              core->variant() == ossel::bpe::CoreBPE::Variant::kO200KFastParser ? "o200k-scanner"
                                                                                : "regex");

  std::FILE* ids_file = nullptr;
  if (!ids_out.empty()) ids_file = std::fopen(ids_out.c_str(), "w");
  for (const std::string& path : files) {
    auto text = ossel::read_file(path);
    if (!text) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    double best = 1e30;
    std::vector<ossel::bpe::Rank> ids;
    for (int r = 0; r < repeat; ++r) {
      const auto start = Clock::now();
      auto encoded = core->encode_ordinary(*text);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!encoded) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), encoded.error().to_string().c_str());
        return 1;
      }
      best = std::min(best, seconds);
      ids = std::move(*encoded);
    }
    ossel::bench::report_encoded_file(path, text->size(), ids, best, ids_file);
  }
  if (ids_file) std::fclose(ids_file);
  return 0;
}
