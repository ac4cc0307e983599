// PublicCoreBPEEncoder: a ChatTokenizer over a shared BPE engine, with a per-id byte-count
// table and the spellings of the special ids; and the o200k chat tokenizer built from it (the
// o200k_base vocabulary with its 60-token chat block of special tokens, ids 199998..200057).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/bpe/core_bpe.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// The byte-level tokenizer every fixed encoder forwards to, and, used on its own, the o200k chat
// tokenizer: its special-token operations (encode_special, decode_special, special_tokens,
// eos/bos) are those of the o200k chat block. Immutable; share it through shared_ptr.
class PublicCoreBPEEncoder final : public ChatTokenizer {
 public:
  // Wraps `encoder`, decoding every id below its ordinary_vocab_size once to fill the
  // byte-count table. Panics with "failed to decode token during byte count cache
  // initialization: " and the decoding Status' debug form when such an id has no bytes (a gap
  // in the ranks).
  static PublicCoreBPEEncoder create(std::shared_ptr<const bpe::CoreBPE> encoder);

  // ---- ChatTokenizer, in the interface's order.
  void fmt(std::string& sink) const override;
  TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const override;
  TokenizerResult<std::string> decode_strict(std::span<const Rank> ids) const override;
  // decode, decode_token, encode_with_special_tokens, is_special_token: the provided forms.
  TokenizerResult<Rank> encode_special(std::string_view name) const override;
  std::optional<std::string> decode_special(Rank id) const override;
  std::optional<std::string_view> special_spelling(Rank id) const override;
  std::string_view eos_token() const override { return "endoftext"; }
  std::string_view bos_token() const override { return "begin_of_text"; }
  std::vector<std::string> special_tokens() const override;
  std::size_t token_byte_len(Rank id) const override;
  bool encodes_verbatim() const override { return true; }
  TokenizerResult<std::string> decode_bytes(std::span<const Rank> ids) const override;

  const bpe::CoreBPE& core() const noexcept { return *encoder_; }
  const std::shared_ptr<const bpe::CoreBPE>& shared_core() const noexcept { return encoder_; }

  // Bytes held by this tokenizer and its engine (for memory reports).
  std::size_t memory_bytes() const noexcept;

 private:
  PublicCoreBPEEncoder() = default;

  std::shared_ptr<const bpe::CoreBPE> encoder_;
  std::unordered_map<Rank, std::string> spelling_by_id_;
  std::vector<std::uint32_t> byte_count_cache_;  // byte length per ordinary id, indexed by id
};

// The o200k chat tokenizer is a PublicCoreBPEEncoder over the o200k_base vocabulary.
using O200kBaseChatTokenizer = PublicCoreBPEEncoder;

// Builds the o200k chat tokenizer from the o200k_base rank text: the rank text's failures as
// parse_rank_text reports them; an engine build failure as INVALID_ARGUMENT with the engine's
// text and the context "failed to build public o200k_base chat tokenizer".
StatusOr<PublicCoreBPEEncoder> build_o200k_base_chat_tokenizer(std::string_view rank_text);

// The o200k chat block. Ids 199998 "unused", 199999 "endoftext", 17 named ids from 200000 on,
// and "unused_{id}" for every other id up to 200057. Spellings are "<|" + name + "|>".
inline constexpr Rank kO200kChatFirstId = 199998;
inline constexpr Rank kO200kChatLastId = 200057;

// Bare name of a chat-block id; nothing outside 199998..200057.
std::optional<std::string> o200k_chat_special_name(Rank id);
// Id of a bare name: "unused", "endoftext", the 17 names, or "unused_" followed by an unsigned
// decimal number (leading "+" and zeros accepted) naming an id of 200000..200057 that is not
// one of the 17 named ids. Full spellings ("<|endoftext|>") give nothing.
std::optional<Rank> o200k_chat_special_id(std::string_view name);
// The 60 (bare name, id) pairs in id order.
std::vector<std::pair<std::string, Rank>> o200k_chat_specials();

}  // namespace ossel
