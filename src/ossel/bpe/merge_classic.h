// Classic byte-pair merge: from single bytes, repeatedly merge the adjacent pair whose
// concatenation has the lowest rank (leftmost among equals) until no pair forms a token.
//
// Two algorithms by piece length: a linear scan over a short list of parts for pieces of at most
// kClassicShortMaxBytes bytes, and rank-ordered sweeps over linked nodes for longer pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/base/panic.h"
#include "ossel/bpe/rank_map.h"

namespace ossel::bpe {

// Pieces of at most this many bytes take the short algorithm; longer ones the sweep algorithm.
inline constexpr std::size_t kClassicShortMaxBytes = 2048;

// Appends the ranks of the tokens of `piece` to `out`, in order. An empty piece appends nothing.
// Panics with "key not found" when a one-byte piece, or a final part, has no rank (only possible
// when the vocabulary lacks a single byte that occurs in the piece); `out` may then hold a prefix
// of the piece's ranks.
template <RankSource S>
void byte_pair_encode(std::string_view piece, const S& ranks, std::vector<Rank>& out);

// The part boundaries of `piece` after merging: strictly increasing positions, first 0, last
// piece.size() (a piece of n bytes gives at most n + 1 entries). Empty piece: {0}.
template <RankSource S>
std::vector<std::size_t> byte_pair_merge(const S& ranks, std::string_view piece);

// ---------------------------------------------------------------------------------------------
// Implementation.

namespace detail {

// Rank of two adjacent bytes: one array read with a RankMap.
template <RankSource S>
inline Rank pair_rank(const S& ranks, std::string_view piece, std::size_t i) {
  if constexpr (requires { ranks.two_byte_rank(std::uint8_t{}, std::uint8_t{}); }) {
    return ranks.two_byte_rank(static_cast<std::uint8_t>(piece[i]),
                               static_cast<std::uint8_t>(piece[i + 1]));
  } else {
    return ranks.rank_of(piece.substr(i, 2));
  }
}

// Rank of piece[begin, end); kNoRank for a range that does not lie inside the piece.
template <RankSource S>
inline Rank range_rank(const S& ranks, std::string_view piece, std::size_t begin, std::size_t end) {
  if (begin > end || end > piece.size()) return kNoRank;
  return ranks.rank_of(piece.substr(begin, end - begin));
}

template <RankSource S>
inline Rank rank_or_panic(const S& ranks, std::string_view bytes) {
  Rank rank = ranks.rank_of(bytes);
  if (rank == kNoRank) [[unlikely]] {
    panic("key not found");
  }
  return rank;
}

// The starting part list of both the short and the adaptive merge: one part per byte holding
// the rank of merging it with the next byte, then the two sentinels at n - 1 and n. Returns the
// lowest pair rank (kNoRank when none) with its index. `Part` has the fields `start` and `rank`.
template <class Part, RankSource S>
std::pair<Rank, std::size_t> start_byte_parts(const S& ranks, std::string_view piece,
                                              std::vector<Part>& parts) {
  using Pos = decltype(Part::start);
  const std::size_t n = piece.size();
  parts.reserve(n + 1);
  Rank min_rank = kNoRank;
  std::size_t min_index = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    Rank rank = pair_rank(ranks, piece, i);
    if (rank < min_rank) {
      min_rank = rank;
      min_index = i;
    }
    parts.push_back({static_cast<Pos>(i), rank});
  }
  parts.push_back({static_cast<Pos>(n - 1), kNoRank});
  parts.push_back({static_cast<Pos>(n), kNoRank});
  return {min_rank, min_index};
}

// Short algorithm: a contiguous list of (start, rank-of-merging-with-next) parts; each merge
// updates the two neighbouring ranks, then removes one entry. O(m * n), tiny constants.
template <RankSource S>
std::vector<std::size_t> merge_short(const S& ranks, std::string_view piece) {
  struct Part {
    std::uint32_t start;
    Rank rank;
  };
  std::vector<Part> parts;
  auto [min_rank, min_index] = start_byte_parts(ranks, piece, parts);

  // Rank of merging parts[i] with parts[i + 1] and parts[i + 2], i.e. bytes up to parts[i + 3].
  auto merged_rank = [&](std::size_t i) -> Rank {
    if (i + 3 >= parts.size()) return kNoRank;
    return ranks.rank_of(piece.substr(parts[i].start, parts[i + 3].start - parts[i].start));
  };
  while (min_rank != kNoRank) {
    std::size_t i = min_index;
    // Both updates happen before the removal, hence the reach of three entries.
    if (i > 0) parts[i - 1].rank = merged_rank(i - 1);
    parts[i].rank = merged_rank(i);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    min_rank = kNoRank;
    for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
      if (parts[j].rank < min_rank) {
        min_rank = parts[j].rank;
        min_index = j;
      }
    }
  }
  std::vector<std::size_t> bounds;
  bounds.reserve(parts.size());
  for (const Part& part : parts) bounds.push_back(part.start);
  return bounds;
}

// Long algorithm: nodes per byte position linked into a list, and a min-heap of (rank,
// position). Each sweep takes every live node whose pair has the current lowest rank r and
// merges them left to right; pairs created during the sweep (even of rank < r) wait for a later
// sweep. A node that became the right half of a merge in the sweep is dead and skipped.
// O(n log n) overall, flat arrays only.
template <RankSource S>
std::vector<std::size_t> merge_long(const S& ranks, std::string_view piece) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const std::size_t n = piece.size();
  std::vector<Rank> rank(n + 1, kNoRank);  // dead nodes also hold kNoRank
  std::vector<std::size_t> prev(n + 1), next(n + 1);
  using Item = std::pair<Rank, std::size_t>;
  std::vector<Item> heap_storage;
  heap_storage.reserve(n);
  for (std::size_t e = 0; e <= n; ++e) {
    prev[e] = e == 0 ? kNone : e - 1;
    next[e] = e == n ? kNone : e + 1;
    if (e + 2 <= n) {
      rank[e] = pair_rank(ranks, piece, e);
      if (rank[e] != kNoRank) heap_storage.push_back({rank[e], e});
    }
  }
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap(std::greater<Item>{},
                                                                        std::move(heap_storage));
  std::vector<std::size_t> sweep;
  while (!heap.empty()) {
    const Rank r = heap.top().first;
    sweep.clear();
    while (!heap.empty() && heap.top().first == r) {
      sweep.push_back(heap.top().second);  // ascending positions
      heap.pop();
    }
    for (std::size_t m : sweep) {
      if (rank[m] != r) continue;  // dead (right half of a merge in this sweep) or stale
      std::size_t p = prev[m];
      std::size_t nx = next[m];
      std::size_t nn = next[nx];
      std::size_t nnn = nn == kNone ? kNone : next[nn];
      if (p != kNone) {
        Rank new_rank = range_rank(ranks, piece, p, nn);
        if (new_rank != rank[p]) {
          rank[p] = new_rank;
          if (new_rank != kNoRank) heap.push({new_rank, p});
        }
      }
      rank[m] = nnn == kNone ? kNoRank : range_rank(ranks, piece, m, nnn);
      if (rank[m] != kNoRank) heap.push({rank[m], m});
      next[m] = nn;
      prev[nn] = m;
      rank[nx] = kNoRank;
    }
  }
  std::vector<std::size_t> bounds;
  for (std::size_t e = 0; e != kNone; e = next[e]) bounds.push_back(e);
  return bounds;
}

}  // namespace detail

template <RankSource S>
std::vector<std::size_t> byte_pair_merge(const S& ranks, std::string_view piece) {
  if (piece.empty()) return {0};
  if (piece.size() <= kClassicShortMaxBytes) return detail::merge_short(ranks, piece);
  return detail::merge_long(ranks, piece);
}

template <RankSource S>
void byte_pair_encode(std::string_view piece, const S& ranks, std::vector<Rank>& out) {
  if (piece.empty()) return;
  if (piece.size() == 1) {
    out.push_back(detail::rank_or_panic(ranks, piece));
    return;
  }
  std::vector<std::size_t> bounds = byte_pair_merge(ranks, piece);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    out.push_back(detail::rank_or_panic(ranks, piece.substr(bounds[i], bounds[i + 1] - bounds[i])));
  }
}

extern template void byte_pair_encode<RankMap>(std::string_view, const RankMap&,
                                               std::vector<Rank>&);
extern template std::vector<std::size_t> byte_pair_merge<RankMap>(const RankMap&, std::string_view);

}  // namespace ossel::bpe
