// A small ChatTokenizer for tests: byte-level ids (0-255), one merged pair ("ab" is id 300,
// so joining "a" and "b" before encoding shows in the ids), an id without bytes (301), and
// special tokens with ids from 1000 by bare name. Encoding text that contains "FAIL" fails, to
// exercise error paths. With `has_raw_bytes` false it behaves like a tokenizer that cannot give
// raw bytes: decode_bytes fails with DecodeBytesUnsupported and decode is lossy.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "ossel/base/utf8.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::testing {

class FakeTokenizer final : public ChatTokenizer {
 public:
  static constexpr Rank kAb = 300;
  static constexpr Rank kNoBytes = 301;
  static constexpr Rank kFirstSpecial = 1000;

  bool has_raw_bytes = true;
  // Number of encode_ordinary calls so far.
  mutable std::atomic<std::size_t> encode_calls{0};

  explicit FakeTokenizer(std::vector<std::string> specials = {"im_start", "im_end", "audio",
                                                              "<think>"})
      : specials_(std::move(specials)) {}

  Rank special(std::string_view name) const { return *encode_special(name); }

  void fmt(std::string& sink) const override { sink += "FakeTokenizer"; }

  TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const override {
    ++encode_calls;
    if (text.find("FAIL") != std::string_view::npos) {
      return std::unexpected(TokenizerError::encoding_error(
          fmt::format("Regex error on text of length {}: boom", text.size())));
    }
    std::vector<Rank> ids;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 2, "ab") == 0) {
        ids.push_back(kAb);
        ++i;
      } else {
        ids.push_back(static_cast<unsigned char>(text[i]));
      }
    }
    return ids;
  }

  TokenizerResult<std::string> decode_strict(std::span<const Rank> ids) const override {
    auto bytes = raw_bytes(ids);
    if (bytes && !utf8::is_valid(*bytes)) return std::unexpected(TokenizerError::invalid_utf8());
    return bytes;
  }

  TokenizerResult<std::string> decode(std::span<const Rank> ids) const override {
    auto bytes = raw_bytes(ids);
    if (!bytes) return bytes;
    return utf8::decode_lossy(*bytes);
  }

  TokenizerResult<Rank> encode_special(std::string_view name) const override {
    const auto it = std::find(specials_.begin(), specials_.end(), name);
    if (it == specials_.end()) {
      return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
    }
    return kFirstSpecial + static_cast<Rank>(it - specials_.begin());
  }

  std::optional<std::string> decode_special(Rank id) const override {
    if (id < kFirstSpecial || id - kFirstSpecial >= specials_.size()) return std::nullopt;
    return specials_[id - kFirstSpecial];
  }

  std::optional<std::string_view> special_spelling(Rank id) const override { return std::nullopt; }
  std::string_view eos_token() const override { return "im_end"; }
  std::string_view bos_token() const override { return ""; }
  std::vector<std::string> special_tokens() const override { return specials_; }
  std::size_t token_byte_len(Rank id) const override { return id < 256 ? 1 : id == kAb ? 2 : 0; }

  bool encodes_verbatim() const override { return true; }

  TokenizerResult<std::string> decode_bytes(std::span<const Rank> ids) const override {
    if (!has_raw_bytes) return std::unexpected(TokenizerError::decode_bytes_unsupported());
    return raw_bytes(ids);
  }

  TokenizerResult<std::string> raw_bytes(std::span<const Rank> ids) const {
    std::string out;
    for (Rank id : ids) {
      if (id < 256) {
        out += static_cast<char>(id);
      } else if (id == kAb) {
        out += "ab";
      } else if (id != kNoBytes) {
        return std::unexpected(
            TokenizerError::decoding_error(fmt::format("Invalid token for decoding: {}", id)));
      }
    }
    return out;
  }

 private:
  std::vector<std::string> specials_;
};

// The byte ids of `text` (no merges): what a text of distinct letters encodes to.
inline std::vector<Rank> byte_ids(std::string_view text) {
  std::vector<Rank> ids;
  for (char c : text) ids.push_back(static_cast<unsigned char>(c));
  return ids;
}

}  // namespace ossel::testing
