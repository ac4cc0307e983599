// Measures the BPE algorithm layer on its own: build time and memory of RankMap and
// BacktrackBpe for a rank file, then per corpus file the MB/s of the o200k scanner alone and of
// scan + whole-piece lookup + each merge strategy (classic, adaptive, backtracking), checking
// that the three strategies give identical ids.
//
// Usage: bpe_strategies <rank file> <text file>... [--repeat N] [--only classic|adaptive|backtrack]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/base64.h"
#include "ossel/bpe/backtracking.h"
#include "ossel/bpe/merge_adaptive.h"
#include "ossel/bpe/merge_classic.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/bpe/rank_map.h"

namespace {

using namespace ossel::bpe;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Resident set size in MB (from /proc/self/statm).
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * 4096.0 / 1e6;
}

// The enumerators' values 0, 1 and 2 match both the `only` numbers parsed in main and the loop
// index `s` cast to Strategy when encoding.
enum class Strategy { kClassic, kAdaptive, kBacktracking };

// Clears `out` first so one buffer can be reused across runs. A piece found whole in the rank map
// yields its single rank without merging, so the three strategies differ only on pieces that are
// not themselves tokens.
void encode_text(std::string_view text, const RankMap& ranks, const BacktrackBpe& backtrack,
                 Strategy strategy, std::vector<Rank>& out) {
  out.clear();
  for_each_o200k_piece(text, [&](Piece p) {
    std::string_view piece = text.substr(p.begin, p.end - p.begin);
    Rank rank = ranks.rank_of(piece);
    if (rank != kNoRank) {
      out.push_back(rank);
      return;
    }
    switch (strategy) {
      case Strategy::kClassic:
        byte_pair_encode(piece, ranks, out);
        break;
      case Strategy::kAdaptive:
        adaptive_encode(piece, ranks, out);
        break;
      case Strategy::kBacktracking:
        // When the backtracking encoder returns false for a piece, that piece is encoded by the
        // adaptive merge instead, so every piece still produces ids.
        if (!backtrack.encode(piece, out)) adaptive_encode(piece, ranks, out);
        break;
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <rank file> <text file>... [--repeat N]\n", argv[0]);
    return 2;
  }
  int repeat = 5;
  int only = -1;
  std::vector<const char*> files;
  // Arguments start at index 2 because argv[1] is the rank file; anything that is not a recognised
  // flag is taken as a text file.
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (std::string_view(argv[i]) == "--only" && i + 1 < argc) {
      std::string_view name = argv[++i];
      // Any name other than "classic" or "adaptive" selects backtracking (2).
      only = name == "classic" ? 0 : name == "adaptive" ? 1 : 2;
    } else {
      files.push_back(argv[i]);
    }
  }

  // Rank text: base64 of the token bytes, a blank, the rank.
  std::string rank_text = read_file(argv[1]);
  std::vector<std::string> token_storage;
  std::vector<TokenEntry> entries;
  // Lines without a blank or with base64 that fails to decode are skipped, so entries holds only
  // parsed tokens, in file order.
  for (std::size_t pos = 0; pos < rank_text.size();) {
    std::size_t eol = rank_text.find('\n', pos);
    if (eol == std::string::npos) eol = rank_text.size();
    std::string_view line(rank_text.data() + pos, eol - pos);
    pos = eol + 1;
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    auto bytes = ossel::base64::decode(line.substr(0, blank));
    if (!bytes) continue;
    token_storage.push_back(std::move(*bytes));
    entries.push_back({{}, static_cast<Rank>(std::strtoul(line.data() + blank + 1, nullptr, 10))});
  }
  // The byte views are attached only after the loop, because push_back may reallocate
  // token_storage and move its strings; indices line up because both vectors grow together.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].bytes = token_storage[i];

  // Resident size is sampled around each build, so the printed growth is that of the process,
  // beside the tables' own byte counts.
  double rss0 = resident_mb();
  auto t0 = Clock::now();
  RankMap ranks = RankMap::build(entries);
  double rank_map_s = seconds_since(t0);
  double rss1 = resident_mb();
  t0 = Clock::now();
  BacktrackBpe backtrack = BacktrackBpe::build(ranks);
  double backtrack_s = seconds_since(t0);
  double rss2 = resident_mb();
  std::printf("tokens %zu\n", ranks.size());
  std::printf("RankMap      build %6.1f ms  tables %5.1f MB  resident +%5.1f MB\n",
              rank_map_s * 1e3, ranks.memory_bytes() / 1e6, rss1 - rss0);
  std::printf("BacktrackBpe build %6.1f ms  tables %5.1f MB  resident +%5.1f MB\n",
              backtrack_s * 1e3, backtrack.memory_bytes() / 1e6, rss2 - rss1);

  std::printf("\n%-14s %9s %9s %9s %9s %9s\n", "file", "MB", "scan", "classic", "adaptive",
              "backtrack");
  // Index 0 holds the scanner alone, and indices 1 to 3 hold classic, adaptive and backtracking.
  double total_bytes = 0, total_s[4] = {0, 0, 0, 0};
  std::vector<Rank> out, reference;
  for (const char* path : files) {
    std::string text = read_file(path);
    double best[4] = {1e30, 1e30, 1e30, 1e30};
    for (int r = 0; r < repeat; ++r) {
      auto start = Clock::now();
      std::size_t count = 0;
      for_each_o200k_piece(text, [&](Piece p) { count += p.end - p.begin; });
      best[0] = std::min(best[0], seconds_since(start));
      // The pieces should cover every byte, so their summed lengths must equal the text size.
      if (count != text.size()) std::printf("scanner lost bytes in %s\n", path);
      for (int s = 0; s < 3; ++s) {
        if (only >= 0 && s != only) continue;
        start = Clock::now();
        encode_text(text, ranks, backtrack, static_cast<Strategy>(s), out);
        best[s + 1] = std::min(best[s + 1], seconds_since(start));
        // The classic output is the reference; with --only, the sole strategy's output becomes its
        // own reference, so no mismatch check runs.
        if (s == 0 || only >= 0) {
          reference = out;
        } else if (out != reference) {
          std::printf("MISMATCH in %s for strategy %d\n", path, s);
        }
      }
    }
    std::string_view name = path;
    // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, keeping the whole path.
    name = name.substr(name.find_last_of('/') + 1);
    double mb = text.size() / 1e6;
    // Each column is MB per best second, for example 2 MB in 0.01 s gives 200.
    std::printf("%-14.*s %9.2f %9.1f %9.1f %9.1f %9.1f\n", static_cast<int>(name.size()),
                name.data(), mb, mb / best[0], mb / best[1], mb / best[2], mb / best[3]);
    total_bytes += mb;
    // The "all" row divides total MB by the summed best times, a size-weighted throughput;
    // strategies skipped by --only keep 1e30 and show near zero.
    for (int s = 0; s < 4; ++s) total_s[s] += best[s];
  }
  std::printf("%-14s %9.2f %9.1f %9.1f %9.1f %9.1f\n", "all", total_bytes, total_bytes / total_s[0],
              total_bytes / total_s[1], total_bytes / total_s[2], total_bytes / total_s[3]);
  return 0;
}
