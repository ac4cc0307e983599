// The Harmony configuration row, its special-token table and its builder.
#include "ossel/tokenizers/harmony.h"

#include "ossel/bpe/o200k_scanner.h"

namespace ossel {

// Rank count, name, split pattern, eos, bos, normalisation, spellings exposed, special search.
const FixedEncoderConfig kHarmonyConfig = fixed_encoder_row(
    std::nullopt, "the public Harmony", bpe::kO200kSplitPattern, "endoftext",
    "startoftext", Normalization::kNone, true, SpecialScannerKind::kCoreBpe);

// The 21 ids run from 199998 to 200018 without a gap, so each entry's id is 199998 plus its index;
// every reserved spelling carries its own id in its text.
const std::array<HarmonySpecial, 21> kHarmonySpecials = {{
    {199998, "<|startoftext|>"},
    {199999, "<|endoftext|>"},
    {200000, "<|reserved_200000|>"},
    {200001, "<|reserved_200001|>"},
    {200002, "<|return|>"},
    {200003, "<|constrain|>"},
    {200004, "<|reserved_200004|>"},
    {200005, "<|channel|>"},
    {200006, "<|start|>"},
    {200007, "<|end|>"},
    {200008, "<|message|>"},
    {200009, "<|reserved_200009|>"},
    {200010, "<|reserved_200010|>"},
    {200011, "<|reserved_200011|>"},
    {200012, "<|call|>"},
    {200013, "<|reserved_200013|>"},
    {200014, "<|reserved_200014|>"},
    {200015, "<|reserved_200015|>"},
    {200016, "<|reserved_200016|>"},
    {200017, "<|reserved_200017|>"},
    {200018, "<|endofprompt|>"},
}};

// Copies each table spelling into an owned std::string, since SpecialList holds strings and not
// views. It then passes the list to build_fixed_family with the shared config row, so Harmony
// differs from the other fixed families only in this table and that row.
StatusOr<HarmonyTokenizer> build_harmony_tokenizer(std::string_view o200k_rank_text) {
  SpecialList specials;
  specials.reserve(kHarmonySpecials.size());
  // The loop keeps table order, so the engine receives the specials in increasing id order.
  for (const HarmonySpecial& special : kHarmonySpecials) {
    specials.push_back(SpecialToken{special.id, std::string(special.spelling)});
  }
  return build_fixed_family<FixedFamily::kHarmony>(kHarmonyConfig, o200k_rank_text,
                                                   std::move(specials));
}

}  // namespace ossel
