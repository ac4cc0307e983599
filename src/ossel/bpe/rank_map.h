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
  std::optional<std::string_view> token_bytes(Rank rank) const noexcept;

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

 private:
  struct Entry {
    std::uint32_t offset;    // into arena_
    std::uint32_t byte_len;
    Rank rank;
  };
  // Slot of the hash table: entry index + 1 (0 = empty) and the hash's top 32 bits, compared
  // before touching the arena.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t entry_plus_one;
  };

  Rank one_byte_[256];
  std::vector<Rank> two_byte_;     // 65,536 entries, index first * 256 + second
  std::vector<char> arena_;        // every token's bytes, in entries_ order
  std::vector<Entry> entries_;     // sorted by rank
  std::vector<Slot> slots_;        // power-of-two size, or empty when no rest tokens
  std::uint64_t slot_mask_ = 0;
  std::size_t rest_count_ = 0;
  std::size_t distinct_rank_count_ = 0;
  // rank -> entry index + 1 when ranks are dense (max rank < 2 * size + 1024); otherwise
  // empty and token_bytes() binary-searches entries_.
  std::vector<std::uint32_t> entry_by_rank_;
};

}  // namespace ossel::bpe
