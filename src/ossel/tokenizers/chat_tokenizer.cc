// Text forms of TokenizerError and the provided operations of ChatTokenizer.
#include "ossel/tokenizers/chat_tokenizer.h"

#include <fmt/format.h>

#include "ossel/base/debug_text.h"
#include "ossel/base/utf8.h"

namespace ossel {

// The switch names all five kinds. "Unknown" is reached only for a Kind value outside the
// enumeration, such as one cast from an integer.
std::string_view TokenizerError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::kEncodingError:
      return "EncodingError";
    case Kind::kDecodingError:
      return "DecodingError";
    case Kind::kInvalidUtf8:
      return "InvalidUtf8";
    case Kind::kDecodeBytesUnsupported:
      return "DecodeBytesUnsupported";
    case Kind::kSpecialTokenNotFound:
      return "SpecialTokenNotFound";
  }
  return "Unknown";
}

// The payload is inserted verbatim, with no quoting. For example,
// special_token_not_found("im_end") gives "Special token not found: im_end".
std::string TokenizerError::to_string() const {
  switch (kind_) {
    case Kind::kEncodingError:
      return fmt::format("Encoding failed: {}", payload_);
    case Kind::kDecodingError:
      return fmt::format("Decoding failed: {}", payload_);
    case Kind::kInvalidUtf8:
      return "Invalid UTF-8";
    case Kind::kDecodeBytesUnsupported:
      return "Raw-byte decoding is not supported";
    case Kind::kSpecialTokenNotFound:
      return fmt::format("Special token not found: {}", payload_);
  }
  return "Unknown tokenizer error";
}

// Only the three kinds that carry a payload get the quoted parentheses. The check has to stay in
// step with the enumeration's payload comments.
std::string TokenizerError::debug_string() const {
  std::string out(kind_name(kind_));
  if (kind_ == Kind::kEncodingError || kind_ == Kind::kDecodingError ||
      kind_ == Kind::kSpecialTokenNotFound) {
    out += '(';
    debug_text::append_quoted(out, payload_);
    out += ')';
  }
  return out;
}

// Errors from decode_bytes are returned unchanged. Valid bytes are returned as they are, and only
// invalid ones go through the lossy conversion to U+FFFD.
TokenizerResult<std::string> ChatTokenizer::decode(std::span<const Rank> ids) const {
  auto bytes = decode_bytes(ids);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Valid bytes are the text: moved out, not copied through the lossy decoder.
  if (utf8::is_valid(*bytes)) return bytes;
  return utf8::decode_lossy(*bytes);
}

TokenizerResult<std::string> ChatTokenizer::decode_token(Rank id) const {
  // The one-element span points at the by-value parameter, which lives for exactly this call.
  return decode_strict(std::span<const Rank>(&id, 1));
}

TokenizerResult<std::vector<Rank>> ChatTokenizer::encode_with_special_tokens(
    std::string_view text) const {
  // The default ignores special spellings entirely. An implementation that recognises them must
  // override this method.
  return encode_ordinary(text);
}

// This is defined through decode_special, so both stay consistent for every implementation that
// keeps the default.
bool ChatTokenizer::is_special_token(Rank id) const { return decode_special(id).has_value(); }

std::string debug_string(const ChatTokenizer& tokenizer) {
  std::string out;
  tokenizer.fmt(out);
  return out;
}

}  // namespace ossel
