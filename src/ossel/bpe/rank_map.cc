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
#include "ossel/bpe/table_image.h"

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

  // Sort by rank, ties in insertion order; the tables are then built over the sorted entries.
  const std::size_t count = map.entries_.size();
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return map.entries_[a].rank < map.entries_[b].rank;
  });
  HugePageVector<Entry> sorted(count);
  for (std::size_t i = 0; i < count; ++i) sorted[i] = map.entries_[order[i]];
  map.entries_ = std::move(sorted);
  map.index_entries();
  return map;
}

// Builds the lookup tables over entries_ (distinct byte strings, sorted by rank): the hash
// table filled in rank order, so that the most frequent tokens sit in their home slots and a
// map built from text and one loaded from an image hold the same slots.
void RankMap::index_entries() {
  std::fill_n(one_byte_, 256, kNoRank);
  two_byte_.assign(65536, kNoRank);
  rest_count_ = 0;
  for (const Entry& entry : entries_) rest_count_ += entry.byte_len != 1 && entry.byte_len != 2;
  slots_.clear();
  slot_mask_ = 0;
  if (rest_count_ > 0) {
    std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, rest_count_ * 2));
    slots_.assign(capacity, Slot{0, kNoRank, kEmptySlot});
    slot_mask_ = capacity - 1;
  }
  const std::size_t count = entries_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Entry& entry = entries_[i];
    const char* p = arena_.data() + entry.offset;
    if (entry.byte_len == 1) {
      one_byte_[static_cast<std::uint8_t>(p[0])] = entry.rank;
    } else if (entry.byte_len == 2) {
      two_byte_[static_cast<std::uint8_t>(p[0]) * 256u + static_cast<std::uint8_t>(p[1])] =
          entry.rank;
    } else {
      const std::string_view bytes(p, entry.byte_len);
      const std::uint32_t aux = entry.byte_len <= 8 ? entry.byte_len
                                                    : (kLongKey | static_cast<std::uint32_t>(i));
      slots_[find_slot(bytes)] = Slot{detail::load_prefix_word(bytes), entry.rank, aux};
    }
  }

  distinct_rank_count_ = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 0 || entries_[i].rank != entries_[i - 1].rank) ++distinct_rank_count_;
  }
  entry_by_rank_.clear();
  if (count > 0) {
    std::uint64_t max_rank = entries_.back().rank;
    if (max_rank < 2 * static_cast<std::uint64_t>(count) + 1024) {
      entry_by_rank_.assign(max_rank + 1, 0);
      for (std::size_t i = 0; i < count; ++i) {
        entry_by_rank_[entries_[i].rank] = static_cast<std::uint32_t>(i) + 1;
      }
    }
  }
}

void RankMap::save(TableImageWriter& out) const {
  out.put_array(std::span<const char>(arena_));
  out.put_array(std::span<const Entry>(entries_.data(), entries_.size()));
}

std::optional<RankMap> RankMap::load(TableImageReader& in) {
  RankMap map;
  if (!in.get_array(map.arena_) || !in.get_array(map.entries_)) return std::nullopt;
  if (map.entries_.size() >= kLongKey) return std::nullopt;
  // What index_entries relies on: every entry inside the arena, ranks in order, and no byte
  // string twice (a repeated key would take a second slot and hide nothing, but it is not a
  // map build() makes).
  for (std::size_t i = 0; i < map.entries_.size(); ++i) {
    const Entry& entry = map.entries_[i];
    if (entry.offset > map.arena_.size() || entry.byte_len > map.arena_.size() - entry.offset ||
        (i > 0 && entry.rank < map.entries_[i - 1].rank)) {
      return std::nullopt;
    }
  }
  map.index_entries();
  return map;
}

bool operator==(const RankMap& a, const RankMap& b) {
  return std::memcmp(a.one_byte_, b.one_byte_, sizeof a.one_byte_) == 0 &&
         same_bytes(a.two_byte_, b.two_byte_) && same_bytes(a.arena_, b.arena_) &&
         same_bytes(a.entries_, b.entries_) && same_bytes(a.slots_, b.slots_) &&
         a.slot_mask_ == b.slot_mask_ && a.rest_count_ == b.rest_count_ &&
         a.distinct_rank_count_ == b.distinct_rank_count_ &&
         same_bytes(a.entry_by_rank_, b.entry_by_rank_);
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
