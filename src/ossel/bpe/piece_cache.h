// PieceCache: a per-thread cache from recent pieces to their ids, in front of the whole-piece
// lookup and the merges. Natural text repeats its pieces (words with their leading space, runs
// of punctuation), so most pieces are answered by one probe into a table that stays in the
// core's own caches instead of a probe into the large vocabulary table and, for pieces that are
// not tokens, a merge.
//
// Layout: two-way sets of 64-byte entries (one cache line each), the newer entry of a set first.
// Two ways of 2 MiB in all matched one way of 4 MiB on the corpus (en 104 against 111 MB/s,
// ru 71 against 70, code 110 against 113) at half the memory. Tried without gain (o200k, best
// of 4 x 30 runs): 1 MiB of two-way sets (en 125 -> 113, code 127 -> 104, ru 68 -> 59); the
// table on a 2 MiB-aligned transparent huge page (unchanged); a 256-entry table in front that
// takes each hit of the large one (en 118 -> 110, code 120 -> 114); a 2,048-entry table of
// three-byte tokens in front of the rank map (within 3%); the key loaded as 32 bytes and masked
// by a table instead of per-length loads (en 121 -> 113, code 123 -> 111).
//
// Bounds: each thread that encodes gets one cache of kEntryCount entries (2 MiB), allocated on
// its first encode and freed when the thread ends. At most kMaxLiveCaches caches exist at once
// (20 MiB per process; with the table of Python ints of the binding, at most 10 MiB, and its
// reference tallies, at most 1.9 MiB, the encoding caches stay within 32 MiB); a thread that finds the budget spent encodes without a
// cache. Nothing is shared between threads but the count of live caches, written only when a
// thread creates or drops its cache, never per call. A forked child counts only the cache of
// the thread that forked, the one thread it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ossel/bpe/rank_map.h"

namespace ossel::bpe {

class PieceCache {
 public:
  // Pieces longer than this, or with more ids than kMaxIds, are never cached.
  static constexpr std::size_t kMaxKeyBytes = 32;
  static constexpr std::size_t kMaxIds = 5;
  // Shorter pieces are one array read in the rank map (one or two bytes) or one probe of a slot
  // that holds the key itself (three), as cheap as a cache probe: caching three-byte pieces made
  // runs of digits 20% slower and nothing faster.
  static constexpr std::size_t kMinKeyBytes = 4;
  static constexpr std::size_t kEntryCount = std::size_t{1} << 15;
  static constexpr std::size_t kMaxLiveCaches = 10;

  // The calling thread's cache, created on first use; null when caching is switched off for
  // this thread or kMaxLiveCaches caches are live in the process.
  static PieceCache* for_this_thread() noexcept;

  // Switches the calling thread's cache use on or off (on by default). Tests and fuzz targets
  // compare encodings with and without the cache.
  static void set_enabled_for_this_thread(bool is_enabled) noexcept;

  // Number of caches currently allocated in the process.
  static std::size_t live_cache_count() noexcept;

  // Appends the cached ids of `piece` under `engine_tag` to `out` and returns true, or returns
  // false leaving `out` untouched. `piece` must be kMinKeyBytes..kMaxKeyBytes long.
  [[gnu::always_inline]] bool find(std::uint64_t engine_tag, std::string_view piece,
                                   std::vector<Rank>& out) noexcept {
    Key key = make_key(piece);
    const Entry* set = &entries_[set_of(engine_tag, key)];
    const Entry* entry = matches(set[0], engine_tag, key)   ? &set[0]
                         : matches(set[1], engine_tag, key) ? &set[1]
                                                            : nullptr;
    if (entry == nullptr) return false;
    if (entry->id_count == 1) {
      out.push_back(entry->ids[0]);
    } else {
      out.insert(out.end(), entry->ids, entry->ids + entry->id_count);
    }
    return true;
  }

  // Stores the ids of `piece` (1..kMaxIds of them; other counts are ignored), replacing
  // whatever held its slot. `piece` must be kMinKeyBytes..kMaxKeyBytes long.
  void insert(std::uint64_t engine_tag, std::string_view piece, const Rank* ids,
              std::size_t id_count) noexcept {
    if (id_count == 0 || id_count > kMaxIds) return;
    Key key = make_key(piece);
    // The newest entry of a set goes first; the older one moves to the second way, dropping
    // what was there.
    Entry* set = &entries_[set_of(engine_tag, key)];
    set[1] = set[0];
    Entry& entry = set[0];
    entry.engine_tag = engine_tag;
    for (int i = 0; i < 4; ++i) entry.words[i] = key.words[i];
    entry.byte_len = static_cast<std::uint8_t>(key.byte_len);
    entry.id_count = static_cast<std::uint8_t>(id_count);
    for (std::size_t i = 0; i < id_count; ++i) entry.ids[i] = ids[i];
  }

  // A process-unique tag for a new engine (never 0, never reused).
  static std::uint64_t next_engine_tag() noexcept;

  ~PieceCache();
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

 private:
  // One cache line: the piece's bytes zero padded, the engine, lengths and ids. engine_tag 0
  // marks a free entry.
  struct alignas(64) Entry {
    std::uint64_t words[4];
    std::uint64_t engine_tag;
    std::uint8_t byte_len;
    std::uint8_t id_count;
    Rank ids[kMaxIds];
  };
  static_assert(sizeof(Entry) == 64);

  struct Key {
    std::uint64_t words[4];
    std::size_t byte_len;
  };

  // The piece as four zero-padded little-endian words; reads only inside the piece.
  static Key make_key(std::string_view piece) noexcept {
    Key key{{0, 0, 0, 0}, piece.size()};
    const std::size_t n = piece.size();
    for (std::size_t w = 0; w * 8 < n; ++w) {
      key.words[w] = detail::load_prefix_word(piece.substr(w * 8));
    }
    return key;
  }

  static bool matches(const Entry& entry, std::uint64_t engine_tag, const Key& key) noexcept {
    return entry.engine_tag == engine_tag && entry.byte_len == key.byte_len &&
           entry.words[0] == key.words[0] && entry.words[1] == key.words[1] &&
           entry.words[2] == key.words[2] && entry.words[3] == key.words[3];
  }

  // Index of the first of the two entries of the set that may hold the piece.
  static std::size_t set_of(std::uint64_t engine_tag, const Key& key) noexcept {
    std::uint64_t h = (key.words[0] ^ engine_tag) * 0x9E3779B97F4A7C15ull;
    h ^= (key.words[1] + key.byte_len) * 0xC2B2AE3D27D4EB4Full;
    h ^= key.words[2] * 0x165667B19E3779F9ull;
    h ^= key.words[3] * 0x27D4EB2F165667C5ull;
    return static_cast<std::size_t>((h ^ (h >> 29)) >> 17) & (kEntryCount - 2);
  }

  explicit PieceCache(Entry* entries) noexcept;

  Entry* entries_;  // kEntryCount of them, owned
};

}  // namespace ossel::bpe
