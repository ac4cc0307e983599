// BacktrackBpe: byte-pair encoding without simulating merges. It walks a piece left to right,
// greedily taking the longest token at the current position, and backtracks whenever the token
// just taken could not follow the previous one in a byte-pair encoding (`valid_pair`, decided by
// unwinding the merges recorded in `splits`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/bpe/huge_page_allocator.h"
#include "ossel/bpe/rank_map.h"
#include "ossel/bpe/special_matcher.h"
#include "ossel/bpe/table_image.h"

namespace ossel::bpe {

// Built once per vocabulary, immutable afterwards; any number of threads may encode with one
// encoder at once. Move-only. All tables are flat arrays: a byte trie (children contiguous and
// sorted, direct tables for the first two bytes), one record per token, and an open-addressing
// map of merged pairs behind a bit filter. For o200k (200k tokens): about 220 ms to build and
// 16.6 MB of tables (bench/bpe_strategies.cc); loaded from its saved image (`load`) in about
// 25 ms, most of it the trie and the page faults of fresh memory.
//
// Token ids: tokens are numbered 0..N-1 in ascending rank order. When the vocabulary's ranks are
// exactly 0..N-1 (every shipped vocabulary) ids and ranks coincide; otherwise the encoder maps
// ids back to ranks on output, so `encode` always emits ranks.
//
// Exactness. The encoder is built on each token's last merge (`split`), taken from the
// rank-ordered merge of the token's own bytes, and it decides a pair by unwinding these merges
// in id order. That gives the byte-pair encoding when every token a piece holds is formed by
// merging two tokens of lower rank. Trained vocabularies are not all like that, so each token
// is classified when the encoder is built:
//  - merged: its bytes merge, in rank order, into two lower-ranked tokens and then into it;
//  - base: one byte;
//  - unreachable: the merge of its own bytes never forms it (it stops at three or more parts).
//    The merge never forms it inside a longer piece either, so it is left out of the search;
//    only the whole-piece lookup, which comes first, emits it;
//  - out of order: it is formed from a token of higher rank (or its parts are not tokens). A
//    piece that holds the bytes of such a token anywhere is refused by `encode`, and the
//    caller merges it.
// Among the shipped vocabularies o200k, Qwen3, Kimi and DeepSeek have only merged and base
// tokens; Nemotron 3 has 1,000 unreachable ones (its special spellings at ranks 0..999); GLM
// has 893 unreachable and 153 out of order, Qwen3.5 201 and 27.
class BacktrackBpe {
 public:
  // What the build found for a token id (see above); kIgnored: an empty token, or a spelling
  // repeated under a higher id.
  enum class TokenKind : std::uint8_t { kBase, kMerged, kUnreachable, kOutOfOrder, kIgnored };

  // Builds from token byte strings in rank order: token i has rank (and id) i. Empty strings
  // never match; if two strings are equal the lower id is the one found.
  static BacktrackBpe build(std::span<const std::string_view> tokens_by_rank);

  // Builds from a rank map's entries (ranks may have gaps; the map's ranks are emitted).
  static BacktrackBpe build(const RankMap& ranks);

  BacktrackBpe(BacktrackBpe&&) noexcept;
  BacktrackBpe& operator=(BacktrackBpe&&) noexcept;
  BacktrackBpe(const BacktrackBpe&) = delete;
  BacktrackBpe& operator=(const BacktrackBpe&) = delete;
  ~BacktrackBpe();

  // Appends the ranks of the piece's byte-pair encoding to `out` and returns true; an empty
  // piece appends nothing. Returns false, with `out` unchanged, when the piece holds the bytes
  // of an out-of-order token or the search finds no encoding (a vocabulary lacking a single
  // byte): the caller then merges the piece. Allocates nothing for pieces of up to
  // BitField::kInlineBits - 1 bytes beyond the growth of `out`.
  [[nodiscard]] bool encode(std::string_view piece, std::vector<Rank>& out) const;

  // True when token id t2 may directly follow token id t1 in a byte-pair encoding.
  bool valid_pair(std::uint32_t t1, std::uint32_t t2) const;

  std::size_t token_count() const noexcept { return token_offsets_.size() - 1; }
  // Tokens left out of the search because no merge forms them, and tokens whose bytes make
  // `encode` refuse a piece.
  std::size_t unreachable_count() const noexcept { return unreachable_count_; }
  std::size_t out_of_order_count() const noexcept {
    return out_of_order_ ? out_of_order_->pattern_count() : 0;
  }

  // ---- tables, exposed for tests; ids as above, kNoRank means none.

  // The longest token that is a prefix of token `id` without its last byte.
  std::uint32_t prefix_token(std::uint32_t id) const { return info_[id].prefix; }
  // The pair (left, right) token `id` is last merged from, or (id, id) for a base, unreachable
  // or out-of-order token.
  std::pair<std::uint32_t, std::uint32_t> split(std::uint32_t id) const {
    return {info_[id].left, info_[id].right};
  }
  TokenKind kind(std::uint32_t id) const { return kind_[id]; }
  std::string_view token(std::uint32_t id) const {
    return std::string_view(token_bytes_.data() + token_offsets_[id],
                            token_offsets_[id + 1] - token_offsets_[id]);
  }
  // Id of the longest token that is a prefix of `text`, or kNoRank.
  std::uint32_t longest_prefix(std::string_view text) const noexcept;

  // Bytes held by the tables (for memory reports).
  std::size_t memory_bytes() const noexcept;

  // "BacktrackBpe(tokens=N)".
  std::string debug_string() const;

  // ---- tables computed ahead of time

  // Writes what is costly to compute (each token's kind, length, prefix token and split, and
  // the searchable tokens in byte order) to an image; `load` reads it back over the same rank
  // map and builds the trie and the pair map from it without a merge or a sort, giving an
  // encoder equal to this one. `load` answers nothing when the image does not hold an encoder
  // as `save` writes it for this map, or names a token the map lacks.
  void save(TableImageWriter& out) const;
  static std::optional<BacktrackBpe> load(TableImageReader& in, const RankMap& ranks);

  // Same tables (for tests of `load`).
  friend bool operator==(const BacktrackBpe& a, const BacktrackBpe& b);

 private:
  // What the search needs of a token, in one place: its length, its `prefix_token` and its
  // split (left, right).
  struct TokenInfo {
    std::uint32_t byte_len;
    std::uint32_t prefix;
    std::uint32_t left;
    std::uint32_t right;
  };

  BacktrackBpe();
  static BacktrackBpe build_from(std::span<const std::string_view> tokens,
                                 std::vector<Rank> rank_by_id, const RankMap& ranks);
  struct Classified {
    std::vector<std::uint32_t> left;  // kMerged: the id of the left part
    std::vector<std::uint32_t> right;
  };
  void take_tokens(const RankMap& ranks);
  void store_tokens(std::span<const std::string_view> tokens);
  void compute_tables(const RankMap& ranks);
  Classified classify(const RankMap& ranks);
  std::vector<std::uint32_t> searchable_ids_by_bytes() const;
  void build_trie(std::span<const std::uint32_t> sorted);
  void build_splits(const Classified& classified);
  void index_merges();
  std::uint32_t merged_pair(std::uint32_t left, std::uint32_t right) const noexcept;
  void insert_pair(std::uint32_t left, std::uint32_t right, std::uint32_t merged);
  std::uint32_t id_of_rank(Rank rank) const noexcept;

  // Token storage: token id's bytes are token_bytes_[token_offsets_[id], token_offsets_[id+1]).
  std::string token_bytes_;
  std::vector<std::uint32_t> token_offsets_;
  std::vector<Rank> rank_by_id_;  // empty when id == rank for every token

  // Trie over the token bytes. Node 0 is the root. The children of a node are contiguous from
  // `first_child` and sorted by label; `token` is the id of the token spelled by the path to
  // the node, or kNoRank. A node with up to kInlineLabels children repeats their labels, so a
  // step down usually reads one node; a node with more children has a 256-bit map of its
  // labels in wide_labels_ (index in `wide`), and the child is found by counting bits.
  // depth1_/depth2_ map the first one and two bytes straight to their node (0 when absent).
  static constexpr std::size_t kInlineLabels = 4;
  struct TrieNode {
    std::uint32_t first_child;
    std::uint32_t token;
    std::uint16_t child_count;
    std::uint8_t label;
    std::uint8_t spare;
    union {
      std::uint8_t child_labels[kInlineLabels];
      std::uint32_t wide;
    };
  };
  struct LabelMap {
    std::uint64_t bits[4];
  };
  std::uint32_t find_child(std::uint32_t node, std::uint8_t byte) const noexcept;
  HugePageVector<TrieNode> nodes_;
  std::vector<LabelMap> wide_labels_;
  std::vector<std::uint32_t> depth1_;
  std::vector<std::uint32_t> depth2_;

  HugePageVector<TokenInfo> info_;
  // merged_pairs: open addressing with linear probing over a power-of-two table. A slot holds
  // only the merged token's id (kNoRank when free); its key is that token's split, so slots are
  // 4 bytes and the table of 200k pairs stays at 2 MB.
  HugePageVector<std::uint32_t> pairs_;
  std::uint64_t pair_mask_ = 0;
  // One bit per hash of a merged pair: a clear bit proves a pair unmerged without touching
  // pairs_ (about 60% of the lookups of an encoding).
  std::vector<std::uint64_t> pair_filter_;
  std::uint32_t pair_filter_shift_ = 64;

  std::vector<TokenKind> kind_;
  std::size_t unreachable_count_ = 0;
  // The bytes of every out-of-order token; absent when there is none.
  std::optional<SpecialMatcher> out_of_order_;
};

}  // namespace ossel::bpe
