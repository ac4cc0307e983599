// Tests of gzip decompression: round trips, and the failures a damaged member gives.
#include "ossel/tokenizers/gzip.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "family_test_util.h"

namespace ossel {
namespace {

using testing::gzip_compress;

// The sizes run from empty, to one byte, to varied digits, to 1 MiB of a single letter. Level 9 is
// the compression level passed to the helper.
TEST(Gunzip, RoundTripsTextsOfEverySize) {
  const std::string text_1mb(1 << 20, 'a');  // ratio far beyond the initial size estimate
  std::string mixed;
  // 7919 spreads the numbers apart, and every seventh entry (i % 7 == 0) ends with a newline
  // instead of a space.
  for (int i = 0; i < 50000; ++i) mixed += std::to_string(i * 7919) + (i % 7 ? " " : "\n");
  for (const std::string& text : {std::string(), std::string("x"), mixed, text_1mb}) {
    auto out = gunzip(gzip_compress(text, 9));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, text);
  }
}

// Bytes after the first gzip member are ignored rather than decoded or rejected.
TEST(Gunzip, ReadsOnlyTheFirstMember) {
  auto out = gunzip(gzip_compress("first") + "trailing bytes");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "first");
}

// The decompressed text must have exactly this many bytes.
TEST(Gunzip, ShippedVocabularyMatchesItsDeclaredSize) {
  auto compressed = read_file(std::string(OSSEL_VOCAB_DIR) + "/kimi.tiktoken.gz");
  if (!compressed) GTEST_SKIP() << "kimi.tiktoken.gz is not in the vocabulary folder";
  auto text = gunzip(*compressed);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(text->size(), 2'795'286u);
}

// damage, error kind, error text
struct DamageCase {
  std::string name;
  std::function<void(std::string&)> damage;
  IoErrorKind kind;
  std::string text;
};

// A gzip member ends in CRC-32 followed by the input length, four bytes each, so size - 8 and size
// - 4 are the first bytes of those fields. The fixed header is 10 bytes, so z[10] is the first
// deflate byte, and 0x07 marks it as the final block with the reserved type 3. Keeping only 5
// bytes cuts the header short.
TEST(Gunzip, DamagedMember__kind__text) {
  const std::string text = "the quick brown fox jumps over the lazy dog, again and again";
  const std::vector<DamageCase> cases = {
      {"bad magic", [](std::string& z) { z[0] = 'x'; }, IoErrorKind::kInvalidData,
       "incorrect header check"},
      {"crc", [](std::string& z) { z[z.size() - 8] ^= 1; }, IoErrorKind::kInvalidData,
       "incorrect data check"},
      {"length", [](std::string& z) { z[z.size() - 4] ^= 1; }, IoErrorKind::kInvalidData,
       "incorrect length check"},
      {"truncated trailer", [](std::string& z) { z.resize(z.size() - 3); },
       IoErrorKind::kUnexpectedEof, "unexpected end of file"},
      {"truncated header", [](std::string& z) { z.resize(5); }, IoErrorKind::kUnexpectedEof,
       "unexpected end of file"},
      {"empty", [](std::string& z) { z.clear(); }, IoErrorKind::kUnexpectedEof,
       "unexpected end of file"},
      {"reserved block type", [](std::string& z) { z[10] = static_cast<char>(0x07); },
       IoErrorKind::kInvalidData, "invalid block type"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string compressed = gzip_compress(text);
    c.damage(compressed);
    auto out = gunzip(compressed);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_EQ(out.error().to_string(), c.text);
  }
}

// A linear congruential step chooses each flip: seed % size picks the byte and seed >> 29 (0 to 7)
// picks the bit. A decode may succeed only if it returns exactly the original text.
TEST(Gunzip, RandomDamageNeverCrashes) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "token " + std::to_string(i) + "\n";
  const std::string good = gzip_compress(text);
  std::uint32_t seed = 12345;
  for (int round = 0; round < 500; ++round) {
    std::string damaged = good;
    seed = seed * 1664525u + 1013904223u;
    damaged[seed % damaged.size()] ^= static_cast<char>(1u << (seed >> 29));
    auto out = gunzip(damaged);
    // A flipped bit is either caught or (in the header's ignored fields) harmless.
    if (out) {
      EXPECT_EQ(*out, text);
    }
  }
}

}  // namespace
}  // namespace ossel
