// Adaptive byte-pair merge: the classic short algorithm's merge order (lowest rank, leftmost
// among equals) with bounded cost. It starts on the linear part list, counts the entries its
// removals move, and once that count exceeds 4 * (n + 1) finishes with a lazily invalidated
// min-heap over live part starts, so a pathological piece costs O(n log n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/base/panic.h"
#include "ossel/bpe/bit_field.h"
#include "ossel/bpe/merge_classic.h"
#include "ossel/bpe/rank_map.h"

namespace ossel::bpe {

// Appends the ranks of the tokens of `piece` to `out`; the tokens equal those of the classic
// short algorithm for pieces of every length. An empty piece appends nothing. Panics with
// "key not found" when a one-byte piece or a final part has no rank; `out` may then hold a
// prefix of the piece's ranks.
template <RankSource S>
void adaptive_encode(std::string_view piece, const S& ranks, std::vector<Rank>& out);

// ---------------------------------------------------------------------------------------------
// Implementation.

namespace detail {

template <class Pos, RankSource S>
void adaptive_encode_impl(std::string_view piece, const S& ranks, std::vector<Rank>& out) {
  struct Part {
    Pos start;
    Rank rank;
  };
  const std::size_t n = piece.size();
  std::vector<Part> parts;
  auto [min_rank, min_index] = start_byte_parts(ranks, piece, parts);

  auto merged_rank = [&](std::size_t i) -> Rank {
    if (i + 3 >= parts.size()) return kNoRank;
    return ranks.rank_of(piece.substr(parts[i].start, parts[i + 3].start - parts[i].start));
  };

  // ---- linear phase
  bool use_heap = false;
  const std::uint64_t shift_limit = 4 * (static_cast<std::uint64_t>(n) + 1);
  std::uint64_t shifted = 0;
  while (min_rank != kNoRank) {
    std::size_t i = min_index;
    if (i > 0) parts[i - 1].rank = merged_rank(i - 1);
    parts[i].rank = merged_rank(i);
    shifted += parts.size() - i - 2;  // entries moved by erasing i + 1
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    if (shifted > shift_limit) {
      use_heap = true;
      break;
    }
    min_rank = kNoRank;
    for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
      if (parts[j].rank < min_rank) {
        min_rank = parts[j].rank;
        min_index = j;
      }
    }
  }

  // ---- heap phase: rank by start, live starts, and (rank, start) candidates; an entry is
  // stale when its rank no longer matches rank_by_start at its start.
  if (use_heap) {
    std::vector<Rank> rank_by_start(n + 1, kNoRank);
    BitField live(n + 1, /*all_set=*/false);
    using Item = std::pair<Rank, Pos>;
    std::vector<Item> storage;
    storage.reserve(parts.size());
    for (const Part& part : parts) {
      rank_by_start[part.start] = part.rank;
      live.set(part.start);
      if (part.rank != kNoRank) storage.push_back({part.rank, part.start});
    }
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap(std::greater<Item>{},
                                                                          std::move(storage));
    while (!heap.empty()) {
      auto [r, s] = heap.top();
      heap.pop();
      if (r != rank_by_start[s]) continue;
      std::optional<std::size_t> t = live.next_set_after(s);
      if (!t) continue;
      std::optional<std::size_t> u = live.next_set_after(*t);
      std::optional<std::size_t> w = u ? live.next_set_after(*u) : std::nullopt;
      if (std::optional<std::size_t> p = live.prev_set_before(s)) {
        Rank new_rank = u ? range_rank(ranks, piece, *p, *u) : kNoRank;
        if (new_rank != rank_by_start[*p]) {
          rank_by_start[*p] = new_rank;
          if (new_rank != kNoRank) heap.push({new_rank, static_cast<Pos>(*p)});
        }
      }
      Rank new_rank = w ? range_rank(ranks, piece, s, *w) : kNoRank;
      rank_by_start[s] = new_rank;
      if (new_rank != kNoRank) heap.push({new_rank, s});
      rank_by_start[*t] = kNoRank;
      live.clear(*t);
    }
    parts.clear();
    for (std::optional<std::size_t> s = std::size_t{0}; s; s = live.next_set_after(*s)) {
      parts.push_back({static_cast<Pos>(*s), kNoRank});
    }
  }

  // ---- output
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    out.push_back(
        rank_or_panic(ranks, piece.substr(parts[i].start, parts[i + 1].start - parts[i].start)));
  }
}

}  // namespace detail

template <RankSource S>
void adaptive_encode(std::string_view piece, const S& ranks, std::vector<Rank>& out) {
  if (piece.empty()) return;
  if (piece.size() == 1) {
    out.push_back(detail::rank_or_panic(ranks, piece));
    return;
  }
  // 32-bit positions halve the part list; pieces of 4 GiB or more take 64-bit ones.
  if (piece.size() < std::numeric_limits<std::uint32_t>::max()) {
    detail::adaptive_encode_impl<std::uint32_t>(piece, ranks, out);
  } else {
    detail::adaptive_encode_impl<std::size_t>(piece, ranks, out);
  }
}

extern template void adaptive_encode<RankMap>(std::string_view, const RankMap&, std::vector<Rank>&);

}  // namespace ossel::bpe
