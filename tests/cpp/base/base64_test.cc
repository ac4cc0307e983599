// Tests of the strict base64 codec.
#include "ossel/base/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "ossel/base/panic.h"

namespace ossel::base64 {
namespace {

TEST(Base64, KnownVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xFF\xFE", 3), "AP/+"},  // both non-alphanumeric symbols
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), bytes);
  }
}

TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937 rng(7);
  std::string reused;
  for (size_t len = 0; len < 300; ++len) {
    for (int round = 0; round < 4; ++round) {
      std::string bytes(len, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      const std::string text = encode(bytes);
      ASSERT_EQ(text.size(), encoded_len(len));
      const auto back = decode(text);
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      ASSERT_EQ(*back, bytes);
      // The appending form adds to what is there.
      reused = "prefix";
      ASSERT_TRUE(append_decoded(reused, text).has_value());
      ASSERT_EQ(reused, "prefix" + bytes);
    }
  }
}

struct RejectCase {
  std::string text;
  std::string message;
};

TEST(Base64, text__error_message) {
  const std::vector<RejectCase> cases = {
      // Padding missing, short or extra.
      {"YQ", "Invalid padding"},
      {"YQ=", "Invalid padding"},
      {"YWI", "Invalid padding"},
      {"YQ===", "Invalid symbol 61, offset 2."},
      {"YWI==", "Invalid symbol 61, offset 3."},
      {"=", "Invalid symbol 61, offset 0."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Y===", "Invalid symbol 61, offset 1."},
      // Padding in the middle, or followed by a symbol.
      {"YQ==YQ==", "Invalid symbol 61, offset 2."},
      {"YQ=a", "Invalid symbol 61, offset 2."},
      {"YWJjYQ=a", "Invalid symbol 61, offset 6."},
      // One symbol too many.
      {"Y", "Invalid input length: 1"},
      {"YWJjZ", "Invalid input length: 5"},
      // Symbols outside the standard alphabet, white space.
      {"YWJj-A==", "Invalid symbol 45, offset 4."},
      {"YWJj_A==", "Invalid symbol 95, offset 4."},
      {"Y Q==", "Invalid symbol 32, offset 1."},
      {"YQ==\n", "Invalid symbol 10, offset 4."},
      {"YWJj\r\n", "Invalid symbol 13, offset 4."},
      {" YWJj", "Invalid symbol 32, offset 0."},
      {std::string("ab\xFF" "c", 4), "Invalid symbol 255, offset 2."},
      {std::string("YW\0j", 4), "Invalid symbol 0, offset 2."},
      // A stray last byte of a 4k+1 text is reported before earlier bad bytes.
      {"!AAA\n", "Invalid symbol 10, offset 4."},
      {"!AAA", "Invalid symbol 33, offset 0."},
      // Non-zero bits below the last byte: a second encoding of the same bytes.
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"YWB=", "Invalid last symbol 66, offset 2."},
      {"Zm9vYmF=", "Invalid last symbol 70, offset 6."},
      {"//==", "Invalid last symbol 47, offset 1."},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto r = decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  EXPECT_EQ(decode("YWB=").error(),
            (DecodeError{DecodeError::Kind::InvalidLastSymbol, 2, static_cast<uint8_t>('B')}));
}

// Canonical form: over every four-character text of the alphabet plus '=', decoding succeeds
// exactly when re-encoding gives the text back.
TEST(Base64, AcceptsExactlyTheCanonicalQuads) {
  const std::string symbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  std::array<uint8_t, 3> out;
  std::string text(4, ' ');
  size_t accepted = 0;
  for (char a : symbols) {
    for (char b : symbols) {
      for (char c : symbols) {
        for (char d : symbols) {
          text = {a, b, c, d};
          const auto n = decode_into(out, text);
          const bool is_canonical =
              n.has_value() &&
              encode(std::string_view(reinterpret_cast<const char*>(out.data()), *n)) == text;
          ASSERT_EQ(n.has_value(), is_canonical) << text;
          accepted += n.has_value();
        }
      }
    }
  }
  // 2^24 three-byte groups, 2^16 two-byte groups, 2^8 one-byte groups.
  EXPECT_EQ(accepted, (1u << 24) + (1u << 16) + (1u << 8));
}

TEST(Base64, AppendDecodedLeavesOutputOnFailure) {
  std::string out = "kept";
  const auto r = append_decoded(out, "Zm9vYmFy!A==");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Invalid symbol 33, offset 8.");
  EXPECT_EQ(out, "kept");
}

TEST(Base64, DecodeIntoChecksTheBufferSize) {
  std::array<uint8_t, 6> out{};
  const auto n = decode_into(out, "Zm9vYg==");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "foob");
  std::array<uint8_t, 5> small{};
  EXPECT_THROW((void)decode_into(small, "Zm9vYg=="), Panic);
}

}  // namespace
}  // namespace ossel::base64
