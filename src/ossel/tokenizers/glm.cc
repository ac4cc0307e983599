// The GLM configuration row, special spellings and loaders.
#include "ossel/tokenizers/glm.h"

#include "ossel/tokenizers/embedded_vocab.h"

namespace ossel {

const FixedEncoderConfig kGlmConfig = {
    .expected_rank_count = kGlmRankCount,
    .name = "GLM",
    .split_pattern = kGlmSplitPattern,
    .eos_token = "endoftext",
    .bos_token = "",
    .normalization = static_cast<std::uint8_t>(Normalization::kNone),
    .expose_special_spelling = true,
    .special_scanner = static_cast<std::uint8_t>(SpecialScannerKind::kCoreBpe),
};

const std::array<std::string_view, 36> kGlmSpecialSpellings = {
    "<|endoftext|>",
    "[MASK]",
    "[gMASK]",
    "[sMASK]",
    "<sop>",
    "<eop>",
    "<|system|>",
    "<|user|>",
    "<|assistant|>",
    "<|observation|>",
    "<|begin_of_image|>",
    "<|end_of_image|>",
    "<|begin_of_video|>",
    "<|end_of_video|>",
    "<|begin_of_audio|>",
    "<|end_of_audio|>",
    "<|begin_of_transcription|>",
    "<|end_of_transcription|>",
    "<|code_prefix|>",
    "<|code_middle|>",
    "<|code_suffix|>",
    "<think>",
    "</think>",
    "<tool_call>",
    "</tool_call>",
    "<tool_response>",
    "</tool_response>",
    "<arg_key>",
    "</arg_key>",
    "<arg_value>",
    "</arg_value>",
    "/nothink",
    "<|begin_of_box|>",
    "<|end_of_box|>",
    "<|image|>",
    "<|video|>",
};

StatusOr<GlmTokenizer> build_glm_encoder() {
  auto text = embedded_vocab_bytes(EmbeddedVocabFile::kGlmRanks, "GLM");
  if (!text) return std::unexpected(std::move(text.error()));
  return build_glm_encoder_from(*text);
}

StatusOr<GlmTokenizer> build_glm_encoder_from(std::string_view rank_text) {
  auto inner = build_fixed_encoder(kGlmConfig, rank_text,
                                   numbered_specials(kGlmSpecialSpellings, kGlmRankCount));
  if (!inner) return std::unexpected(std::move(inner.error()));
  return GlmTokenizer(std::move(*inner));
}

}  // namespace ossel
