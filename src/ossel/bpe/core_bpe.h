// CoreBPE: the top-level value of the BPE engine. One per vocabulary, built once from the
// vocabulary table, the special tokens and the split pattern, then shared read-only by every
// thread. It turns text into token ids and ids back into bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ossel/base/regex.h"
#include "ossel/base/status.h"
#include "ossel/bpe/backtracking.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/bpe/rank_map.h"
#include "ossel/bpe/special_matcher.h"

namespace ossel::bpe {

// Which lookups and merge strategy the engine uses (see encode.h for the dispatch).
struct TokenizerOpts {
  // Look whole pieces up through the rank map's direct tables and give it to the merges.
  bool use_rank_map = true;
  // Merge pieces that are not whole tokens with the adaptive merge instead of the classic one.
  bool use_adaptive_bpe = true;
  // Build a BacktrackBpe at construction and use it for pieces that are not whole tokens.
  bool use_backtrack_bpe = true;

  // "TokenizerOpts { use_rank_map: true, use_adaptive_bpe: true, use_backtrack_bpe: true }"
  std::string debug_string() const;
  friend bool operator==(const TokenizerOpts&, const TokenizerOpts&) = default;
};

// A run-time failure of the split or special pattern while encoding (for example the match
// limit), with the byte length of the text being encoded.
struct CoreBPEEncodeError {
  std::string regex_error;  // the regular-expression engine's own text
  std::size_t text_len = 0;

  // "Regex error on text of length {text_len}: {regex_error}"
  std::string to_string() const;
  friend bool operator==(const CoreBPEEncodeError&, const CoreBPEEncodeError&) = default;
};

template <class T>
using EncodeResult = std::expected<T, CoreBPEEncodeError>;

// The vocabulary tables an engine is built on: the rank map and, when it was computed ahead of
// time (see prebuilt tables of the tokenizers), the backtracking encoder over that very map.
struct VocabTables {
  RankMap ranks;
  std::optional<BacktrackBpe> backtrack;

  // The image of both (the encoder only when present); `load` answers nothing for an image that
  // `save` did not write, or that holds more than the tables.
  void save(TableImageWriter& out) const;
  static std::optional<VocabTables> load(TableImageReader& in);
};

// Special tokens as handed to the engine: spelling (e.g. "<|endoftext|>") and id. A repeated
// spelling keeps its first position and takes the last id.
using SpecialTokensEncoder = std::vector<std::pair<std::string, Rank>>;

// The engine. Two variants: O200KFastParser pre-tokenizes with the hand-written o200k scanner
// (chosen when the split pattern is exactly kO200kSplitPattern; nothing is compiled), and
// RegexCoreBPE runs the compiled split pattern, or, for the patterns the scanner also serves
// (split_rules_for), the scanner, which gives the same pieces under the newer Unicode tables.
//
// The vocabulary table (RankMap) serves as the encoder (bytes -> rank), the decoder (rank ->
// bytes) and the rank map of the merges at once: its one- and two-byte tables and its hash
// table answer the same lookups a separate hash map would.
//
// Immutable after construction; every operation may run on any number of threads at once.
// Compiled patterns are shared; each thread keeps its own match scratch (see Regex).
// Texts handed to the encoding operations are expected to be valid UTF-8; invalid bytes never
// crash or read out of bounds: the scanner treats them as punctuation-like characters, and the
// regex paths report them as a CoreBPEEncodeError.
class CoreBPE {
 public:
  enum class Variant : std::uint8_t { kO200KFastParser, kRegexCoreBPE };

  // Builds the engine, taking over both tables. Returns the regular-expression engine's
  // compile error when the split pattern does not compile, or when a special spelling is not
  // valid UTF-8 (the error the alternation of the escaped spellings gets). Any number of
  // special spellings is accepted: they are searched with a literal matcher, not a pattern.
  // Panics with "assertion failed: encoder.len() == decoder.len()" when two
  // ordinary tokens share a rank, and when a token has the reserved rank 0xFFFFFFFF.
  static std::expected<CoreBPE, RegexError> new_with_opts(RankMap encoder,
                                                          SpecialTokensEncoder special_tokens,
                                                          std::string_view split_pattern,
                                                          TokenizerOpts opts);
  // As above, over tables that may carry the backtracking encoder already; it is used when the
  // options ask for one, and built from the rank map when they do and it is absent.
  static std::expected<CoreBPE, RegexError> new_with_opts(VocabTables tables,
                                                          SpecialTokensEncoder special_tokens,
                                                          std::string_view split_pattern,
                                                          TokenizerOpts opts);
  // new_with_opts with all three options set.
  static std::expected<CoreBPE, RegexError> create(RankMap encoder,
                                                   SpecialTokensEncoder special_tokens,
                                                   std::string_view split_pattern);
  static std::expected<CoreBPE, RegexError> create(VocabTables tables,
                                                   SpecialTokensEncoder special_tokens,
                                                   std::string_view split_pattern);

  CoreBPE(CoreBPE&&) noexcept;
  CoreBPE& operator=(CoreBPE&&) noexcept;
  CoreBPE(const CoreBPE&) = delete;
  CoreBPE& operator=(const CoreBPE&) = delete;
  ~CoreBPE();

  // ---- encoding (defined in encode.cc)

  // The ids of `text` with special spellings treated as ordinary text.
  EncodeResult<std::vector<Rank>> encode_ordinary(std::string_view text) const;

  // The ids of `text`, every special spelling of this engine emitted as its id.
  EncodeResult<std::vector<Rank>> encode_with_special_tokens(std::string_view text) const;

  // As encode_with_special_tokens, but only spellings in `allowed` become special ids; the
  // others are encoded as ordinary text. Errors carry the byte length of the whole text.
  // Panics with "no entry found for key" when an allowed spelling is not a special token.
  EncodeResult<std::vector<Rank>> encode_with_allowed_special(
      std::string_view text, std::span<const std::string_view> allowed) const;

  // Appends the ids of all pieces of `text` to `out`. `reported_len` is the text length an
  // error reports (the whole text of the public operation). On error `out` holds the ids of
  // the pieces before the failing one.
  EncodeResult<void> encode_pieces(std::string_view text, std::vector<Rank>& out,
                                   std::size_t reported_len) const;

  // ---- decoding

  // The concatenated bytes of `ids`; INVALID_ARGUMENT "Invalid token for decoding: {id}" for
  // the first id that is neither ordinary nor special. An id that is both decodes to its
  // ordinary bytes.
  StatusOr<std::string> decode_bytes(std::span<const Rank> ids) const;
  // decode_bytes, then every invalid UTF-8 sequence replaced by U+FFFD.
  StatusOr<std::string> decode(std::span<const Rank> ids) const;

  // Bytes of one ordinary or special id, or nothing. The view lives as long as the engine.
  std::optional<std::string_view> token_bytes(Rank id) const noexcept;

  // ---- vocabulary

  // Largest ordinary rank plus one. Panics when the vocabulary is empty.
  std::uint32_t ordinary_vocab_size() const;
  // Every (spelling, id) special entry, in the order given at construction.
  std::span<const std::pair<std::string, Rank>> special_tokens() const { return specials_; }
  // The id of a special spelling, or nothing.
  std::optional<Rank> special_token_id(std::string_view spelling) const;

  Variant variant() const noexcept { return variant_; }
  // Process-unique tag of this engine, naming its entries in the per-thread piece caches.
  std::uint64_t cache_tag() const noexcept { return cache_tag_; }
  const TokenizerOpts& opts() const noexcept { return opts_; }
  const RankMap& rank_map() const noexcept { return encoder_; }
  const BacktrackBpe* backtrack_bpe() const noexcept { return backtrack_ ? &*backtrack_ : nullptr; }
  // The compiled split pattern (RegexCoreBPE only).
  const Regex* split_regex() const noexcept { return split_regex_ ? &*split_regex_ : nullptr; }
  // The scanner rules that pre-tokenize instead of a pattern (o200k, and the RegexCoreBPE
  // patterns of Qwen3, Qwen3.5, GLM and Nemotron 3), or null.
  const SplitRules* split_rules() const noexcept { return split_rules_; }

  // Bytes held by the engine's tables (for memory reports).
  std::size_t memory_bytes() const noexcept;

  // The debug form: the variant name and, in parentheses, its record. Large tables print as
  // their sizes; the special-token maps print in full.
  std::string debug_string() const;

 private:
  CoreBPE() = default;

  template <class IsAllowed>
  EncodeResult<std::vector<Rank>> encode_with_special_impl(std::string_view text,
                                                           IsAllowed&& is_allowed) const;

  Variant variant_ = Variant::kO200KFastParser;
  RankMap encoder_;
  // Special tokens in construction order, and indexes over them.
  std::vector<std::pair<std::string, Rank>> specials_;
  std::unordered_map<std::string_view, Rank> special_id_by_spelling_;
  std::unordered_map<Rank, std::string_view> special_spelling_by_id_;
  // Leftmost-longest search over the non-empty spellings, which is what the alternation of the
  // escaped spellings, longest first, finds; absent when there is none. special_match_ids_[k]
  // is the id of the matcher's pattern k.
  std::optional<SpecialMatcher> special_matcher_;
  std::vector<Rank> special_match_ids_;
  std::optional<BacktrackBpe> backtrack_;
  TokenizerOpts opts_;
  std::optional<Regex> split_regex_;  // RegexCoreBPE only
  const SplitRules* split_rules_ = nullptr;
  std::uint64_t cache_tag_ = 0;
};

}  // namespace ossel::bpe
