// The Harmony tokenizer (GPT-OSS): the o200k_base vocabulary with 21 special tokens from id
// 199998 on. Its rank text is not embedded: the Python layer reads the package's o200k data file
// and hands the text to build_harmony_tokenizer.
#pragma once

#include <array>
#include <string_view>

#include "ossel/base/status.h"
#include "ossel/tokenizers/fixed_encoder.h"
#include "ossel/tokenizers/fixed_family.h"

namespace ossel {

using HarmonyTokenizer = FixedFamilyTokenizer<FixedFamily::kHarmony>;

// The o200k split pattern, no rank-count check, eos "endoftext", bos "startoftext", no
// normalisation, spellings exposed, special spellings found by the engine's own search.
extern const FixedEncoderConfig kHarmonyConfig;

struct HarmonySpecial {
  Rank id;
  std::string_view spelling;
};
// The 21 special tokens in table order, 199998 "<|startoftext|>" to 200018 "<|endofprompt|>".
extern const std::array<HarmonySpecial, 21> kHarmonySpecials;

// Builds the tokenizer from the o200k_base rank text (borrowed; nothing of it is kept). Failures
// are those of build_fixed_encoder, with "the public Harmony" as the name in its messages.
StatusOr<HarmonyTokenizer> build_harmony_tokenizer(std::string_view o200k_rank_text);

}  // namespace ossel
