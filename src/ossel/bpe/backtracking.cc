// Backtracking byte-pair encoder: construction of its tables and the encoding search.
//
// Idea: the byte-pair encoding of a piece is the unique sequence of tokens covering it in which
// every adjacent pair is "valid", i.e. the merge procedure would not have merged across the
// boundary first. The encoder takes the longest token at each position and, when the new token
// cannot follow the previous one, tries that token's shorter prefixes; when none fits it clears
// the position in a bit field (no valid encoding of the prefix ends there) and backtracks.
//
// Tables: a byte trie over the tokens a merge can form (children contiguous and sorted, with
// direct tables for the first one and two bytes) for the longest-prefix search; per token the
// longest token that is a proper prefix of it (`prefix_token`) and its last merge (`splits`),
// read off the rank-ordered merge of its own bytes; an open-addressing map from merged pairs
// to the merged token for `valid_pair`. Classifying the tokens costs one short merge per token
// (see the header for what it decides).
//
// Where the time goes (o200k, corpus pieces that are not whole tokens): the trie walks and the
// merged-pair lookups, both bound by memory latency. Measured choices: the bit filter in front
// of the pair map (a clear bit answers about 58% of lookups; without it encoding is about 30%
// slower); 4-byte pair slots checked against the token records (2 MB) rather than 16-byte
// slots holding the key (8 MB); depth-first trie layout (single-child chains consecutive,
// walks about 10% faster than breadth-first). A per-thread memo of valid_pair answers gained
// under 5% end to end and was left out. A filter of 8 bits per pair (200 KB, fits the cache
// better but answers fewer lookups) encoded the o200k corpus 2% slower than 16 bits.
// Prefetching the trie node where the next walk starts (the candidate is usually accepted)
// while valid_pair runs gained under 1% over the o200k corpus (4% on Chinese) and was left out.
// Trie layouts tried against this one (samples in longest_prefix over the o200k corpus, 15
// encodes of every file, about 20k samples in all; this layout 4840-4910): seven inline labels
// matched in one 64-bit word 4870; plus a direct table for three-byte UTF-8 characters (512 KB)
// 4730-4990; plus up to seven bytes of a single-child chain matched per node read 4730-5180;
// breadth-first for the first three or four levels, depth-first below 4715/4856; heaviest child
// expanded first: no change end to end; subtrees with the lowest ids packed first 5930. End to
// end (best of 10) the chain variant encoded the corpus in 0.275-0.278 s against 0.277-0.289 s,
// inside the noise. Most walk time is the first read of a node outside the direct tables, which
// none of these layouts avoids; the layout was kept.
#include "ossel/bpe/backtracking.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>

#include "ossel/base/panic.h"
#include "ossel/bpe/bit_field.h"

namespace ossel::bpe {

namespace {

constexpr std::uint32_t kNone = kNoRank;

inline std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) noexcept {
  return (static_cast<std::uint64_t>(left) << 32) | right;
}

// Population count without the POPCNT instruction, which the baseline x86-64 target lacks
// (std::popcount would call a library routine there).
inline std::uint32_t count_bits(std::uint64_t x) noexcept {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// Answers of valid_pair for one long piece; see encode. Empty (and unused) for short pieces.
struct PairMemo {
  static constexpr std::size_t kMinPiece = 256;
  static constexpr std::size_t kSize = 1024;
  struct Entry {
    std::uint64_t key;
    bool valid;
  };
  std::vector<Entry> entries;
  explicit PairMemo(std::size_t piece_len) {
    // No pair of ids is all ones in both halves, so that key marks a free entry.
    if (piece_len >= kMinPiece) entries.assign(kSize, Entry{~std::uint64_t{0}, false});
  }
  bool enabled() const noexcept { return !entries.empty(); }
  Entry& at(std::uint32_t left, std::uint32_t right) {
    return entries[(left * 0x9e3779b1u ^ right * 0x85ebca6bu) % kSize];
  }
};

inline std::uint64_t pair_hash(std::uint64_t key) noexcept {
  // Fibonacci hashing of the 64-bit key; the top bits are the best mixed.
  std::uint64_t h = key * 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

}  // namespace

BacktrackBpe::BacktrackBpe() = default;
BacktrackBpe::BacktrackBpe(BacktrackBpe&&) noexcept = default;
BacktrackBpe& BacktrackBpe::operator=(BacktrackBpe&&) noexcept = default;
BacktrackBpe::~BacktrackBpe() = default;

BacktrackBpe BacktrackBpe::build(std::span<const std::string_view> tokens_by_rank) {
  // The merges that classify the tokens look ranks up by bytes. A repeated spelling keeps its
  // lowest id (the later copies are ignored), as the search finds that one.
  std::vector<TokenEntry> entries;
  entries.reserve(tokens_by_rank.size());
  for (std::size_t i = tokens_by_rank.size(); i-- > 0;) {
    entries.push_back({tokens_by_rank[i], static_cast<Rank>(i)});
  }
  RankMap ranks = RankMap::build(entries);
  return build_from(tokens_by_rank, {}, ranks);
}

BacktrackBpe BacktrackBpe::build(const RankMap& ranks) {
  BacktrackBpe bpe;
  bpe.take_tokens(ranks);
  bpe.compute_tables(ranks);
  return bpe;
}

BacktrackBpe BacktrackBpe::build_from(std::span<const std::string_view> tokens,
                                      std::vector<Rank> rank_by_id, const RankMap& ranks) {
  BacktrackBpe bpe;
  bpe.store_tokens(tokens);
  bpe.rank_by_id_ = std::move(rank_by_id);
  bpe.compute_tables(ranks);
  return bpe;
}

// Everything but the token storage, from the merges of every token's bytes.
void BacktrackBpe::compute_tables(const RankMap& ranks) {
  Classified classified = classify(ranks);
  build_trie(searchable_ids_by_bytes());
  build_splits(classified);
}

// Token i is the map's entry i; ranks are kept per id only when they are not the ids.
void BacktrackBpe::take_tokens(const RankMap& ranks) {
  std::vector<std::string_view> tokens(ranks.size());
  rank_by_id_.assign(ranks.size(), 0);
  bool is_identity = true;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    TokenEntry entry = ranks.entry(i);
    tokens[i] = entry.bytes;
    rank_by_id_[i] = entry.rank;
    is_identity = is_identity && entry.rank == i;
  }
  if (is_identity) rank_by_id_.clear();
  store_tokens(tokens);
}

void BacktrackBpe::store_tokens(std::span<const std::string_view> tokens) {
  std::size_t total_bytes = 0;
  for (std::string_view token : tokens) total_bytes += token.size();
  if (total_bytes >= std::numeric_limits<std::uint32_t>::max() ||
      tokens.size() >= std::numeric_limits<std::uint32_t>::max()) {
    panic("BacktrackBpe: vocabulary exceeds 4 GiB of token bytes");
  }
  token_bytes_.clear();
  token_bytes_.reserve(total_bytes);
  token_offsets_.clear();
  token_offsets_.reserve(tokens.size() + 1);
  token_offsets_.push_back(0);
  for (std::string_view token : tokens) {
    token_bytes_.append(token);
    token_offsets_.push_back(static_cast<std::uint32_t>(token_bytes_.size()));
  }
}

std::uint32_t BacktrackBpe::id_of_rank(Rank rank) const noexcept {
  if (rank_by_id_.empty()) return rank < token_count() ? rank : kNone;
  // Ids are numbered in ascending rank order.
  auto it = std::lower_bound(rank_by_id_.begin(), rank_by_id_.end(), rank);
  if (it == rank_by_id_.end() || *it != rank) return kNone;
  return static_cast<std::uint32_t>(it - rank_by_id_.begin());
}

namespace {

// The rank-ordered merge of a token's bytes with the token itself hidden: it stops exactly
// where the merge of those bytes stands before the token could form. Returns the number of
// parts left and, when two are left, the length of the first. The part list is the caller's,
// reused from token to token (the build runs this once per token).
struct HiddenMerge {
  struct Part {
    std::uint32_t start;
    Rank rank;  // of merging this part with the next
  };
  std::vector<Part> parts;

  std::pair<std::size_t, std::size_t> run(const RankMap& ranks, std::string_view bytes,
                                           Rank hidden) {
    auto rank_of = [&](std::size_t begin, std::size_t end) -> Rank {
      Rank rank = ranks.rank_of(bytes.substr(begin, end - begin));
      return rank == hidden ? kNoRank : rank;
    };
    const std::size_t n = bytes.size();
    parts.clear();
    for (std::size_t i = 0; i + 1 < n; ++i) {
      parts.push_back({static_cast<std::uint32_t>(i), rank_of(i, i + 2)});
    }
    parts.push_back({static_cast<std::uint32_t>(n - 1), kNoRank});
    parts.push_back({static_cast<std::uint32_t>(n), kNoRank});
    // As the short merge: the lowest rank, leftmost among equals; the two neighbouring ranks
    // are updated before the removal.
    while (true) {
      std::size_t i = 0;
      Rank min_rank = kNoRank;
      for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
        if (parts[j].rank < min_rank) {
          min_rank = parts[j].rank;
          i = j;
        }
      }
      if (min_rank == kNoRank) break;
      if (i > 0) {
        parts[i - 1].rank =
            i + 2 < parts.size() ? rank_of(parts[i - 1].start, parts[i + 2].start) : kNoRank;
      }
      parts[i].rank = i + 3 < parts.size() ? rank_of(parts[i].start, parts[i + 3].start) : kNoRank;
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    const std::size_t count = parts.size() - 1;  // the end sentinel is not a part
    return {count, count == 2 ? parts[1].start : 0};
  }
};

}  // namespace

// Runs the rank-ordered merge over every token's bytes with the token itself hidden. Two parts
// left means the merge forms the token from them, last; more means it never forms the token.
// A part that is not a token, or that has a higher rank than the token, makes the token out of
// order: the id order the search unwinds merges in would not be the order they happen in.
BacktrackBpe::Classified BacktrackBpe::classify(const RankMap& ranks) {
  const auto count = static_cast<std::uint32_t>(token_count());
  Classified out;
  kind_.assign(count, TokenKind::kBase);
  out.left.assign(count, kNone);
  out.right.assign(count, kNone);
  HiddenMerge merge;
  for (std::uint32_t id = 0; id < count; ++id) {
    std::string_view bytes = token(id);
    Rank rank = rank_by_id_.empty() ? id : rank_by_id_[id];
    if (bytes.empty() || ranks.rank_of(bytes) != rank) {
      kind_[id] = TokenKind::kIgnored;  // empty, or a repeated spelling
      continue;
    }
    if (bytes.size() == 1) continue;
    auto [part_count, split] = merge.run(ranks, bytes, rank);
    if (part_count != 2) {
      kind_[id] = TokenKind::kUnreachable;
      continue;
    }
    std::uint32_t left = id_of_rank(ranks.rank_of(bytes.substr(0, split)));
    std::uint32_t right = id_of_rank(ranks.rank_of(bytes.substr(split)));
    if (left >= id || right >= id) {  // kNone included
      kind_[id] = TokenKind::kOutOfOrder;
      continue;
    }
    kind_[id] = TokenKind::kMerged;
    out.left[id] = left;
    out.right[id] = right;
  }
  return out;
}

// Construction from the tokens sorted by bytes: a node stands for the range of sorted tokens
// that share its path; its children are allocated together, so they are contiguous and already
// ordered by label. O(total bytes) after the sort.
std::vector<std::uint32_t> BacktrackBpe::searchable_ids_by_bytes() const {
  const auto count = static_cast<std::uint32_t>(token_count());
  std::vector<std::uint32_t> sorted;
  sorted.reserve(count);
  for (std::uint32_t id = 0; id < count; ++id) {
    if (kind_[id] != TokenKind::kUnreachable && kind_[id] != TokenKind::kIgnored) {
      sorted.push_back(id);
    }
  }
  std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
    std::string_view ta = token(a), tb = token(b);
    int c = ta.compare(tb);
    return c != 0 ? c < 0 : a < b;
  });
  return sorted;
}

void BacktrackBpe::build_trie(std::span<const std::uint32_t> sorted) {
  // The sorted tokens' bytes gathered in their order, so that the expansion below reads them
  // front to back rather than at random (a third of the build's time before), and the exact
  // node count: one node per distinct prefix.
  std::string bytes;
  std::vector<std::uint32_t> offsets{0};
  offsets.reserve(sorted.size() + 1);
  std::size_t node_count = 1;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    std::string_view t = token(sorted[i]);
    std::size_t shared = 0;
    if (i > 0) {
      std::string_view previous(bytes.data() + offsets[i - 1], offsets[i] - offsets[i - 1]);
      while (shared < previous.size() && shared < t.size() && previous[shared] == t[shared]) {
        ++shared;
      }
    }
    node_count += t.size() - shared;
    bytes.append(t);
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
  }
  auto sorted_token = [&](std::uint32_t i) {
    return std::string_view(bytes.data() + offsets[i], offsets[i + 1] - offsets[i]);
  };

  // Per node while building: its range in `sorted` and its depth.
  std::vector<std::uint32_t> range_begin{0}, range_end{static_cast<std::uint32_t>(sorted.size())};
  std::vector<std::uint32_t> depth{0};
  range_begin.reserve(node_count);
  range_end.reserve(node_count);
  depth.reserve(node_count);
  nodes_.clear();
  nodes_.reserve(node_count);
  nodes_.push_back(TrieNode{0, kNone, 0, 0, 0, {}});
  wide_labels_.clear();
  // Nodes are expanded depth first, each allocating its children as one block: a chain of
  // single children (most of a long token's path) then lies in consecutive nodes.
  std::vector<std::uint32_t> pending{0};
  while (!pending.empty()) {
    std::uint32_t node = pending.back();
    pending.pop_back();
    std::uint32_t lo = range_begin[node], hi = range_end[node], d = depth[node];
    // Tokens equal to the node's path sort first; the lowest id among them is the node's token.
    if (lo < hi && sorted_token(lo).size() == d) {
      nodes_[node].token = sorted[lo];
      while (lo < hi && sorted_token(lo).size() == d) ++lo;
    }
    auto first_child = static_cast<std::uint32_t>(range_begin.size());
    std::uint16_t children = 0;
    while (lo < hi) {
      auto byte = static_cast<std::uint8_t>(sorted_token(lo)[d]);
      std::uint32_t end = lo + 1;
      while (end < hi && static_cast<std::uint8_t>(sorted_token(end)[d]) == byte) ++end;
      range_begin.push_back(lo);
      range_end.push_back(end);
      depth.push_back(d + 1);
      nodes_.push_back(TrieNode{0, kNone, 0, byte, 0, {}});
      if (children < kInlineLabels) nodes_[node].child_labels[children] = byte;
      ++children;
      lo = end;
    }
    nodes_[node].first_child = first_child;
    nodes_[node].child_count = children;
    for (std::uint32_t c = first_child + children; c > first_child; --c) pending.push_back(c - 1);
    if (children > kInlineLabels) {
      LabelMap map{};
      for (std::uint32_t c = first_child; c < first_child + children; ++c) {
        map.bits[nodes_[c].label / 64] |= std::uint64_t{1} << (nodes_[c].label % 64);
      }
      nodes_[node].wide = static_cast<std::uint32_t>(wide_labels_.size());
      wide_labels_.push_back(map);
    }
  }
  if (nodes_.size() >= kNone) panic("BacktrackBpe: trie too large");

  depth1_.assign(256, 0);
  depth2_.assign(65536, 0);
  const TrieNode& root = nodes_[0];
  for (std::uint32_t c = root.first_child; c < root.first_child + root.child_count; ++c) {
    depth1_[nodes_[c].label] = c;
    const TrieNode& child = nodes_[c];
    for (std::uint32_t g = child.first_child; g < child.first_child + child.child_count; ++g) {
      depth2_[nodes_[c].label * 256u + nodes_[g].label] = g;
    }
  }
}

// The child of `node` labelled `byte`, or 0.
inline std::uint32_t BacktrackBpe::find_child(std::uint32_t node,
                                              std::uint8_t byte) const noexcept {
  const TrieNode& n = nodes_[node];
  std::uint32_t count = n.child_count;
  if (count <= kInlineLabels) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (n.child_labels[i] == byte) return n.first_child + i;
    }
    return 0;
  }
  const LabelMap& map = wide_labels_[n.wide];
  std::uint32_t word = byte / 64;
  std::uint64_t bits = map.bits[word];
  if (!((bits >> (byte % 64)) & 1)) return 0;
  // Rank of the label among the children: set bits below it.
  std::uint32_t index = count_bits(bits & ((std::uint64_t{1} << (byte % 64)) - 1));
  for (std::uint32_t w = 0; w < word; ++w) index += count_bits(map.bits[w]);
  return n.first_child + index;
}

std::uint32_t BacktrackBpe::longest_prefix(std::string_view text) const noexcept {
  if (text.empty()) return kNone;
  auto b0 = static_cast<std::uint8_t>(text[0]);
  std::uint32_t node = depth1_[b0];
  if (node == 0) return kNone;
  std::uint32_t best = nodes_[node].token;
  if (text.size() < 2) return best;
  node = depth2_[b0 * 256u + static_cast<std::uint8_t>(text[1])];
  if (node == 0) return best;
  if (nodes_[node].token != kNone) best = nodes_[node].token;
  for (std::size_t i = 2; i < text.size(); ++i) {
    node = find_child(node, static_cast<std::uint8_t>(text[i]));
    if (node == 0) break;
    if (nodes_[node].token != kNone) best = nodes_[node].token;
  }
  return best;
}

std::uint32_t BacktrackBpe::merged_pair(std::uint32_t left, std::uint32_t right) const noexcept {
  std::uint64_t key = pair_key(left, right);
  std::uint64_t bit = (key * 0xff51afd7ed558ccdull) >> pair_filter_shift_;
  if (!((pair_filter_[bit / 64] >> (bit % 64)) & 1)) return kNone;
  for (std::uint64_t i = pair_hash(key) & pair_mask_;; i = (i + 1) & pair_mask_) {
    std::uint32_t merged = pairs_[i];
    if (merged == kNone) return kNone;
    if (info_[merged].left == left && info_[merged].right == right) return merged;
  }
}

// Requires info_[merged] to hold the split (left, right) already.
void BacktrackBpe::insert_pair(std::uint32_t left, std::uint32_t right, std::uint32_t merged) {
  std::uint64_t key = pair_key(left, right);
  for (std::uint64_t i = pair_hash(key) & pair_mask_;; i = (i + 1) & pair_mask_) {
    std::uint32_t existing = pairs_[i];
    if (existing == kNone) {
      pairs_[i] = merged;
      std::uint64_t bit = (key * 0xff51afd7ed558ccdull) >> pair_filter_shift_;
      pair_filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
      return;
    }
    if (info_[existing].left == left && info_[existing].right == right) return;
  }
}

// Records every token's length, prefix token and split (the last merge of a merged token).
void BacktrackBpe::build_splits(const Classified& classified) {
  const auto count = static_cast<std::uint32_t>(token_count());
  info_.resize(count);
  for (std::uint32_t id = 0; id < count; ++id) {
    std::string_view bytes = token(id);
    info_[id] = TokenInfo{static_cast<std::uint32_t>(bytes.size()), kNone, id, id};
    if (bytes.size() >= 2) info_[id].prefix = longest_prefix(bytes.substr(0, bytes.size() - 1));
    if (kind_[id] == TokenKind::kMerged) {
      info_[id].left = classified.left[id];
      info_[id].right = classified.right[id];
    }
  }
  index_merges();
}

// From the kinds and splits: the map of merged pairs, the out-of-order tokens' bytes for the
// refusal check of `encode`, and the count of unreachable tokens.
void BacktrackBpe::index_merges() {
  const auto count = static_cast<std::uint32_t>(token_count());
  std::vector<std::string_view> out_of_order;
  unreachable_count_ = 0;
  for (std::uint32_t id = 0; id < count; ++id) {
    if (kind_[id] == TokenKind::kUnreachable) ++unreachable_count_;
    if (kind_[id] == TokenKind::kOutOfOrder) out_of_order.push_back(token(id));
  }
  // Load at most 1/2; at most one pair per token.
  std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, std::size_t{count} * 2));
  pairs_.assign(capacity, kNone);
  pair_mask_ = capacity - 1;
  // About 16 filter bits per pair (a false positive rate near 6%): 400 KB for 200k tokens.
  std::size_t filter_bits = std::bit_ceil(std::max<std::size_t>(64, std::size_t{count} * 16));
  pair_filter_.assign(filter_bits / 64, 0);
  pair_filter_shift_ = static_cast<std::uint32_t>(64 - std::countr_zero(filter_bits));
  for (std::uint32_t id = 0; id < count; ++id) {
    if (kind_[id] == TokenKind::kMerged) insert_pair(info_[id].left, info_[id].right, id);
  }
  out_of_order_.reset();
  if (!out_of_order.empty()) {
    auto matcher = SpecialMatcher::build(out_of_order);
    // Distinct non-empty spellings: the build fails only past 4 GiB.
    if (!matcher) panic(matcher.error().to_string());
    out_of_order_ = std::move(*matcher);
  }
}

void BacktrackBpe::save(TableImageWriter& out) const {
  // The trie's tokens in depth-first order, children by label, are the searchable tokens
  // sorted by bytes: what build_trie is built from.
  std::vector<std::uint32_t> sorted;
  std::vector<std::uint32_t> pending{0};
  while (!pending.empty()) {
    const TrieNode& node = nodes_[pending.back()];
    pending.pop_back();
    if (node.token != kNone) sorted.push_back(node.token);
    for (std::uint32_t c = node.first_child + node.child_count; c > node.first_child; --c) {
      pending.push_back(c - 1);
    }
  }
  out.put_array(std::span<const TokenKind>(kind_));
  out.put_array(std::span<const TokenInfo>(info_.data(), info_.size()));
  out.put_array(std::span<const std::uint32_t>(sorted));
}

std::optional<BacktrackBpe> BacktrackBpe::load(TableImageReader& in, const RankMap& ranks) {
  BacktrackBpe bpe;
  bpe.take_tokens(ranks);
  std::vector<std::uint32_t> sorted;
  if (!in.get_array(bpe.kind_) || !in.get_array(bpe.info_) || !in.get_array(sorted)) {
    return std::nullopt;
  }
  // Every id the search follows must name a token: check them once here, so that a damaged
  // image can never make `encode` read outside the tables.
  const auto count = static_cast<std::uint32_t>(bpe.token_count());
  if (bpe.kind_.size() != count || bpe.info_.size() != count) return std::nullopt;
  auto is_id = [&](std::uint32_t id) { return id < count; };
  for (std::uint32_t id = 0; id < count; ++id) {
    const TokenInfo& info = bpe.info_[id];
    if (bpe.kind_[id] > TokenKind::kIgnored || info.byte_len != bpe.token(id).size() ||
        (info.prefix != kNone && !is_id(info.prefix)) || !is_id(info.left) ||
        !is_id(info.right)) {
      return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!is_id(sorted[i]) || (i > 0 && bpe.token(sorted[i - 1]) >= bpe.token(sorted[i]))) {
      return std::nullopt;
    }
  }
  bpe.build_trie(sorted);
  bpe.index_merges();
  return bpe;
}

bool operator==(const BacktrackBpe& a, const BacktrackBpe& b) {
  return a.token_bytes_ == b.token_bytes_ && a.token_offsets_ == b.token_offsets_ &&
         a.rank_by_id_ == b.rank_by_id_ && same_bytes(a.nodes_, b.nodes_) &&
         same_bytes(a.wide_labels_, b.wide_labels_) && a.depth1_ == b.depth1_ &&
         a.depth2_ == b.depth2_ && same_bytes(a.info_, b.info_) && same_bytes(a.pairs_, b.pairs_) &&
         a.pair_mask_ == b.pair_mask_ && a.pair_filter_ == b.pair_filter_ &&
         a.pair_filter_shift_ == b.pair_filter_shift_ && a.kind_ == b.kind_ &&
         a.unreachable_count_ == b.unreachable_count_ &&
         a.out_of_order_count() == b.out_of_order_count();
}

// Unwinds the merges of t1 (from the right) and t2 (from the left) while checking that the
// byte-pair procedure would not have merged across the boundary before reaching this split:
// `limit` is the lowest id that could still have been chosen across it.
bool BacktrackBpe::valid_pair(std::uint32_t t1, std::uint32_t t2) const {
  std::uint32_t limit = kNone;
  while (true) {
    std::uint32_t merged = merged_pair(t1, t2);
    if (merged != kNone && merged < limit) return false;
    if (t2 < t1) {
      if (info_[t1].right == t1) {
        if (info_[t2].left == t2) return true;
        limit = t2 + 1;
        t2 = info_[t2].left;
      } else {
        limit = t1;
        t1 = info_[t1].right;
      }
    } else {
      if (info_[t2].left != t2) {
        limit = t2 + 1;
        t2 = info_[t2].left;
      } else if (info_[t1].right == t1) {
        return true;
      } else {
        limit = t1;
        t1 = info_[t1].right;
      }
    }
  }
}

// The stack of accepted tokens lives at the tail of `out` (from `base`), so a finished search
// leaves the result in place. One pass over a piece in the common case; a cleared reachable bit
// is never retried, which bounds the backtracking.
bool BacktrackBpe::encode(std::string_view piece, std::vector<Rank>& out) const {
  if (piece.empty()) return true;
  if (out_of_order_ && out_of_order_->find(piece)) return false;
  const std::size_t n = piece.size();
  const std::size_t base = out.size();
  BitField reachable(n + 1, /*all_set=*/true);
  // Long pieces repeat pairs (a run of one character asks the same few pairs at every step, each
  // answer unwinding several merges): their answers are remembered in a small direct-mapped
  // table. Short pieces, most of ordinary text, skip it.
  PairMemo memo(n);
  auto fits_after = [&](std::uint32_t t1, std::uint32_t t2) {
    if (!memo.enabled()) return valid_pair(t1, t2);
    PairMemo::Entry& entry = memo.at(t1, t2);
    if (entry.key != pair_key(t1, t2)) entry = {pair_key(t1, t2), valid_pair(t1, t2)};
    return entry.valid;
  };
  std::size_t pos = 0;
  std::uint32_t candidate = longest_prefix(piece);
  while (true) {
    std::uint32_t accepted = kNone;
    for (std::uint32_t t = candidate; t != kNone; t = info_[t].prefix) {
      std::size_t end = pos + info_[t].byte_len;
      if (reachable.test(end) && (out.size() == base || fits_after(out.back(), t))) {
        accepted = t;
        break;
      }
    }
    if (accepted != kNone) {
      out.push_back(accepted);
      pos += info_[accepted].byte_len;
      if (pos == n) break;
      candidate = longest_prefix(piece.substr(pos));
      continue;
    }
    reachable.clear(pos);
    if (out.size() == base) return false;
    std::uint32_t top = out.back();
    out.pop_back();
    pos -= info_[top].byte_len;
    candidate = top;
  }
  if (!rank_by_id_.empty()) {
    for (std::size_t i = base; i < out.size(); ++i) out[i] = rank_by_id_[out[i]];
  }
  return true;
}

std::size_t BacktrackBpe::memory_bytes() const noexcept {
  return sizeof(*this) + token_bytes_.capacity() +
         token_offsets_.capacity() * sizeof(std::uint32_t) + rank_by_id_.capacity() * sizeof(Rank) +
         nodes_.capacity() * sizeof(TrieNode) + wide_labels_.capacity() * sizeof(LabelMap) +
         pair_filter_.capacity() * sizeof(std::uint64_t) + kind_.capacity() +
         depth1_.capacity() * sizeof(std::uint32_t) + depth2_.capacity() * sizeof(std::uint32_t) +
         info_.capacity() * sizeof(TokenInfo) + pairs_.capacity() * sizeof(std::uint32_t) +
         (out_of_order_ ? out_of_order_->memory_bytes() : 0);
}

std::string BacktrackBpe::debug_string() const {
  return fmt::format("BacktrackBpe(tokens={})", token_count());
}

}  // namespace ossel::bpe
