// Tokenizers and token lookups for tests on the real vocabularies: a tokenizer that hides
// some special tokens (for parsers that must work without optional markers), and the id of a
// given byte string.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::testing {

// A tokenizer that forwards to another one but does not know the special tokens named in
// `hidden` (encode_special fails for them).
class HidingTokenizer final : public ChatTokenizer {
 public:
  HidingTokenizer(SharedTokenizer inner, std::set<std::string, std::less<>> hidden)
      : inner_(std::move(inner)), hidden_(std::move(hidden)) {}

  void fmt(std::string& sink) const override { inner_->fmt(sink); }
  TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const override {
    return inner_->encode_ordinary(text);
  }
  TokenizerResult<std::string> decode_strict(std::span<const Rank> ids) const override {
    return inner_->decode_strict(ids);
  }
  TokenizerResult<std::string> decode(std::span<const Rank> ids) const override {
    return inner_->decode(ids);
  }
  TokenizerResult<Rank> encode_special(std::string_view name) const override {
    if (hidden_.contains(name)) {
      return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
    }
    return inner_->encode_special(name);
  }
  std::optional<std::string> decode_special(Rank id) const override {
    return inner_->decode_special(id);
  }
  std::optional<std::string_view> special_spelling(Rank id) const override {
    return inner_->special_spelling(id);
  }
  std::string_view eos_token() const override { return inner_->eos_token(); }
  std::string_view bos_token() const override { return inner_->bos_token(); }
  std::vector<std::string> special_tokens() const override { return inner_->special_tokens(); }
  std::size_t token_byte_len(Rank id) const override { return inner_->token_byte_len(id); }
  bool encodes_verbatim() const override { return inner_->encodes_verbatim(); }
  TokenizerResult<std::string> decode_bytes(std::span<const Rank> ids) const override {
    return inner_->decode_bytes(ids);
  }

 private:
  SharedTokenizer inner_;
  std::set<std::string, std::less<>> hidden_;
};

// The first id below `limit` whose bytes are exactly `bytes`; 0xFFFFFFFF when there is none.
inline Rank id_with_bytes(const ChatTokenizer& tokenizer, std::string_view bytes,
                          Rank limit = 200'000) {
  for (Rank id = 0; id < limit; ++id) {
    if (tokenizer.token_byte_len(id) != bytes.size()) continue;
    const Rank one[] = {id};
    auto got = tokenizer.decode_bytes(one);
    if (got && *got == bytes) return id;
  }
  return 0xFFFFFFFF;
}

}  // namespace ossel::testing
