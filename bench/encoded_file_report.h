// The output of the file-encoding benchmarks (encode_file, family_encode), which
// tokenize_vs_peers.py reads: one line per file on stdout and, optionally, the file's ids.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "ossel/bpe/rank_map.h"

namespace ossel::bench {

// Prints "FILE <bytes> <ids> <best seconds> <MB/s>" and, when `ids_file` is open, writes the ids
// there on one line, space-separated.
inline void report_encoded_file(const std::string& path, std::size_t byte_len,
                                const std::vector<bpe::Rank>& ids, double best_seconds,
                                std::FILE* ids_file) {
  std::printf("%s %zu %zu %.6f %.2f\n", path.c_str(), byte_len, ids.size(), best_seconds,
              byte_len / best_seconds / 1e6);
  if (ids_file == nullptr) return;
  std::string line;
  line.reserve(ids.size() * 7);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) line += ' ';
    line += fmt::format("{}", ids[i]);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), ids_file);
}

}  // namespace ossel::bench
