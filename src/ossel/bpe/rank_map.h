// RankMap: the vocabulary of a BPE engine as flat tables, token bytes -> rank and rank -> bytes.
//
// One- and two-byte tokens are answered by array reads; longer tokens (and an empty token, if the
// vocabulary has one) live in an open-addressing hash table whose keys are offsets into a single
// byte arena. Nothing is allocated per token and no lookup allocates.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/bpe/huge_page_allocator.h"
#include "ossel/bpe/table_image.h"

namespace ossel::bpe {

// A token's rank, which is also its id. kNoRank never names a token: it marks absence in tables
// and "this pair has no rank" inside the merges.
using Rank = std::uint32_t;
inline constexpr Rank kNoRank = 0xFFFFFFFFu;

// One vocabulary entry as handed to RankMap::build; the bytes are copied.
struct TokenEntry {
  std::string_view bytes;
  Rank rank = 0;
};

// Anything the merges can look ranks up in: `rank_of(bytes)` answers the rank of a byte string
// or kNoRank. RankMap is the fast one; the merges are templates over this concept.
template <class S>
concept RankSource = requires(const S& source, std::string_view bytes) {
  { source.rank_of(bytes) } -> std::convertible_to<Rank>;
};

namespace detail {

// Unkeyed 64-bit hash of a byte string (length mixed in first, then 8-byte words, then an
// overlapping tail word). Not resistant to chosen collisions; the keys are a fixed vocabulary.
std::uint64_t hash_bytes(std::string_view bytes) noexcept;

// Hash of a key of at most 8 bytes from its zero-padded word; equals hash_bytes on it.
inline std::uint64_t hash_short(std::uint64_t word, std::size_t byte_len) noexcept {
  unsigned __int128 r = static_cast<unsigned __int128>(word ^ 0xe7037ed1a0b428dbull) *
                        (0xa0761d6478bd642full ^ byte_len);
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// The first min(8, size) bytes as a little-endian word, zero padded. Reads only inside `bytes`.
inline std::uint64_t load_prefix_word(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  if (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  if (n >= 4) {
    // Two overlapping 4-byte reads; the shared bytes land on the same positions.
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  return static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[0])) |
         (static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[n / 2])) << (8 * (n / 2))) |
         (static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[n - 1])) << (8 * (n - 1)));
}

}  // namespace detail

// Immutable after build; any number of threads may read one RankMap at once. Move-only.
class RankMap {
 public:
  // An empty map: every lookup answers no rank.
  RankMap();

  // Builds the map from vocabulary entries. When two entries have equal bytes the later one
  // wins (the earlier rank is dropped), as inserting into a map would. Entries may share a rank;
  // `distinct_rank_count()` then falls short of `size()` and the caller decides (the engine
  // refuses such vocabularies). Ranks may have gaps and need not be sorted.
  // Cost: O(total bytes + n log n). Panics only if the token bytes exceed 4 GiB.
  static RankMap build(std::span<const TokenEntry> entries);

  RankMap(RankMap&&) noexcept;
  RankMap& operator=(RankMap&&) noexcept;
  RankMap(const RankMap&) = delete;
  RankMap& operator=(const RankMap&) = delete;
  ~RankMap();

  // ---- bytes -> rank

  // The rank of exactly these bytes, or kNoRank. One- and two-byte strings are one array read
  // (the hash table is never consulted for them); other lengths hash once, and not at all when
  // the table is empty.
  Rank rank_of(std::string_view bytes) const noexcept {
    if (bytes.size() == 1) return one_byte_[static_cast<std::uint8_t>(bytes[0])];
    if (bytes.size() == 2) {
      return two_byte_[static_cast<std::uint8_t>(bytes[0]) * 256u +
                       static_cast<std::uint8_t>(bytes[1])];
    }
    return rest_rank(bytes);
  }

  // As rank_of, as an optional: no value when the bytes are not a token.
  std::optional<Rank> get(std::string_view bytes) const noexcept {
    Rank rank = rank_of(bytes);
    if (rank == kNoRank) return std::nullopt;
    return rank;
  }

  Rank one_byte_rank(std::uint8_t byte) const noexcept { return one_byte_[byte]; }
  Rank two_byte_rank(std::uint8_t first, std::uint8_t second) const noexcept {
    return two_byte_[first * 256u + second];
  }

  // Lookup in the table of tokens whose length is neither 1 nor 2. Strings of length 1 or 2
  // are never found here.
  Rank rest_rank(std::string_view bytes) const noexcept;

  // ---- rank -> bytes

  // The bytes of the token with this rank, or nothing. The view lives as long as the map.
  // When ranks are shared, the entry that sorts last by (rank, input position) answers.
  // Inline for dense ranks: decoding calls it once per id (out of line it cost a third of a
  // Python decode of 120k ids, most of it the call and the optional returned through memory).
  std::optional<std::string_view> token_bytes(Rank rank) const noexcept {
    if (entry_by_rank_.empty() && !entries_.empty()) return token_bytes_sparse(rank);
    if (rank >= entry_by_rank_.size() || entry_by_rank_[rank] == 0) return std::nullopt;
    const Entry& entry = entries_[entry_by_rank_[rank] - 1];
    return std::string_view(arena_.data() + entry.offset, entry.byte_len);
  }

  // ---- sizes and iteration

  std::size_t size() const noexcept { return entries_.size(); }  // distinct byte strings
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t distinct_rank_count() const noexcept { return distinct_rank_count_; }
  std::size_t rest_size() const noexcept { return rest_count_; }
  // The largest rank held, or nothing for an empty map.
  std::optional<Rank> max_rank() const noexcept;

  // Entries ordered by rank (equal ranks by input position); index in [0, size()).
  TokenEntry entry(std::size_t index) const noexcept {
    const Entry& e = entries_[index];
    return TokenEntry{std::string_view(arena_.data() + e.offset, e.byte_len), e.rank};
  }

  // Bytes held by the tables (for memory reports).
  std::size_t memory_bytes() const noexcept;

  // "RankMap(rest=N)" with N the number of entries in the hash table.
  std::string debug_string() const;

  // ---- tables computed ahead of time

  // Writes what the map is built from (the token bytes and the entries in rank order) to an
  // image; `load` reads it back and rebuilds the lookup tables, giving a map equal to this one
  // (a few milliseconds for 200k tokens, against about 30 to parse and build from rank text).
  // `load` answers nothing when the image does not hold a map as `save` writes it.
  void save(TableImageWriter& out) const;
  static std::optional<RankMap> load(TableImageReader& in);

  // Same tables, slot for slot (for tests of `load`).
  friend bool operator==(const RankMap& a, const RankMap& b);

 private:
  struct Entry {
    std::uint32_t offset;  // into arena_
    std::uint32_t byte_len;
    Rank rank;
  };
  // Slot of the hash table. Keys of up to 8 bytes are held in `word` (little-endian, zero
  // padded) with their length in `aux`, so a lookup compares them without touching the arena.
  // Longer keys keep their first 8 bytes in `word` and kLongKey | entry index in `aux`.
  // aux == kEmptySlot marks a free slot.
  struct Slot {
    std::uint64_t word;
    Rank rank;
    std::uint32_t aux;
  };
  static constexpr std::uint32_t kLongKey = 0x80000000u;
  static constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;

  void index_entries();
  // Index of the slot holding `bytes` (length neither 1 nor 2), or of the free slot where it
  // would go. Requires a non-empty table.
  std::size_t find_slot(std::string_view bytes) const noexcept;
  // token_bytes when ranks are sparse: a binary search over entries_.
  std::optional<std::string_view> token_bytes_sparse(Rank rank) const noexcept;

  Rank one_byte_[256];
  std::vector<Rank> two_byte_;     // 65,536 entries, index first * 256 + second
  std::vector<char> arena_;        // every token's bytes, in entries_ order
  HugePageVector<Entry> entries_;  // sorted by rank
  HugePageVector<Slot> slots_;     // power-of-two size, load <= 1/2; empty when no rest tokens
  std::uint64_t slot_mask_ = 0;
  std::size_t rest_count_ = 0;
  std::size_t distinct_rank_count_ = 0;
  // rank -> entry index + 1 when ranks are dense (max rank < 2 * size + 1024); otherwise
  // empty and token_bytes() binary-searches entries_.
  std::vector<std::uint32_t> entry_by_rank_;
};

}  // namespace ossel::bpe
