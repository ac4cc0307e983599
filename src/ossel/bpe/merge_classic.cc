// Instantiation of the classic byte-pair merge over RankMap, the rank source the engine uses.
#include "ossel/bpe/merge_classic.h"

namespace ossel::bpe {

template void byte_pair_encode<RankMap>(std::string_view, const RankMap&, std::vector<Rank>&);
template std::vector<std::size_t> byte_pair_merge<RankMap>(const RankMap&, std::string_view);

}  // namespace ossel::bpe
