// Tests of TokenizerError's text forms and of the operations ChatTokenizer provides.
#include "ossel/tokenizers/chat_tokenizer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ossel/base/utf8.h"

namespace ossel {
namespace {

// Each case pairs one TokenizerError constructor with its text form and its debug form; the last
// case shows that the debug form escapes the quotes and the line feed inside the payload, while
// the text form keeps them raw.
TEST(TokenizerError, TextAndDebugForms) {
  struct Case {
    TokenizerError error;
    std::string_view text;
    std::string_view debug;
  };
  const std::vector<Case> cases = {
      {TokenizerError::encoding_error("Regex error on text of length 3: match limit exceeded"),
       "Encoding failed: Regex error on text of length 3: match limit exceeded",
       "EncodingError(\"Regex error on text of length 3: match limit exceeded\")"},
      {TokenizerError::decoding_error("INVALID_ARGUMENT: Invalid token for decoding: 9"),
       "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 9",
       "DecodingError(\"INVALID_ARGUMENT: Invalid token for decoding: 9\")"},
      {TokenizerError::invalid_utf8(), "Invalid UTF-8", "InvalidUtf8"},
      {TokenizerError::decode_bytes_unsupported(), "Raw-byte decoding is not supported",
       "DecodeBytesUnsupported"},
      {TokenizerError::special_token_not_found("im_\"end\"\n"),
       "Special token not found: im_\"end\"\n", "SpecialTokenNotFound(\"im_\\\"end\\\"\\n\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// A tokenizer over a fixed id -> bytes table that implements only the required operations,
// so the provided ones can be checked.
class TableTokenizer final : public ChatTokenizer {
 public:
  void fmt(std::string& sink) const override { sink += "TableTokenizer"; }
  // Each byte becomes its own id, read as unsigned so bytes 0x80 to 0xFF map to 128 to 255 rather
  // than to negative values; so the ids below 256 are exactly the bytes.
  TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const override {
    std::vector<Rank> ids;
    for (char c : text) ids.push_back(static_cast<unsigned char>(c));
    return ids;
  }
  // Strict decoding reuses decode_bytes and then refuses output that is not valid UTF-8, so a lone
  // lead byte such as 0xC3 fails with invalid_utf8 while an unknown id keeps its decoding_error.
  TokenizerResult<std::string> decode_strict(std::span<const Rank> ids) const override {
    auto bytes = decode_bytes(ids);
    if (!bytes) return bytes;
    if (!utf8::is_valid(*bytes)) return std::unexpected(TokenizerError::invalid_utf8());
    return bytes;
  }
  TokenizerResult<Rank> encode_special(std::string_view name) const override {
    if (name == "eos") return 1000;
    return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
  }
  std::optional<std::string> decode_special(Rank id) const override {
    if (id == 1000) return "eos";
    return std::nullopt;
  }
  std::optional<std::string_view> special_spelling(Rank id) const override {
    if (id == 1000) return "<|eos|>";
    return std::nullopt;
  }
  std::string_view eos_token() const override { return "eos"; }
  std::string_view bos_token() const override { return ""; }
  std::vector<std::string> special_tokens() const override { return {"eos"}; }
  // Byte ids have length 1; every other id, the special 1000 included, reports 0.
  std::size_t token_byte_len(Rank id) const override { return id < 256 ? 1 : 0; }
  bool encodes_verbatim() const override { return true; }
  // Known ids append their bytes in order; the first id that is neither 1000 nor a byte stops
  // decoding with a decoding_error whose payload names that id, which the 5000 case below reads
  // back.
  TokenizerResult<std::string> decode_bytes(std::span<const Rank> ids) const override {
    std::string out;
    for (Rank id : ids) {
      if (id == 1000) {
        out += "<|eos|>";
      } else if (id < 256) {
        out += static_cast<char>(id);
      } else {
        return std::unexpected(TokenizerError::decoding_error(
            "INVALID_ARGUMENT: Invalid token for decoding: " + std::to_string(id)));
      }
    }
    return out;
  }
};

TEST(ChatTokenizer, ProvidedOperations) {
  TableTokenizer t;
  // decode_token of the first byte of a two-byte character fails; decode replaces it.
  EXPECT_EQ(t.decode_token(0xC3), std::unexpected(TokenizerError::invalid_utf8()));
  const Rank half[] = {'a', 0xC3};
  // 'a' survives and the cut character becomes U+FFFD, whose UTF-8 form is EF BF BD, so lossy
  // decoding succeeds where decode_token failed.
  EXPECT_EQ(t.decode(half), "a\xEF\xBF\xBD");
  const Rank whole[] = {0xC3, 0xA9};
  // 0xC3 followed by 0xA9 is one complete two-byte character, so it comes back unchanged.
  EXPECT_EQ(t.decode(whole), "\xC3\xA9");
  // decode fails only for ids without bytes.
  const Rank unknown[] = {'a', 5000};
  EXPECT_EQ(t.decode(unknown).error().to_string(),
            "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 5000");
  // An empty id list decodes to an empty string, not to an error.
  EXPECT_EQ(t.decode_bytes({}), "");
  // The provided encode_with_special_tokens is ordinary encoding.
  EXPECT_EQ(t.encode_with_special_tokens("<|eos|>"), t.encode_ordinary("<|eos|>"));
  EXPECT_TRUE(t.is_special_token(*t.encode_special("eos")));
  EXPECT_FALSE(t.is_special_token('a'));
  // The free debug_string yields whatever the tokenizer's fmt override appends to the sink.
  EXPECT_EQ(debug_string(t), "TableTokenizer");
}

TEST(ChatTokenizer, SharedHandleIsUsableThroughTheInterface) {
  // The handle holds a const TableTokenizer through the base interface; calls dispatch to the
  // overrides, so an unknown name yields special_token_not_found carrying that name.
  SharedTokenizer shared = std::make_shared<const TableTokenizer>();
  EXPECT_EQ(shared->encode_special("nope").error().to_string(), "Special token not found: nope");
  EXPECT_EQ(shared->bos_token(), "");
}

}  // namespace
}  // namespace ossel
