// The three lookup tables of a tokenizer's special tokens: every alias (full spelling and bare
// name) to its id, and each special id to its bare name and to its full spelling; and
// SpecialTableTokenizer, the part of the ChatTokenizer interface that every tokenizer with such
// a table (the fixed families, Kimi, DeepSeek) answers alike.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ossel/bpe/core_bpe.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

namespace detail {
// Hash for maps keyed by std::string that are searched with a std::string_view.
struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
}  // namespace detail

struct SpecialTokenMaps {
  std::unordered_map<std::string, Rank, detail::TransparentStringHash, std::equal_to<>> aliases;
  std::unordered_map<Rank, std::string> names_by_id;
  std::unordered_map<Rank, std::string> spellings_by_id;

  // The id of an alias; SpecialTokenNotFound carrying `name` otherwise.
  TokenizerResult<Rank> encode_special(std::string_view name) const;
  // The bare name of a special id, or nothing.
  std::optional<std::string> decode_special(Rank id) const;
  // The full spelling of a special id, or nothing; the view lives as long as the maps.
  std::optional<std::string_view> special_spelling(Rank id) const;
  // Every bare name once, in the iteration order of names_by_id.
  std::vector<std::string> bare_names() const;
  // "aliases: {..}, names_by_id: {..}, spellings_by_id: {..}", each map sorted by key so the
  // form is stable.
  void append_debug_fields(std::string& sink) const;
};

// Special tokens answered from the maps, the end and beginning tokens from two bare names, and
// decoding through the subclass's engine. A subclass supplies the engine (`core`) and the other
// operations: fmt, encode_ordinary, encode_with_special_tokens and token_byte_len.
class SpecialTableTokenizer : public ChatTokenizer {
 public:
  // ---- ChatTokenizer, in the interface's order (decode_token, is_special_token: the provided
  // forms).
  // decode_bytes, then InvalidUtf8 unless the bytes are valid UTF-8.
  TokenizerResult<std::string> decode_strict(std::span<const Rank> ids) const override;
  // decode_bytes; valid bytes are moved out, others go through the lossy decoder.
  TokenizerResult<std::string> decode(std::span<const Rank> ids) const override;
  // Full spelling or bare name.
  TokenizerResult<Rank> encode_special(std::string_view name) const override;
  std::optional<std::string> decode_special(Rank id) const override;
  std::optional<std::string_view> special_spelling(Rank id) const override;
  std::string_view eos_token() const override { return eos_token_; }
  std::string_view bos_token() const override { return bos_token_; }
  // The bare names, in no defined order.
  std::vector<std::string> special_tokens() const override;
  // True: no normalisation unless the subclass says otherwise.
  bool encodes_verbatim() const override { return true; }
  // The engine's decode_bytes: ordinary ids give their token bytes, special ids their
  // spellings; the first other id gives DecodingError "INVALID_ARGUMENT: Invalid token for
  // decoding: {id}".
  TokenizerResult<std::string> decode_bytes(std::span<const Rank> ids) const override;

  // The BPE engine behind the tokenizer.
  virtual const bpe::CoreBPE& core() const noexcept = 0;
  const SpecialTokenMaps& special_maps() const noexcept { return maps_; }

 protected:
  SpecialTokenMaps maps_;
  std::string eos_token_;
  std::string bos_token_;
};

}  // namespace ossel
