// The Nemotron 3 tokenizer: the embedded plain rank text (ids 0..131071), whose first 1,000
// ranks are the byte strings of the special spellings themselves, and the same ids 0..999
// declared special. Text is encoded as given; special spellings in text are never recognised
// and their full spellings are never exposed.
#pragma once

#include <array>
#include <string_view>

#include "ossel/base/status.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/tokenizers/fixed_encoder.h"
#include "ossel/tokenizers/fixed_family.h"

namespace ossel {

using Nemotron3Tokenizer = FixedFamilyTokenizer<FixedFamily::kNemotron3>;

inline constexpr std::size_t kNemotron3RankCount = 131'072;
inline constexpr std::size_t kNemotron3SpecialCount = 1'000;

// Letter runs split by case classes, single digits, punctuation runs that may end in any mix
// of CR, LF and "/", no contraction alternative.
inline constexpr std::string_view kNemotron3SplitPattern = bpe::kNemotron3SplitPattern;

// 131072 ranks, name "Nemotron", eos "im_end", bos "<s>", no normalisation, spellings hidden,
// no special scanner.
extern const FixedEncoderConfig kNemotron3Config;

// The spellings of ids 0..17; ids 18..999 are "<SPECIAL_{id}>".
extern const std::array<std::string_view, 18> kNemotron3NamedSpellings;

// The 1,000 (id, spelling) pairs for ids 0..999 in increasing order.
SpecialList nemotron3_specials();

// The cell loader: the embedded rank text. NOT_FOUND when the library was built without it.
StatusOr<Nemotron3Tokenizer> build_nemotron3_encoder();

// The same from a given rank text (borrowed).
StatusOr<Nemotron3Tokenizer> build_nemotron3_encoder_from(std::string_view rank_text);

}  // namespace ossel
