// The Nemotron 3 configuration row, special table and loaders.
#include "ossel/tokenizers/nemotron3.h"

#include <fmt/format.h>


namespace ossel {

// Rank count, name, split pattern, eos, bos, normalisation, spellings exposed, special search.
const FixedEncoderConfig kNemotron3Config = fixed_encoder_row(
    kNemotron3RankCount, "Nemotron", kNemotron3SplitPattern, "im_end", "<s>",
    Normalization::kNone, false, SpecialScannerKind::kDisabled);

// Index i is the spelling of id i, so the order here fixes the ids of these tokens.
const std::array<std::string_view, 18> kNemotron3NamedSpellings = {
    "<unk>",
    "<s>",
    "</s>",
    "[INST]",
    "[/INST]",
    "[AVAILABLE_TOOLS]",
    "[/AVAILABLE_TOOLS]",
    "[TOOL_RESULTS]",
    "[/TOOL_RESULTS]",
    "[TOOL_CALLS]",
    "<|im_start|>",
    "<|im_end|>",
    "<think>",
    "</think>",
    "<tool_call>",
    "</tool_call>",
    "<tool_response>",
    "</tool_response>",
};

// Builds one entry per id from 0 to 999. Id 17 is "</tool_response>", id 18 is "<SPECIAL_18>" and
// id 999 is "<SPECIAL_999>". These spellings match the first 1,000 ranks of the rank text.
SpecialList nemotron3_specials() {
  SpecialList specials;
  specials.reserve(kNemotron3SpecialCount);
  for (std::size_t id = 0; id < kNemotron3SpecialCount; ++id) {
    specials.push_back(
        SpecialToken{static_cast<Rank>(id), id < kNemotron3NamedSpellings.size()
                                                ? std::string(kNemotron3NamedSpellings[id])
                                                : fmt::format("<SPECIAL_{}>", id)});
  }
  return specials;
}

// The embedded-file loader fetches the rank text and passes it to build_nemotron3_encoder_from, so
// both entry points build identically.
StatusOr<Nemotron3Tokenizer> build_nemotron3_encoder() {
  return load_embedded_family(EmbeddedVocabFile::kNemotron3Ranks, "Nemotron 3",
                              &build_nemotron3_encoder_from);
}

// Builds a fresh special list on each call; the config row disables the special scanner, so these
// ids can only be reached by id, never by matching text.
StatusOr<Nemotron3Tokenizer> build_nemotron3_encoder_from(std::string_view rank_text) {
  return build_fixed_family<FixedFamily::kNemotron3>(kNemotron3Config, rank_text,
                                                     nemotron3_specials());
}

}  // namespace ossel
