// The Nemotron 3 configuration row, special table and loaders.
#include "ossel/tokenizers/nemotron3.h"

#include <fmt/format.h>

#include "ossel/tokenizers/embedded_vocab.h"

namespace ossel {

const FixedEncoderConfig kNemotron3Config = {
    .expected_rank_count = kNemotron3RankCount,
    .name = "Nemotron",
    .split_pattern = kNemotron3SplitPattern,
    .eos_token = "im_end",
    .bos_token = "<s>",
    .normalization = static_cast<std::uint8_t>(Normalization::kNone),
    .expose_special_spelling = false,
    .special_scanner = static_cast<std::uint8_t>(SpecialScannerKind::kDisabled),
};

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

StatusOr<Nemotron3Tokenizer> build_nemotron3_encoder() {
  auto text = embedded_vocab_bytes(EmbeddedVocabFile::kNemotron3Ranks, "Nemotron 3");
  if (!text) return std::unexpected(std::move(text.error()));
  return build_nemotron3_encoder_from(*text);
}

StatusOr<Nemotron3Tokenizer> build_nemotron3_encoder_from(std::string_view rank_text) {
  auto inner = build_fixed_encoder(kNemotron3Config, rank_text, nemotron3_specials());
  if (!inner) return std::unexpected(std::move(inner.error()));
  return Nemotron3Tokenizer(std::move(*inner));
}

}  // namespace ossel
