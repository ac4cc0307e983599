// The DeepSeek tokenizer (V3, R1, V3.1, V4, V4.1): one embedded gzip vocabulary of 127,997 ranks
// (ids 3..127999), special tokens from an embedded JSON list per variant (ids 0..2 and from
// 128000 up), and a staged splitter of three embedded patterns that pre-tokenizes ordinary text
// before the engine sees each piece whole. The split scanner runs the embedded stages; other
// patterns given to the loader run on the regular-expression engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/regex.h"
#include "ossel/base/status.h"
#include "ossel/bpe/core_bpe.h"
#include "ossel/bpe/special_matcher.h"
#include "ossel/tokenizers/chat_tokenizer.h"
#include "ossel/tokenizers/special_token_maps.h"

namespace ossel {

// Which list of the special-token metadata the tokenizer uses.
enum class DeepSeekTokenizerVariant : std::uint8_t {
  kV3 = 0,   // "v3"
  kR1 = 1,   // "r1"
  kV31 = 2,  // "v3_1"
  kV4 = 3,   // "v4"
  kV41 = 4,  // "v41"
};

inline constexpr std::size_t kDeepSeekRankCount = 127'997;
inline constexpr Rank kDeepSeekFirstOrdinaryId = 3;
inline constexpr Rank kDeepSeekLastOrdinaryId = 127'999;

// The bare name of a DeepSeek spelling: "<|x|>" (at least 4 bytes) or "<｜x｜>" (full-width bars,
// at least 8 bytes) give x with every "▁" (U+2581) replaced by "_"; any other spelling is its own
// bare name. "<｜begin▁of▁sentence｜>" gives "begin_of_sentence"; "<think>" stays.
std::string deepseek_bare_name(std::string_view spelling);

// Immutable after loading; any number of threads may use one instance.
class DeepSeekTokenizer final : public SpecialTableTokenizer {
 public:
  // ---- ChatTokenizer: the byte-level operations; the special-token and decoding ones are
  // SpecialTableTokenizer's (eos_token "end_of_sentence", bos_token "begin_of_sentence").
  // "DeepSeekTokenizer { inner: .., split_stages: .., special_matcher: .., aliases: ..,
  // names_by_id: .., spellings_by_id: .., bytes_by_id: [<n entries>] }"
  void fmt(std::string& sink) const override;
  // encode_staged_split.
  TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const override;
  // The leftmost-longest matcher over the variant's spellings; the text between matches goes
  // through encode_staged_split.
  TokenizerResult<std::vector<Rank>> encode_with_special_tokens(
      std::string_view text) const override;
  // One array read; 0 past the largest id.
  std::size_t token_byte_len(Rank id) const override;
  // The engine: the ordinary vocabulary and the variant's special spellings.
  const bpe::CoreBPE& core() const noexcept override { return inner_; }

  // The ids of `text`: the staged splitter cuts it into pieces, each encoded whole by the
  // engine. EncodingError with the regular-expression engine's text when a stage fails to
  // match; with "Regex error on text of length {n}: {utf8 error}" for text that is not UTF-8.
  TokenizerResult<std::vector<Rank>> encode_staged_split(std::string_view text) const;

  std::span<const Regex> split_stages() const noexcept { return split_stages_; }
  // Largest id plus one.
  std::size_t id_count() const noexcept { return bytes_by_id_.size(); }

  DeepSeekTokenizer(DeepSeekTokenizer&&) noexcept = default;
  DeepSeekTokenizer& operator=(DeepSeekTokenizer&&) noexcept = default;

 private:
  friend StatusOr<DeepSeekTokenizer> load_deepseek_tokenizer_from(std::string_view,
                                                                  std::string_view,
                                                                  std::string_view,
                                                                  DeepSeekTokenizerVariant);
  DeepSeekTokenizer(bpe::CoreBPE inner, bpe::SpecialMatcher matcher)
      : inner_(std::move(inner)), special_matcher_(std::move(matcher)) {
    eos_token_ = "end_of_sentence";
    bos_token_ = "begin_of_sentence";
  }

  // Pieces of at least this many bytes are encoded by long_piece_encoder_ when there is one.
  static constexpr std::size_t kLongPiece = 256;

  bpe::CoreBPE inner_;
  // The backtracking encoder of the prebuilt tables, for long pieces; absent when the ranks were
  // parsed (the engine itself runs without one).
  std::shared_ptr<const bpe::BacktrackBpe> long_piece_encoder_;
  std::vector<Regex> split_stages_;
  // The stages as split-scanner rules when the scanner serves every one (the embedded
  // patterns); empty otherwise, and the regular expressions split.
  std::vector<bpe::SplitRules> scanned_stages_;
  bpe::SpecialMatcher special_matcher_;
  std::vector<std::uint32_t> bytes_by_id_;
};

// The cell loader: the embedded rank text, metadata and split patterns. NOT_FOUND when the
// library was built without them.
StatusOr<DeepSeekTokenizer> load_deepseek_tokenizer(DeepSeekTokenizerVariant variant);

// The same from given bytes (all borrowed). Failures, DATA_LOSS unless said otherwise:
//  - decompression (code from the I/O error), context "decompressing embedded DeepSeek tiktoken
//    ranks"; rank-text failures as parse_rank_text reports them;
//  - "DeepSeek V3 ranks do not have the expected id layout" (not exactly 127,997 entries from 3
//    to 127,999); "DeepSeek V3 ranks contain duplicate ids";
//  - the JSON reader's text, context "parsing embedded DeepSeek special-token metadata";
//  - "DeepSeek token id {} is both ordinary and special", "duplicate DeepSeek special spelling
//    {}", "DeepSeek special-token alias {} maps to both {} and {}", "duplicate DeepSeek special
//    id {}", "empty DeepSeek vocabulary";
//  - the engine's pattern error, context "building DeepSeek tokenizer";
//  - the JSON reader's text, context "parsing embedded DeepSeek split patterns"; a pattern's
//    compile error, context "compiling DeepSeek split patterns";
//  - the special matcher's failures (INVALID_ARGUMENT), unchanged.
// Texts from the data are echoed bounded in length.
StatusOr<DeepSeekTokenizer> load_deepseek_tokenizer_from(std::string_view compressed_ranks,
                                                         std::string_view metadata_json,
                                                         std::string_view split_patterns_json,
                                                         DeepSeekTokenizerVariant variant);

}  // namespace ossel
