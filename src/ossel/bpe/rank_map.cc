// RankMap construction and the hash table of tokens longer than two bytes.
//
// Build is one pass over the entries: one- and two-byte tokens go to direct tables, the others to
// an open-addressing table (linear probing, load at most 1/2). A slot holds the rank and the
// key's first 8 bytes, which is the whole key for most tokens, so most lookups read one slot and
// nothing else; longer keys also compare their tail in the byte arena. Equal keys are found
// while inserting, so a repeated key replaces the earlier rank in place. The entries are then
// sorted by rank for the decoder, and the long keys' entry indices renumbered.
//
// Measured on o200k (bench/bpe_strategies.cc): holding short keys in the slot made whole-piece
// lookups and the merges about 15% faster than slots of (hash tag, entry index) that always
// compared in the arena. Splitting off a small table of the 32k lowest ranks (the most frequent
// tokens) made the merges slower (misses probe both tables) and did not help whole pieces.
// A load of up to 4/5 (half the slots: 4 MB instead of 8 MB for o200k) encoded the corpus 1.5%
// slower (0.311 s against 0.307 s, best of 5), so the table stays at load 1/2.
#include "ossel/bpe/rank_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>

#include "ossel/base/panic.h"

namespace ossel::bpe {

namespace detail {
namespace {

constexpr std::uint64_t kMul0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kMul1 = 0xe7037ed1a0b428dbull;

// Folded 64x64->128 multiply: cheap and mixes every input bit into both halves.
inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) noexcept {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace

std::uint64_t hash_bytes(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  if (n <= 8) return hash_short(load_prefix_word(bytes), n);
  std::uint64_t h = n * kMul0;
  while (n > 8) {
    h = mum(h ^ load64(p), kMul1);
    p += 8;
    n -= 8;
  }
  // The last word overlaps the previous one; the length in h keeps such keys apart.
  return mum(h ^ load64(p + n - 8) ^ kMul1, kMul0);
}

}  // namespace detail

RankMap::RankMap() : two_byte_(65536, kNoRank) { std::fill_n(one_byte_, 256, kNoRank); }

RankMap::RankMap(RankMap&&) noexcept = default;
RankMap& RankMap::operator=(RankMap&&) noexcept = default;
RankMap::~RankMap() = default;

RankMap RankMap::build(std::span<const TokenEntry> entries) {
  RankMap map;
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  std::size_t total_bytes = 0;
  std::size_t rest_upper = 0;
  for (const TokenEntry& entry : entries) {
    total_bytes += entry.bytes.size();
    if (entry.bytes.size() != 1 && entry.bytes.size() != 2) ++rest_upper;
  }
  if (total_bytes >= std::numeric_limits<std::uint32_t>::max() || entries.size() >= kLongKey) {
    panic("RankMap: vocabulary exceeds 4 GiB of token bytes");
  }
  map.arena_.reserve(total_bytes);
  map.entries_.reserve(entries.size());
  if (rest_upper > 0) {
    std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, rest_upper * 2));
    map.slots_.assign(capacity, Slot{0, kNoRank, kEmptySlot});
    map.slot_mask_ = capacity - 1;
  }

  // Entry index per one- and two-byte key and per slot while building, to find repeated keys.
  std::vector<std::uint32_t> short_index(256 + 65536, kNone);
  std::vector<std::uint32_t> slot_entry(map.slots_.size(), kNone);
  auto append_entry = [&](std::string_view bytes, Rank rank) -> std::uint32_t {
    auto index = static_cast<std::uint32_t>(map.entries_.size());
    map.entries_.push_back(Entry{static_cast<std::uint32_t>(map.arena_.size()),
                                 static_cast<std::uint32_t>(bytes.size()), rank});
    map.arena_.insert(map.arena_.end(), bytes.begin(), bytes.end());
    return index;
  };

  for (const TokenEntry& entry : entries) {
    std::string_view bytes = entry.bytes;
    if (bytes.size() == 1 || bytes.size() == 2) {
      std::size_t key = bytes.size() == 1 ? static_cast<std::uint8_t>(bytes[0])
                                          : 256 + static_cast<std::uint8_t>(bytes[0]) * 256u +
                                                static_cast<std::uint8_t>(bytes[1]);
      if (short_index[key] == kNone) {
        short_index[key] = append_entry(bytes, entry.rank);
      } else {
        map.entries_[short_index[key]].rank = entry.rank;
      }
      continue;
    }
    std::size_t slot_index = map.find_slot(bytes);
    Slot* slot = &map.slots_[slot_index];
    if (slot->aux == kEmptySlot) {
      std::uint32_t index = append_entry(bytes, entry.rank);
      std::uint32_t aux =
          bytes.size() <= 8 ? static_cast<std::uint32_t>(bytes.size()) : (kLongKey | index);
      *slot = Slot{detail::load_prefix_word(bytes), entry.rank, aux};
      slot_entry[slot_index] = index;
      ++map.rest_count_;
    } else {
      slot->rank = entry.rank;
      map.entries_[slot_entry[slot_index]].rank = entry.rank;
    }
  }

  // Sort by rank, ties in insertion order, and renumber the table's entry indices.
  const std::size_t count = map.entries_.size();
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return map.entries_[a].rank < map.entries_[b].rank;
  });
  HugePageVector<Entry> sorted(count);
  std::vector<std::uint32_t> new_index(count);
  for (std::size_t i = 0; i < count; ++i) {
    sorted[i] = map.entries_[order[i]];
    new_index[order[i]] = static_cast<std::uint32_t>(i);
  }
  map.entries_ = std::move(sorted);
  for (Slot& slot : map.slots_) {
    if (slot.aux != kEmptySlot && (slot.aux & kLongKey)) {
      slot.aux = kLongKey | new_index[slot.aux & ~kLongKey];
    }
  }

  for (const Entry& entry : map.entries_) {
    const char* p = map.arena_.data() + entry.offset;
    if (entry.byte_len == 1) {
      map.one_byte_[static_cast<std::uint8_t>(p[0])] = entry.rank;
    } else if (entry.byte_len == 2) {
      map.two_byte_[static_cast<std::uint8_t>(p[0]) * 256u + static_cast<std::uint8_t>(p[1])] =
          entry.rank;
    }
  }

  map.distinct_rank_count_ = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 0 || map.entries_[i].rank != map.entries_[i - 1].rank) ++map.distinct_rank_count_;
  }
  if (count > 0) {
    std::uint64_t max_rank = map.entries_.back().rank;
    if (max_rank < 2 * static_cast<std::uint64_t>(count) + 1024) {
      map.entry_by_rank_.assign(max_rank + 1, 0);
      for (std::size_t i = 0; i < count; ++i) {
        map.entry_by_rank_[map.entries_[i].rank] = static_cast<std::uint32_t>(i) + 1;
      }
    }
  }
  return map;
}

namespace {

using detail::load64;

// Equality of two byte strings of the same length n > 8 whose first 8 bytes are known equal.
inline bool equal_after_word(const char* a, const char* b, std::size_t n) noexcept {
  std::size_t i = 8;
  for (; i + 8 < n; i += 8) {
    if (load64(a + i) != load64(b + i)) return false;
  }
  return load64(a + n - 8) == load64(b + n - 8);
}

}  // namespace

std::size_t RankMap::find_slot(std::string_view bytes) const noexcept {
  const std::size_t n = bytes.size();
  const std::uint64_t word = detail::load_prefix_word(bytes);
  const Slot* slots = slots_.data();
  if (n <= 8) {
    for (std::uint64_t i = detail::hash_short(word, n) & slot_mask_;; i = (i + 1) & slot_mask_) {
      const Slot& slot = slots[i];
      if ((slot.aux == n && slot.word == word) || slot.aux == kEmptySlot) return i;
    }
  }
  for (std::uint64_t i = detail::hash_bytes(bytes) & slot_mask_;; i = (i + 1) & slot_mask_) {
    const Slot& slot = slots[i];
    if (slot.aux == kEmptySlot) return i;
    if ((slot.aux & kLongKey) && slot.word == word) {
      const Entry& entry = entries_[slot.aux & ~kLongKey];
      if (entry.byte_len == n && equal_after_word(arena_.data() + entry.offset, bytes.data(), n)) {
        return i;
      }
    }
  }
}

Rank RankMap::rest_rank(std::string_view bytes) const noexcept {
  if (rest_count_ == 0 || bytes.size() == 1 || bytes.size() == 2) return kNoRank;
  // A free slot holds kNoRank.
  return slots_[find_slot(bytes)].rank;
}

std::optional<std::string_view> RankMap::token_bytes_sparse(Rank rank) const noexcept {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), rank,
                             [](Rank r, const Entry& e) { return r < e.rank; });
  if (it == entries_.begin() || (it - 1)->rank != rank) return std::nullopt;
  const Entry& entry = *(it - 1);
  return std::string_view(arena_.data() + entry.offset, entry.byte_len);
}

std::optional<Rank> RankMap::max_rank() const noexcept {
  if (entries_.empty()) return std::nullopt;
  return entries_.back().rank;
}

std::size_t RankMap::memory_bytes() const noexcept {
  return sizeof(*this) + two_byte_.capacity() * sizeof(Rank) + arena_.capacity() +
         entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(Slot) +
         entry_by_rank_.capacity() * sizeof(std::uint32_t);
}

std::string RankMap::debug_string() const { return fmt::format("RankMap(rest={})", rest_count_); }

}  // namespace ossel::bpe
