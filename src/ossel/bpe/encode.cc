// Encoding loops of the BPE engine.
//
// encode_pieces splits the text into pieces (o200k scanner or the compiled split pattern),
// emits the id of every piece that is itself a token, and hands the others to one merge
// strategy. The strategy and the lookup kind are fixed per engine, so they are chosen once per
// call and the piece loop is instantiated for each combination: the loop body then has no
// branches on options.
//
// The special-token search finds the next special spelling with the engine's literal matcher,
// encodes the ordinary run before it, emits the special id and continues after it. A spelling
// that is not allowed is skipped by searching again from the next character after its start,
// so an allowed spelling beginning inside a disallowed one is still found.
#include "ossel/bpe/encode.h"

#include <algorithm>
#include <unordered_set>

#include "ossel/base/panic.h"
#include "ossel/base/utf8.h"
#include "ossel/bpe/merge_adaptive.h"
#include "ossel/bpe/merge_classic.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/bpe/piece_cache.h"

namespace ossel::bpe {
namespace {

// Rank source that answers every lookup through the byte-string lookup (use_rank_map clear):
// the merges then take their generic path instead of the direct pair table.
struct EncoderRanks {
  const RankMap* map;
  Rank rank_of(std::string_view bytes) const noexcept { return map->rank_of(bytes); }
};

template <MergeStrategy kStrategy, bool kUseRankMap>
struct PieceEncoder {
  const CoreBPE* bpe;
  // The thread's piece cache, or null. Only the rank-map lookups use it, so that the generic
  // path (use_rank_map clear) stays the uncached reference.
  PieceCache* cache = nullptr;

  void operator()(std::string_view piece, std::vector<Rank>& out) const {
    if constexpr (kUseRankMap) {
      if (cache != nullptr && piece.size() >= PieceCache::kMinKeyBytes &&
          piece.size() <= PieceCache::kMaxKeyBytes) {
        if (cache->find(bpe->cache_tag(), piece, out)) return;
        const std::size_t before = out.size();
        encode_uncached(piece, out);
        cache->insert(bpe->cache_tag(), piece, out.data() + before, out.size() - before);
        return;
      }
    }
    encode_uncached(piece, out);
  }

  void encode_uncached(std::string_view piece, std::vector<Rank>& out) const {
    const RankMap& map = bpe->rank_map();
    // Whole-piece lookup: a piece that is a token is one lookup (an array read for one and
    // two bytes).
    Rank rank;
    if constexpr (kUseRankMap) {
      rank = map.rank_of(piece);
    } else {
      rank = map.empty() ? kNoRank : map.rank_of(piece);
    }
    if (rank != kNoRank) {
      out.push_back(rank);
      return;
    }
    if constexpr (kStrategy == MergeStrategy::kBacktracking) {
      if (bpe->backtrack_bpe()->encode(piece, out)) return;
      // The piece holds a token the backtracking search cannot decide exactly (formed from a
      // higher-ranked token), or it has no encoding at all: the merge decides.
      merge_adaptive(piece, map, out);
    } else if constexpr (kStrategy == MergeStrategy::kAdaptive) {
      merge_adaptive(piece, map, out);
    } else {
      if constexpr (kUseRankMap) {
        byte_pair_encode(piece, map, out);
      } else {
        byte_pair_encode(piece, EncoderRanks{&map}, out);
      }
    }
  }

  static void merge_adaptive(std::string_view piece, const RankMap& map, std::vector<Rank>& out) {
    if constexpr (kUseRankMap) {
      adaptive_encode(piece, map, out);
    } else {
      adaptive_encode(piece, EncoderRanks{&map}, out);
    }
  }
};

// The piece loop over `text` for one strategy. The text must be valid UTF-8 for the regex
// variant (checked by the callers). Running one piece ahead and prefetching the next piece's
// rank-map slot was tried: 1-2% faster on Korean, Russian and Chinese, as much slower on code
// and English, about 1% over the o200k corpus; left out. Prefetching the next piece's set in the
// piece cache instead did not pay either (English, code and Russian as fast or slower), nor did
// scanning 16 pieces ahead and prefetching all their sets before encoding them (English
// 114 -> 100 MB/s, code 122 -> 100, with or without the keys kept from the prefetch), nor
// gathering the ids in a small block appended to `out` a block at a time with a probe that
// copies all five ids without a branch on the hit way or the count (every file within 3%).
template <class Encoder>
EncodeResult<void> run_pieces(const CoreBPE& bpe, const Encoder& encode, std::string_view text,
                              std::vector<Rank>& out, std::size_t reported_len) {
  if (const SplitRules* rules = bpe.split_rules()) {
    SplitScanner scanner(text, *rules);
    while (std::optional<Piece> piece = scanner.next_piece()) {
      encode(text.substr(piece->begin, piece->end - piece->begin), out);
    }
    return {};
  }
  auto done = bpe.split_regex()->for_each_match(
      text, [&](const Match& match) { encode(match.in(text), out); });
  if (!done) {
    return std::unexpected(CoreBPEEncodeError{std::move(done.error().message), reported_len});
  }
  return {};
}

template <MergeStrategy kStrategy>
EncodeResult<void> run_with_strategy(const CoreBPE& bpe, std::string_view text,
                                     std::vector<Rank>& out, std::size_t reported_len) {
  if (bpe.opts().use_rank_map) {
    return run_pieces(bpe, PieceEncoder<kStrategy, true>{&bpe, PieceCache::for_this_thread()},
                      text, out, reported_len);
  }
  return run_pieces(bpe, PieceEncoder<kStrategy, false>{&bpe}, text, out, reported_len);
}

EncodeResult<void> encode_pieces_unchecked(const CoreBPE& bpe, std::string_view text,
                                           std::vector<Rank>& out, std::size_t reported_len) {
  switch (merge_strategy(bpe)) {
    case MergeStrategy::kBacktracking:
      return run_with_strategy<MergeStrategy::kBacktracking>(bpe, text, out, reported_len);
    case MergeStrategy::kAdaptive:
      return run_with_strategy<MergeStrategy::kAdaptive>(bpe, text, out, reported_len);
    case MergeStrategy::kClassic:
      return run_with_strategy<MergeStrategy::kClassic>(bpe, text, out, reported_len);
  }
  return {};
}

// The regular-expression engine needs valid UTF-8; anything else is reported instead of being
// matched.
EncodeResult<void> check_utf8(std::string_view text, std::size_t reported_len) {
  auto valid = utf8::validate(text);
  if (!valid) return std::unexpected(CoreBPEEncodeError{valid.error().to_string(), reported_len});
  return {};
}

// Bytes of text per id, to size the output once for most texts: o200k gives 4.5 bytes per id
// on the English corpus file and 3.6 on the Chinese one (bench/tokenize_vs_peers.py prints the
// counts); texts below 4 grow the vector once or twice.
constexpr std::size_t kReserveBytesPerId = 4;

}  // namespace

MergeStrategy merge_strategy(const CoreBPE& bpe) noexcept {
  if (bpe.backtrack_bpe() != nullptr && bpe.opts().use_backtrack_bpe) {
    return MergeStrategy::kBacktracking;
  }
  if (bpe.opts().use_adaptive_bpe) return MergeStrategy::kAdaptive;
  return MergeStrategy::kClassic;
}

void encode_piece(const CoreBPE& bpe, std::string_view piece, std::vector<Rank>& out) {
  encode_piece(bpe, piece, out, PieceCache::for_this_thread());
}

void encode_piece(const CoreBPE& bpe, std::string_view piece, std::vector<Rank>& out,
                  PieceCache* cache) {
  auto with_strategy = [&]<MergeStrategy kStrategy>() {
    if (bpe.opts().use_rank_map) {
      PieceEncoder<kStrategy, true>{&bpe, cache}(piece, out);
    } else {
      PieceEncoder<kStrategy, false>{&bpe}(piece, out);
    }
  };
  switch (merge_strategy(bpe)) {
    case MergeStrategy::kBacktracking:
      return with_strategy.template operator()<MergeStrategy::kBacktracking>();
    case MergeStrategy::kAdaptive:
      return with_strategy.template operator()<MergeStrategy::kAdaptive>();
    case MergeStrategy::kClassic:
      return with_strategy.template operator()<MergeStrategy::kClassic>();
  }
}

EncodeResult<void> CoreBPE::encode_pieces(std::string_view text, std::vector<Rank>& out,
                                          std::size_t reported_len) const {
  if (variant_ == Variant::kRegexCoreBPE) {
    if (auto valid = check_utf8(text, reported_len); !valid) return valid;
  }
  return encode_pieces_unchecked(*this, text, out, reported_len);
}

EncodeResult<std::vector<Rank>> CoreBPE::encode_ordinary(std::string_view text) const {
  std::vector<Rank> out;
  out.reserve(text.size() / kReserveBytesPerId + 1);
  auto done = encode_pieces(text, out, text.size());
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

template <class IsAllowed>
EncodeResult<std::vector<Rank>> CoreBPE::encode_with_special_impl(std::string_view text,
                                                                  IsAllowed&& is_allowed) const {
  if (!special_matcher_) return encode_ordinary(text);
  // Text that is not UTF-8 is refused here for both variants, as a pattern search over it was.
  if (auto valid = check_utf8(text, text.size()); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  std::vector<Rank> out;
  out.reserve(text.size() / kReserveBytesPerId + 1);
  std::size_t start = 0;
  while (true) {
    // Find the next allowed special spelling at or after `start`.
    std::optional<SpecialMatch> next;
    std::size_t search = start;
    while (search <= text.size()) {
      std::optional<SpecialMatch> match = special_matcher_->find(text, search);
      if (!match) break;
      if (is_allowed(text.substr(match->begin, match->end - match->begin))) {
        next = match;
        break;
      }
      // Resume one character (not one byte) after the start of the skipped spelling.
      search = match->begin + 1;
      while (search < text.size() && !utf8::is_char_boundary(text, search)) ++search;
    }

    const std::size_t run_end = next ? next->begin : text.size();
    auto done =
        encode_pieces_unchecked(*this, text.substr(start, run_end - start), out, text.size());
    if (!done) return std::unexpected(std::move(done.error()));
    if (!next) return out;

    if (next->pattern >= special_match_ids_.size()) panic("no entry found for key");
    out.push_back(special_match_ids_[next->pattern]);
    start = next->end;
  }
}

EncodeResult<std::vector<Rank>> CoreBPE::encode_with_special_tokens(std::string_view text) const {
  // Every match of the special pattern is a spelling of this engine.
  return encode_with_special_impl(text, [](std::string_view) { return true; });
}

EncodeResult<std::vector<Rank>> CoreBPE::encode_with_allowed_special(
    std::string_view text, std::span<const std::string_view> allowed) const {
  if (allowed.empty()) return encode_ordinary(text);
  // Short lists are scanned; longer ones get a hash set for the duration of the call.
  constexpr std::size_t kLinearScanMax = 16;
  if (allowed.size() <= kLinearScanMax) {
    return encode_with_special_impl(text, [&](std::string_view spelling) {
      return std::find(allowed.begin(), allowed.end(), spelling) != allowed.end();
    });
  }
  const std::unordered_set<std::string_view> set(allowed.begin(), allowed.end());
  return encode_with_special_impl(
      text, [&](std::string_view spelling) { return set.contains(spelling); });
}

}  // namespace ossel::bpe
