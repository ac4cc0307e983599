// The Qwen3 configuration row, the Qwen special spellings and the Qwen3 loaders.
#include "ossel/tokenizers/qwen3.h"

#include <span>

#include "ossel/tokenizers/embedded_vocab.h"

namespace ossel {

const FixedEncoderConfig kQwen3Config = {
    .expected_rank_count = kQwen3RankCount,
    .name = "Qwen3",
    .split_pattern = kQwen3SplitPattern,
    .eos_token = "im_end",
    .bos_token = "",
    .normalization = static_cast<std::uint8_t>(Normalization::kNfc),
    .expose_special_spelling = true,
    .special_scanner = static_cast<std::uint8_t>(SpecialScannerKind::kLongestMatch),
};

const std::array<std::string_view, 33> kQwenSpecialSpellings = {
    "<|endoftext|>",
    "<|im_start|>",
    "<|im_end|>",
    "<|object_ref_start|>",
    "<|object_ref_end|>",
    "<|box_start|>",
    "<|box_end|>",
    "<|quad_start|>",
    "<|quad_end|>",
    "<|vision_start|>",
    "<|vision_end|>",
    "<|vision_pad|>",
    "<|image_pad|>",
    "<|video_pad|>",
    "<tool_call>",
    "</tool_call>",
    "<|fim_prefix|>",
    "<|fim_middle|>",
    "<|fim_suffix|>",
    "<|fim_pad|>",
    "<|repo_name|>",
    "<|file_sep|>",
    "<tool_response>",
    "</tool_response>",
    "<think>",
    "</think>",
    "<|audio_start|>",
    "<|audio_end|>",
    "<tts_pad>",
    "<tts_text_bos>",
    "<tts_text_eod>",
    "<tts_text_bos_single>",
    "<|audio_pad|>",
};

StatusOr<Qwen3Tokenizer> build_qwen3_encoder() {
  auto text = embedded_vocab_bytes(EmbeddedVocabFile::kQwen3Ranks, "Qwen3");
  if (!text) return std::unexpected(std::move(text.error()));
  return build_qwen3_encoder_from(*text);
}

StatusOr<Qwen3Tokenizer> build_qwen3_encoder_from(std::string_view rank_text) {
  SpecialList specials = numbered_specials(
      std::span(kQwenSpecialSpellings).first(kQwen3SpecialCount), kQwen3RankCount);
  auto inner = build_fixed_encoder(kQwen3Config, rank_text, std::move(specials));
  if (!inner) return std::unexpected(std::move(inner.error()));
  return Qwen3Tokenizer(std::move(*inner));
}

}  // namespace ossel
