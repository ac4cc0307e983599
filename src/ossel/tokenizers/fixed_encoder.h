// Fixed encoders: the table-driven ChatTokenizer shared by the families that differ only in
// vocabulary, special tokens and a few settings (a FixedEncoderConfig row). Also the bare-name
// rule for special tokens, the NFC step before encoding, and encoding with the leftmost-longest
// special-token matcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/bpe/special_matcher.h"
#include "ossel/tokenizers/chat_tokenizer.h"
#include "ossel/tokenizers/public_core_bpe.h"
#include "ossel/tokenizers/special_token_maps.h"

namespace ossel {

// One special token of a family: its id and full spelling ("<|im_end|>", "<think>").
struct SpecialToken {
  Rank id = 0;
  std::string spelling;
  friend bool operator==(const SpecialToken&, const SpecialToken&) = default;
};
// A family's special tokens in table order.
using SpecialList = std::vector<SpecialToken>;

// The spelling at position k gets id base + k.
SpecialList numbered_specials(std::span<const std::string_view> spellings, Rank base);

// "<|x|>" of at least four bytes gives "x"; any other spelling is its own bare name. The result
// views `spelling`.
std::string_view bare_name(std::string_view spelling);

enum class Normalization : std::uint8_t { kNone = 0, kNfc = 1 };

// How encode_with_special_tokens finds special spellings.
enum class SpecialScannerKind : std::uint8_t {
  kDisabled = 0,      // not at all: ordinary encoding
  kCoreBpe = 1,       // the engine's own special-token search
  kLongestMatch = 2,  // the leftmost-longest matcher
};

// One family's settings. Texts are static (the rows are constants).
struct FixedEncoderConfig {
  std::optional<std::size_t> expected_rank_count;  // checked against the rank text when set
  std::string_view name;                           // inserted into build messages
  std::string_view split_pattern;
  std::string_view eos_token;      // bare names
  std::string_view bos_token;      // empty: the family has none
  std::uint8_t normalization = 0;  // Normalization
  bool expose_special_spelling = true;
  std::uint8_t special_scanner = 0;  // SpecialScannerKind
};

// A family's row from its typed settings, in the fields' order.
constexpr FixedEncoderConfig fixed_encoder_row(std::optional<std::size_t> expected_rank_count,
                                               std::string_view name,
                                               std::string_view split_pattern,
                                               std::string_view eos_token,
                                               std::string_view bos_token,
                                               Normalization normalization,
                                               bool expose_special_spelling,
                                               SpecialScannerKind special_scanner) {
  return FixedEncoderConfig{expected_rank_count,
                            name,
                            split_pattern,
                            eos_token,
                            bos_token,
                            static_cast<std::uint8_t>(normalization),
                            expose_special_spelling,
                            static_cast<std::uint8_t>(special_scanner)};
}

// The text to encode: nothing when `text` can be used as it is (no normalisation, empty, or
// already NFC), else its NFC form. The check costs one quick-check pass.
std::optional<std::string> nfc_for_encoding(Normalization normalization, std::string_view text);

// The leftmost-longest matcher over the spellings of `specials` (pattern number = list
// position). INVALID_ARGUMENT "special-token matcher requires non-empty spellings" for an empty
// list or an empty spelling, "special-token matcher contains duplicate spellings" for a
// repeated one.
StatusOr<bpe::SpecialMatcher> build_special_matcher(const SpecialList& specials);

// Splits `text` at the matcher's non-overlapping leftmost-longest matches: every gap (empty
// ones too) goes through `encode_ordinary(std::string_view) -> TokenizerResult<vector<Rank>>`,
// every match through `encode_special(std::string_view spelling) -> TokenizerResult<Rank>`.
// The first error is returned and the ids so far are dropped.
template <class EncodeOrdinary, class EncodeSpecial>
TokenizerResult<std::vector<Rank>> encode_with_special_matcher(const bpe::SpecialMatcher& matcher,
                                                               std::string_view text,
                                                               EncodeOrdinary&& encode_ordinary,
                                                               EncodeSpecial&& encode_special) {
  std::vector<Rank> out;
  std::size_t pos = 0;
  auto append_gap = [&](std::size_t end) -> TokenizerResult<void> {
    auto ids = encode_ordinary(text.substr(pos, end - pos));
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (out.empty()) {
      out = std::move(*ids);
    } else {
      out.insert(out.end(), ids->begin(), ids->end());
    }
    return {};
  };
  while (std::optional<bpe::SpecialMatch> match = matcher.find(text, pos)) {
    if (auto gap = append_gap(match->begin); !gap) return std::unexpected(std::move(gap.error()));
    auto id = encode_special(text.substr(match->begin, match->end - match->begin));
    if (!id) return std::unexpected(std::move(id.error()));
    out.push_back(*id);
    pos = match->end;
  }
  if (auto gap = append_gap(text.size()); !gap) return std::unexpected(std::move(gap.error()));
  return out;
}

// The table-driven tokenizer. Byte-level operations go to `inner` (a PublicCoreBPEEncoder);
// special tokens are answered from the family's list. Immutable; the family tokenizers derive
// from it (fixed_family.h).
class FixedCoreBPEEncoder : public SpecialTableTokenizer {
 public:
  // ---- ChatTokenizer: the byte-level operations; the special-token and decoding ones are
  // SpecialTableTokenizer's (special_spelling answers nothing when the row hides spellings).
  void fmt(std::string& sink) const override;
  // NFC (when the row asks for it), then the engine's ordinary encoding.
  TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const override;
  // NFC (when the row asks for it), then the row's special scanner.
  TokenizerResult<std::vector<Rank>> encode_with_special_tokens(
      std::string_view text) const override;
  // The bare names in table order.
  std::vector<std::string> special_tokens() const override;
  std::size_t token_byte_len(Rank id) const override;
  bool encodes_verbatim() const override { return normalization_ == Normalization::kNone; }
  const bpe::CoreBPE& core() const noexcept override { return inner_->core(); }

  const PublicCoreBPEEncoder& inner() const noexcept { return *inner_; }
  Normalization normalization() const noexcept { return normalization_; }
  SpecialScannerKind special_scanner() const noexcept { return scanner_kind_; }
  const SpecialList& special_list() const noexcept { return *special_tokens_; }

 private:
  friend StatusOr<FixedCoreBPEEncoder> build_fixed_encoder(const FixedEncoderConfig& config,
                                                           StatusOr<bpe::VocabTables> tables,
                                                           SpecialList specials);
  FixedCoreBPEEncoder() = default;

  // Encoding after the NFC step.
  TokenizerResult<std::vector<Rank>> encode_with_special_normalized(std::string_view text) const;

  Normalization normalization_ = Normalization::kNone;
  SpecialScannerKind scanner_kind_ = SpecialScannerKind::kDisabled;
  std::shared_ptr<const bpe::SpecialMatcher> matcher_;  // kLongestMatch only
  bool expose_special_spelling_ = true;
  std::shared_ptr<const PublicCoreBPEEncoder> inner_;
  std::shared_ptr<const SpecialList> special_tokens_;
};

// Builds a fixed encoder from a configuration row, a rank text and the family's special list.
// Failures (INVALID_ARGUMENT): those of parse_rank_text; "{name} ranks contain {n} entries,
// expected {m}"; the engine's pattern error with the context "failed to build {name}
// tokenizer"; those of build_special_matcher for rows using the matcher. A gap in the ordinary
// ranks panics (see PublicCoreBPEEncoder::create).
StatusOr<FixedCoreBPEEncoder> build_fixed_encoder(const FixedEncoderConfig& config,
                                                  std::string_view rank_text, SpecialList specials);

// The same from the vocabulary tables (or their loader's failure, returned as it stands), for
// loaders that take prebuilt tables (see prebuilt_tables.h).
StatusOr<FixedCoreBPEEncoder> build_fixed_encoder(const FixedEncoderConfig& config,
                                                  StatusOr<bpe::VocabTables> tables,
                                                  SpecialList specials);

}  // namespace ossel
