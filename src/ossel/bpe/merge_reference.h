// The byte-pair merge in its plainest form, kept beside the fast strategies so tests can compare
// every strategy with it. Quadratic and allocating; never used for encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/panic.h"
#include "ossel/bpe/rank_map.h"

namespace ossel::bpe {

// Start with one part per byte; while some adjacent pair of parts concatenates to a token,
// merge the pair with the lowest rank (the leftmost among equal ranks). Returns the ranks of the
// final parts; panics with "key not found" when a final part is not a token.
template <RankSource S>
std::vector<Rank> reference_byte_pair_encode(std::string_view piece, const S& ranks) {
  std::vector<std::string> parts;
  for (char byte : piece) parts.emplace_back(1, byte);
  while (true) {
    Rank best = kNoRank;
    std::size_t best_index = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Rank rank = ranks.rank_of(parts[i] + parts[i + 1]);
      if (rank < best) {
        best = rank;
        best_index = i;
      }
    }
    if (best == kNoRank) break;
    parts[best_index] += parts[best_index + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best_index) + 1);
  }
  std::vector<Rank> out;
  for (const std::string& part : parts) {
    Rank rank = ranks.rank_of(part);
    if (rank == kNoRank) panic("key not found");
    out.push_back(rank);
  }
  return out;
}

}  // namespace ossel::bpe
