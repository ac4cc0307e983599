// The Qwen3.5 configuration row and loaders.
#include "ossel/tokenizers/qwen35.h"

#include <span>

#include "ossel/tokenizers/embedded_vocab.h"
#include "ossel/tokenizers/gzip.h"
#include "ossel/tokenizers/qwen3.h"

namespace ossel {

const FixedEncoderConfig kQwen35Config = {
    .expected_rank_count = kQwen35RankCount,
    .name = "Qwen3.5",
    .split_pattern = kQwen35SplitPattern,
    .eos_token = "im_end",
    .bos_token = "",
    .normalization = static_cast<std::uint8_t>(Normalization::kNfc),
    .expose_special_spelling = true,
    .special_scanner = static_cast<std::uint8_t>(SpecialScannerKind::kLongestMatch),
};

StatusOr<Qwen35Tokenizer> build_qwen35_encoder() {
  auto compressed = embedded_vocab_bytes(EmbeddedVocabFile::kQwen35Ranks, "Qwen3.5");
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  return build_qwen35_encoder_from(*compressed);
}

StatusOr<Qwen35Tokenizer> build_qwen35_encoder_from(std::string_view compressed_ranks) {
  // The inflated text lives only for the build.
  auto text =
      with_context(gunzip(compressed_ranks), "decompressing embedded Qwen3.5 tiktoken ranks");
  if (!text) return std::unexpected(std::move(text.error()));
  SpecialList specials = numbered_specials(
      std::span(kQwenSpecialSpellings).first(kQwen35SpecialCount), kQwen35RankCount);
  auto inner = build_fixed_encoder(kQwen35Config, *text, std::move(specials));
  if (!inner) return std::unexpected(std::move(inner.error()));
  return Qwen35Tokenizer(std::move(*inner));
}

}  // namespace ossel
