// The tokenizer interface that renderers, parsers, the streaming decoder and the Python
// tokenizer classes use, and TokenizerError, the error type of every tokenizer operation.
// Tokenizers are built once, immutable afterwards, and shared between threads through
// `std::shared_ptr<const ChatTokenizer>`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {

// A token id.
using Rank = std::uint32_t;

// Error of a tokenizer operation: a closed union of five kinds, three of them with a text.
class TokenizerError {
 public:
  enum class Kind : std::uint8_t {
    kEncodingError,           // payload: the engine's message
    kDecodingError,           // payload: the text form of the decoding Status
    kInvalidUtf8,             // no payload
    kDecodeBytesUnsupported,  // no payload
    kSpecialTokenNotFound,    // payload: the name exactly as the caller passed it
  };

  static TokenizerError encoding_error(std::string message) {
    return TokenizerError(Kind::kEncodingError, std::move(message));
  }
  static TokenizerError decoding_error(std::string message) {
    return TokenizerError(Kind::kDecodingError, std::move(message));
  }
  static TokenizerError invalid_utf8() { return TokenizerError(Kind::kInvalidUtf8, {}); }
  static TokenizerError decode_bytes_unsupported() {
    return TokenizerError(Kind::kDecodeBytesUnsupported, {});
  }
  static TokenizerError special_token_not_found(std::string name) {
    return TokenizerError(Kind::kSpecialTokenNotFound, std::move(name));
  }

  Kind kind() const { return kind_; }
  // The text carried by EncodingError, DecodingError and SpecialTokenNotFound; empty otherwise.
  const std::string& payload() const { return payload_; }

  // Display form, e.g. "Special token not found: im_end", "Invalid UTF-8".
  std::string to_string() const;
  // Debug form: the variant name, then the payload quoted in parentheses for the three
  // variants that carry one, e.g. `SpecialTokenNotFound("im_end")`, `InvalidUtf8`.
  std::string debug_string() const;
  // Name of the variant, e.g. "EncodingError".
  static std::string_view kind_name(Kind kind);

  friend bool operator==(const TokenizerError&, const TokenizerError&) = default;

 private:
  TokenizerError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

template <typename T>
using TokenizerResult = std::expected<T, TokenizerError>;

// The tokenizer of one model family. Special tokens are addressed by bare name: a spelling
// "<|x|>" of at least four bytes has the bare name "x"; any other spelling is its own name.
//
// Byte strings (results of decode_bytes) are held in std::string. Every method is const and
// safe to call from any number of threads at once. The operations are listed in their fixed
// order; implementations list them in the same order.
class ChatTokenizer {
 public:
  virtual ~ChatTokenizer() = default;

  // 0. Appends the debug form of the tokenizer (type name and fields) to `sink`.
  virtual void fmt(std::string& sink) const = 0;

  // 1. Encodes `text` with special-token spellings treated as ordinary text; adds no
  // beginning or end token. Fails only with EncodingError.
  virtual TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const = 0;

  // 2. Decodes to text; InvalidUtf8 when the bytes of all ids together are not valid UTF-8,
  // DecodingError for an id without bytes.
  virtual TokenizerResult<std::string> decode_strict(std::span<const Rank> ids) const = 0;

  // 3. Decodes to text, replacing each invalid UTF-8 sequence by U+FFFD; DecodingError for an
  // id without bytes. Default: decode_bytes, then lossy UTF-8 conversion.
  virtual TokenizerResult<std::string> decode(std::span<const Rank> ids) const;

  // 4. decode_strict of one id, so a token holding part of a character gives InvalidUtf8.
  virtual TokenizerResult<std::string> decode_token(Rank id) const;

  // 5. The id of the special token named `name`; SpecialTokenNotFound(name) otherwise.
  virtual TokenizerResult<Rank> encode_special(std::string_view name) const = 0;

  // 6. Encodes `text`, turning the special spellings the implementation recognises into
  // their ids. Default: encode_ordinary(text).
  virtual TokenizerResult<std::vector<Rank>> encode_with_special_tokens(
      std::string_view text) const;

  // 7. The bare name of `id` when it is a special token, nothing otherwise.
  virtual std::optional<std::string> decode_special(Rank id) const = 0;

  // 8. True exactly when decode_special(id) gives a name.
  virtual bool is_special_token(Rank id) const;

  // 9. The full spelling of a special id as written in text (e.g. "<|im_end|>"); nothing for
  // ordinary ids and for implementations that expose no spellings. The view lives as long as
  // the tokenizer.
  virtual std::optional<std::string_view> special_spelling(Rank id) const = 0;

  // 10. Bare name of the end-of-sequence token; lives as long as the tokenizer.
  virtual std::string_view eos_token() const = 0;

  // 11. Bare name of the beginning-of-sequence token; empty when the family has none.
  virtual std::string_view bos_token() const = 0;

  // 12. The bare names of all special tokens, each once.
  virtual std::vector<std::string> special_tokens() const = 0;

  // 13. Number of bytes `id` stands for; 0 when it cannot be decoded. Never fails.
  virtual std::size_t token_byte_len(Rank id) const = 0;

  // 14. True when encoding applies no normalisation to the text.
  virtual bool encodes_verbatim() const = 0;

  // 15. The concatenated bytes of all ids; DecodingError for the first id without bytes.
  virtual TokenizerResult<std::string> decode_bytes(std::span<const Rank> ids) const = 0;
};

using SharedTokenizer = std::shared_ptr<const ChatTokenizer>;

// The debug form of `tokenizer` as one string (ChatTokenizer::fmt into a fresh string).
std::string debug_string(const ChatTokenizer& tokenizer);

}  // namespace ossel
