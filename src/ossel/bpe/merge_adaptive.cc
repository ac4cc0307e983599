// Instantiation of the adaptive byte-pair merge over RankMap, the rank source the engine uses.
#include "ossel/bpe/merge_adaptive.h"

namespace ossel::bpe {

template void adaptive_encode<RankMap>(std::string_view, const RankMap&, std::vector<Rank>&);

}  // namespace ossel::bpe
