// The Kimi tokenizer (K2 base/instruct, K2 thinking, K2.5/K2.6): one embedded gzip vocabulary of
// 163,584 ranks and a block of 256 special tokens (ids 163584..163839) named by an embedded JSON
// table per variant; unnamed ids are "<|reserved_token_{offset}|>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/bpe/core_bpe.h"
#include "ossel/tokenizers/chat_tokenizer.h"
#include "ossel/tokenizers/special_token_maps.h"

namespace ossel {

// Which map of the metadata names the special block.
enum class KimiTokenizerVariant : std::uint8_t {
  kK2Base = 0,      // "k2_base": KimiK2BaseTokenizer, KimiK2InstructTokenizer
  kK2Thinking = 1,  // "k2_thinking": KimiK2ThinkingTokenizer, renderer KimiK2
  kK25 = 2,         // "k2_5": KimiK25Tokenizer, KimiK26Tokenizer, renderer KimiK25
};

inline constexpr std::size_t kKimiRankCount = 163'584;
inline constexpr Rank kKimiFirstSpecialId = 163'584;
inline constexpr std::size_t kKimiSpecialCount = 256;

// Han runs whole, other letter runs split by case classes with Han excluded (class
// intersection), optional contractions, digits in runs of one to three.
inline constexpr std::string_view kKimiSplitPattern = bpe::kKimiSplitPattern;

// Immutable after loading; any number of threads may use one instance.
class KimiTokenizer final : public SpecialTableTokenizer {
 public:
  // ---- ChatTokenizer: the byte-level operations; the special-token and decoding ones are
  // SpecialTableTokenizer's.
  // "KimiTokenizer { inner: .., aliases: .., names_by_id: .., spellings_by_id: ..,
  // eos_token: .., bos_token: .. }"
  void fmt(std::string& sink) const override;
  TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const override;
  // The engine's special-token search, every special spelling allowed.
  TokenizerResult<std::vector<Rank>> encode_with_special_tokens(
      std::string_view text) const override;
  // The length of the id's bytes (ordinary or special), 0 for an unknown id; no allocation.
  std::size_t token_byte_len(Rank id) const override;
  const bpe::CoreBPE& core() const noexcept override { return *inner_; }

 private:
  friend StatusOr<KimiTokenizer> load_kimi_tokenizer_from(std::string_view, std::string_view,
                                                          KimiTokenizerVariant);
  KimiTokenizer() = default;

  std::shared_ptr<const bpe::CoreBPE> inner_;
};

// The cell loader: the embedded metadata and rank text. NOT_FOUND when the library was built
// without them.
StatusOr<KimiTokenizer> load_kimi_tokenizer(KimiTokenizerVariant variant);

// The same from given metadata JSON and gzip rank text (both borrowed). Failures, all DATA_LOSS
// except those passed on from decompression and the rank-text parser:
//  - the JSON reader's text (or a typed reading error), context "parsing embedded Kimi
//    special-token metadata";
//  - decompression, context "decompressing embedded Kimi tiktoken ranks" (code from the I/O
//    error); rank-text failures as parse_rank_text reports them;
//  - "Kimi ranks contain {n} entries, expected 163584";
//  - the engine's pattern error, context "building Kimi tokenizer".
StatusOr<KimiTokenizer> load_kimi_tokenizer_from(std::string_view metadata_json,
                                                 std::string_view compressed_ranks,
                                                 KimiTokenizerVariant variant);

}  // namespace ossel
