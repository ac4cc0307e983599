// MemoizingTokenizer: a ChatTokenizer that remembers the ids of every text it encodes, so that
// one SFT assembly, which renders the same messages again in the prompt of every later action,
// encodes each distinct text run once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// Forwards every operation to the wrapped tokenizer; `encode_ordinary` answers a text it has
// already encoded from its memo, so results are exactly those of the wrapped tokenizer.
// Meant to live for one call (an SFT assembly): the memo only grows, up to `max_memo_bytes` of
// texts and ids, after which new texts are encoded without being remembered. Failures are not
// remembered. Thread-safe (one mutex around the memo); the wrapped tokenizer is borrowed and
// must outlive this one.
class MemoizingTokenizer final : public ChatTokenizer {
 public:
  static constexpr std::size_t kDefaultMaxMemoBytes = std::size_t{64} << 20;

  explicit MemoizingTokenizer(const ChatTokenizer& inner,
                              std::size_t max_memo_bytes = kDefaultMaxMemoBytes)
      : inner_(inner), max_memo_bytes_(max_memo_bytes) {}

  void fmt(std::string& sink) const override { inner_.fmt(sink); }
  TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const override;
  TokenizerResult<std::string> decode_strict(std::span<const Rank> ids) const override {
    return inner_.decode_strict(ids);
  }
  TokenizerResult<std::string> decode(std::span<const Rank> ids) const override {
    return inner_.decode(ids);
  }
  TokenizerResult<std::string> decode_token(Rank id) const override {
    return inner_.decode_token(id);
  }
  TokenizerResult<Rank> encode_special(std::string_view name) const override {
    return inner_.encode_special(name);
  }
  TokenizerResult<std::vector<Rank>> encode_with_special_tokens(
      std::string_view text) const override {
    return inner_.encode_with_special_tokens(text);
  }
  std::optional<std::string> decode_special(Rank id) const override {
    return inner_.decode_special(id);
  }
  bool is_special_token(Rank id) const override { return inner_.is_special_token(id); }
  std::optional<std::string_view> special_spelling(Rank id) const override {
    return inner_.special_spelling(id);
  }
  std::string_view eos_token() const override { return inner_.eos_token(); }
  std::string_view bos_token() const override { return inner_.bos_token(); }
  std::vector<std::string> special_tokens() const override { return inner_.special_tokens(); }
  std::size_t token_byte_len(Rank id) const override { return inner_.token_byte_len(id); }
  bool encodes_verbatim() const override { return inner_.encodes_verbatim(); }
  TokenizerResult<std::string> decode_bytes(std::span<const Rank> ids) const override {
    return inner_.decode_bytes(ids);
  }

  const ChatTokenizer& inner() const { return inner_; }
  // Number of encode_ordinary calls answered from the memo and passed to the wrapped tokenizer.
  std::size_t memo_hits() const;
  std::size_t memo_misses() const;

 private:
  struct Memo {
    std::unordered_map<std::string, std::vector<Rank>> ids_by_text;
    std::size_t bytes = 0;
    std::size_t hits = 0;
    std::size_t misses = 0;
  };

  const ChatTokenizer& inner_;
  const std::size_t max_memo_bytes_;
  mutable std::mutex mutex_;
  mutable Memo memo_;  // guarded by mutex_
};

}  // namespace ossel
