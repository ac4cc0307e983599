// The engine's encoding dispatch: which merge strategy a CoreBPE gives the pieces that are not
// whole tokens, and the per-piece step (whole-token lookup, then merge). The loops over a text
// (CoreBPE::encode_pieces and the special-token search) are defined beside them in encode.cc.
#pragma once

#include <string_view>
#include <vector>

#include "ossel/bpe/core_bpe.h"

namespace ossel::bpe {

class PieceCache;

enum class MergeStrategy : std::uint8_t {
  kBacktracking,  // BacktrackBpe; a piece it refuses takes the adaptive merge
  kAdaptive,      // adaptive_encode
  kClassic,       // byte_pair_encode
};

// First applicable of: backtracking when the engine has a BacktrackBpe and use_backtrack_bpe is
// set; adaptive when use_adaptive_bpe is set; classic otherwise.
MergeStrategy merge_strategy(const CoreBPE& bpe) noexcept;

// Appends the ids of one piece: its own id when the piece is a token, else the ids the merge
// strategy gives. With use_rank_map, one- and two-byte pieces are one array read and the
// merges read the rank map's direct tables; without it, lookups go through the byte-string
// lookup alone. Panics with "key not found" when the piece holds a byte that is not a token
// (only possible with a vocabulary lacking some single byte).
void encode_piece(const CoreBPE& bpe, std::string_view piece, std::vector<Rank>& out);

// encode_piece through `cache` (PieceCache::for_this_thread(), or null for none), for a caller
// that encodes many pieces and takes the thread's cache once instead of once per piece.
void encode_piece(const CoreBPE& bpe, std::string_view piece, std::vector<Rank>& out,
                  PieceCache* cache);

}  // namespace ossel::bpe
