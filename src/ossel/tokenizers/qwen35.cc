// The Qwen3.5 configuration row and loaders.
#include "ossel/tokenizers/qwen35.h"

#include <span>

#include "ossel/tokenizers/prebuilt_tables.h"
#include "ossel/tokenizers/qwen3.h"

namespace ossel {

// Rank count, name, split pattern, eos, bos, normalisation, spellings exposed, special search.
const FixedEncoderConfig kQwen35Config = fixed_encoder_row(
    kQwen35RankCount, "Qwen3.5", kQwen35SplitPattern, "im_end", "", Normalization::kNfc,
    true, SpecialScannerKind::kLongestMatch);

StatusOr<Qwen35Tokenizer> build_qwen35_encoder() {
  return load_embedded_family(EmbeddedVocabFile::kQwen35Ranks, "Qwen3.5",
                              &build_qwen35_encoder_from);
}

// Unlike Qwen3's loader, this input is gzip bytes, not plain rank text, so it goes through
// decompression before parsing.
StatusOr<Qwen35Tokenizer> build_qwen35_encoder_from(std::string_view compressed_ranks) {
  // The decompression context names the embedded file even when the bytes come from a caller.
  auto tables = vocab_tables_from_gzip_rank_text(compressed_ranks,
                                                 "decompressing embedded Qwen3.5 tiktoken ranks");
  // All 33 offsets are taken: ids 248044..248076, so "<|im_end|>" is 248046 and the audio and tts
  // spellings at offsets 26..32 are 248070..248076.
  SpecialList specials = numbered_specials(
      std::span(kQwenSpecialSpellings).first(kQwen35SpecialCount), kQwen35RankCount);
  return build_fixed_family<FixedFamily::kQwen35>(kQwen35Config, std::move(tables),
                                                  std::move(specials));
}

}  // namespace ossel
