// The GLM configuration row, special spellings and loaders.
#include "ossel/tokenizers/glm.h"


namespace ossel {

// Rank count, name, split pattern, eos, bos, normalisation, spellings exposed, special search.
const FixedEncoderConfig kGlmConfig = fixed_encoder_row(
    kGlmRankCount, "GLM", kGlmSplitPattern, "endoftext", "", Normalization::kNone, true,
    SpecialScannerKind::kCoreBpe);

// The order sets the ids: numbered_specials gives offset k the id kGlmRankCount + k, so
// "<|endoftext|>" is 154820 and "<|video|>" is 154855. Inserting or reordering a spelling
// renumbers every later token.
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

// When the library was built without glm.tiktoken this returns NOT_FOUND naming "GLM" and never
// calls the builder.
StatusOr<GlmTokenizer> build_glm_encoder() {
  return load_embedded_family(EmbeddedVocabFile::kGlmRanks, "GLM",
                              &build_glm_encoder_from);
}

// The rank count doubles as the first special id, so specials start right after the last ordinary
// rank. The row's expected count checks that the rank text has exactly that many entries.
StatusOr<GlmTokenizer> build_glm_encoder_from(std::string_view rank_text) {
  return build_fixed_family<FixedFamily::kGlm>(
      kGlmConfig, rank_text, numbered_specials(kGlmSpecialSpellings, kGlmRankCount));
}

}  // namespace ossel
