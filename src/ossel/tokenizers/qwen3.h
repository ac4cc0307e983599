// The Qwen3 tokenizer: the embedded plain Qwen3 rank text (ids 0..151642) and 26 special tokens
// from id 151643 on, NFC before encoding, special spellings found by the leftmost-longest
// matcher. Also the special spellings Qwen3 shares with Qwen3.5 (qwen35.h).
#pragma once

#include <array>
#include <string_view>

#include "ossel/base/status.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/tokenizers/fixed_encoder.h"
#include "ossel/tokenizers/fixed_family.h"

namespace ossel {

using Qwen3Tokenizer = FixedFamilyTokenizer<FixedFamily::kQwen3>;

inline constexpr std::size_t kQwen3RankCount = 151'643;
inline constexpr std::size_t kQwen3SpecialCount = 26;

// Digits one at a time, letters in runs with one optional leading non-letter, contractions.
inline constexpr std::string_view kQwen3SplitPattern = bpe::kQwen3SplitPattern;

// 151643 ranks, eos "im_end", no bos, NFC, spellings exposed, leftmost-longest matcher.
extern const FixedEncoderConfig kQwen3Config;

// The Qwen special spellings by offset: Qwen3 uses the first 26, Qwen3.5 all 33. The id of the
// spelling at offset k is the family's rank count + k.
extern const std::array<std::string_view, 33> kQwenSpecialSpellings;

// The cell loader: the embedded rank text. NOT_FOUND when the library was built without it.
StatusOr<Qwen3Tokenizer> build_qwen3_encoder();

// The same from a given rank text (borrowed). Failures are those of build_fixed_encoder with the
// name "Qwen3", e.g. "Qwen3 ranks contain 151640 entries, expected 151643".
StatusOr<Qwen3Tokenizer> build_qwen3_encoder_from(std::string_view rank_text);

}  // namespace ossel
