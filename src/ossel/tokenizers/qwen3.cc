// The Qwen3 configuration row, the Qwen special spellings and the Qwen3 loaders.
#include "ossel/tokenizers/qwen3.h"

#include <span>


namespace ossel {

// Rank count, name, split pattern, eos, bos, normalisation, spellings exposed, special search.
const FixedEncoderConfig kQwen3Config = fixed_encoder_row(
    kQwen3RankCount, "Qwen3", kQwen3SplitPattern, "im_end", "", Normalization::kNfc, true,
    SpecialScannerKind::kLongestMatch);

// The id of each spelling is the family's rank count plus its offset, so this order fixes every
// id: for Qwen3 "<|im_end|>" at offset 2 is 151645 and "</think>" at offset 25 is 151668; moving
// an entry renumbers every entry after it.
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
  return load_embedded_family(EmbeddedVocabFile::kQwen3Ranks, "Qwen3",
                              &build_qwen3_encoder_from);
}

StatusOr<Qwen3Tokenizer> build_qwen3_encoder_from(std::string_view rank_text) {
  // Only offsets 0..25 are taken, giving ids 151643..151668, which directly follow the 151643
  // ordinary ranks 0..151642.
  SpecialList specials = numbered_specials(
      std::span(kQwenSpecialSpellings).first(kQwen3SpecialCount), kQwen3RankCount);
  // The family tag picks the tokenizer type; the config supplies the name, eos "im_end", NFC and
  // the leftmost-longest matcher.
  return build_fixed_family<FixedFamily::kQwen3>(kQwen3Config, rank_text, std::move(specials));
}

}  // namespace ossel
