// The Qwen3.5 tokenizer (also used by the Qwen 3.8 renderer): the embedded gzip Qwen3.5 rank
// text (ids 0..248043) and 33 special tokens from id 248044 on, NFC before encoding, special
// spellings found by the leftmost-longest matcher.
#pragma once

#include <string_view>

#include "ossel/base/status.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/tokenizers/fixed_encoder.h"
#include "ossel/tokenizers/fixed_family.h"

namespace ossel {

using Qwen35Tokenizer = FixedFamilyTokenizer<FixedFamily::kQwen35>;

inline constexpr std::size_t kQwen35RankCount = 248'044;
inline constexpr std::size_t kQwen35SpecialCount = 33;

// As Qwen3's, but combining marks join letter runs and are kept out of punctuation runs.
inline constexpr std::string_view kQwen35SplitPattern = bpe::kQwen35SplitPattern;

// 248044 ranks, eos "im_end", no bos, NFC, spellings exposed, leftmost-longest matcher.
extern const FixedEncoderConfig kQwen35Config;

// The cell loader: decompresses the embedded rank text (failures get the context
// "decompressing embedded Qwen3.5 tiktoken ranks"). NOT_FOUND when the library was built
// without the file.
StatusOr<Qwen35Tokenizer> build_qwen35_encoder();

// The same from given gzip bytes (borrowed).
StatusOr<Qwen35Tokenizer> build_qwen35_encoder_from(std::string_view compressed_ranks);

}  // namespace ossel
