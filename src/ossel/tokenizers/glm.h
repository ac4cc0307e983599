// The GLM tokenizer (GLM-5.2, GLM-5.3, GLM-5.3-Flash): the embedded plain GLM rank text (ids
// 0..154819) and 36 special tokens from id 154820 on, text encoded as given, special spellings
// found by the engine's own search.
#pragma once

#include <array>
#include <string_view>

#include "ossel/base/status.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/tokenizers/fixed_encoder.h"
#include "ossel/tokenizers/fixed_family.h"

namespace ossel {

using GlmTokenizer = FixedFamilyTokenizer<FixedFamily::kGlm>;

inline constexpr std::size_t kGlmRankCount = 154'820;

// As Qwen3's, but digits in runs of up to three.
inline constexpr std::string_view kGlmSplitPattern = bpe::kGlmSplitPattern;

// 154820 ranks, eos "endoftext", no bos, no normalisation, spellings exposed, engine search.
extern const FixedEncoderConfig kGlmConfig;

// The 36 special spellings; offset k has id 154820 + k.
extern const std::array<std::string_view, 36> kGlmSpecialSpellings;

// The cell loader: the embedded rank text. NOT_FOUND when the library was built without it.
StatusOr<GlmTokenizer> build_glm_encoder();

// The same from a given rank text (borrowed).
StatusOr<GlmTokenizer> build_glm_encoder_from(std::string_view rank_text);

}  // namespace ossel
