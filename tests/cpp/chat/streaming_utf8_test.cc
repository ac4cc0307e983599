// The streaming UTF-8 decoder: held tokens, emitted texts, the error texts and their tokens,
// the sticky failed state, and tokenizers without raw bytes.
#include "ossel/chat/streaming_utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_tokenizer.h"
#include "ossel/base/panic.h"

namespace ossel {
namespace {

using testing::FakeTokenizer;

// A token that decodes to no raw bytes; pushed alone it emits an empty text, shown as "=".
constexpr Rank kNoBytes = FakeTokenizer::kNoBytes;
constexpr Rank kUnknown = 999;  // decodes to nothing: a decoding error

// What one push gave: "-" held back, "=text" a text, "!detail" an error.
std::string describe(const ParseResult<std::optional<std::string>>& result) {
  if (!result) {
    const auto* content = result.error().content_error();
    // Errors that are not content errors get a "?" form that no expected result in the table uses.
    if (content == nullptr) return "?not a content error";
    return "!" + content->detail();
  }
  return result->has_value() ? "=" + **result : "-";
}

// Each case pushes its tokens one at a time; `results` must be as long as `tokens`, as checked
// before the pushes.
struct PushCase {
  const char* name;
  bool has_raw_bytes;
  std::vector<Rank> tokens;
  std::vector<std::string> results;  // one per push
  std::vector<Rank> error_tokens;    // the tokens of the final error, if any
};

TEST(StreamingUtf8Decoder, TokensToTextsAndErrors) {
  // The decoder holds tokens while a character is incomplete. After eight pushes without
  // completion it fails and reports all eight tokens, yet a character completed on the eighth push
  // is still emitted. The error tokens are the held ones plus the failing one; text emitted
  // earlier, like 'z', is excluded. After a failure, later pushes repeat the same error. Without
  // raw bytes a trailing U+FFFD is held, but U+FFFD followed by more text fails.
  const std::vector<PushCase> cases = {
      {"complete token", true, {'h', 'i'}, {"=h", "=i"}, {}},
      {"character over three tokens", true, {0xE2, 0x82, 0xAC, 'x'}, {"-", "-", "=€", "=x"}, {}},
      {"token without bytes", true, {kNoBytes}, {"="}, {}},
      {"token without bytes while holding", true, {0xC3, kNoBytes, 0xA9}, {"-", "-", "=é"}, {}},
      {"eight tokens still incomplete",
       true,
       {0xF0, kNoBytes, kNoBytes, kNoBytes, kNoBytes, kNoBytes, kNoBytes, kNoBytes},
       {"-", "-", "-", "-", "-", "-", "-",
        "!invalid streamed UTF-8: incomplete utf-8 byte sequence from index 0"},
       {0xF0, kNoBytes, kNoBytes, kNoBytes, kNoBytes, kNoBytes, kNoBytes, kNoBytes}},
      {"seven held, the eighth completes",
       true,
       {0xF0, 0x9F, kNoBytes, kNoBytes, kNoBytes, kNoBytes, 0x98, 0x80},
       {"-", "-", "-", "-", "-", "-", "-", "=\xF0\x9F\x98\x80"},
       {}},
      {"invalid byte with nothing held",
       true,
       {'a', 0xFF},
       {"=a", "!invalid streamed UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
       {0xFF}},
      {"held lead byte then a letter",
       true,
       {0xE2, 'y'},
       {"-", "!invalid streamed UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
       {0xE2, 'y'}},
      {"surrogate fails at its second byte",
       true,
       {'z', 0xED, 0xA0, 0x80},
       {"=z", "-", "!invalid streamed UTF-8: invalid utf-8 sequence of 1 bytes from index 0",
        "!invalid streamed UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
       {0xED, 0xA0}},
      {"unknown id",
       true,
       {'a', kUnknown},
       {"=a",
        "!failed to decode streamed token bytes: Decoding failed: Invalid token for decoding: 999"},
       {kUnknown}},
      {"no raw bytes: trailing U+FFFD is held", false, {0xE2, 0x82, 0xAC}, {"-", "-", "=€"}, {}},
      {"no raw bytes: U+FFFD before more text",
       false,
       {0xE2, 'x'},
       {"-", "!invalid streamed UTF-8 from tokenizer without raw-byte decoding"},
       {0xE2, 'x'}},
      {"no raw bytes: decode error",
       false,
       {kUnknown},
       {"!failed to decode streamed token text: Decoding failed: Invalid token for decoding: 999"},
       {kUnknown}},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tokenizer and decoder per case keep held bytes or a failure from carrying into the
    // next case.
    FakeTokenizer tokenizer;
    tokenizer.has_raw_bytes = c.has_raw_bytes;
    StreamingUtf8Decoder decoder;
    ASSERT_EQ(c.tokens.size(), c.results.size());
    // Starts as a success holding no text, so `last` is valid even before any push.
    ParseResult<std::optional<std::string>> last = std::nullopt;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      last = decoder.push_token(tokenizer, c.tokens[i]);
      EXPECT_EQ(describe(last), c.results[i]) << "push " << i;
    }
    // After an error the decoder is not clean. After a success it is clean exactly when the last
    // push emitted text, meaning nothing is still held.
    if (!last) {
      EXPECT_EQ(last.error().sampled_tokens(), c.error_tokens);
      EXPECT_FALSE(decoder.is_clean());
    } else {
      EXPECT_EQ(decoder.is_clean(), last->has_value());
    }
  }
}

TEST(StreamingUtf8Decoder, FinishAtBoundary) {
  FakeTokenizer tokenizer;
  StreamingUtf8Decoder decoder;
  // finish on a decoder holding nothing succeeds and leaves it clean.
  EXPECT_TRUE(decoder.finish().has_value());
  EXPECT_TRUE(decoder.is_clean());

  ASSERT_EQ(describe(decoder.push_token(tokenizer, 0xC3)), "-");
  // finish while a lead byte is held fails with a utf8_content error that carries the held token
  // and an empty model-output section.
  auto finished = decoder.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message(),
            "Error: utf8_content\nDetail: incomplete UTF-8 sequence at message boundary\n\n"
            "Model output that failed to parse:\n");
  EXPECT_EQ(finished.error().sampled_tokens(), std::vector<Rank>{0xC3});
  EXPECT_EQ(finished.error().python_class_name(), "Utf8ContentError");
}

TEST(StreamingUtf8Decoder, FailedStateIsStickyUntilReset) {
  FakeTokenizer tokenizer;
  StreamingUtf8Decoder decoder;
  ASSERT_EQ(describe(decoder.push_token(tokenizer, 0xE2)), "-");
  auto failed = decoder.push_token(tokenizer, 0xFF);
  ASSERT_FALSE(failed.has_value());
  // Copied so that the later repeated errors can be compared against it.
  const ParseError error = failed.error();

  // Later pushes and finish repeat the error; the recorded tokens do not grow.
  auto again = decoder.push_token(tokenizer, 'a');
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), error);
  auto finished = decoder.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), error);
  EXPECT_EQ(decoder.failed_error(), error);

  // reset clears the failed state, so the next push decodes normally again.
  decoder.reset();
  EXPECT_TRUE(decoder.is_clean());
  EXPECT_EQ(describe(decoder.push_token(tokenizer, 'a')), "=a");
}

TEST(StreamingUtf8Decoder, FailAndFailedError) {
  StreamingUtf8Decoder decoder;
  // The inner catch checks the panic text and rethrows so that EXPECT_THROW still sees the Panic
  // type.
  EXPECT_THROW(
      {
        try {
          (void)decoder.failed_error();
        } catch (const Panic& panic) {
          EXPECT_STREQ(panic.what(),
                       "internal error: entered unreachable code: failed_error requires a "
                       "failed decoder");
          throw;
        }
      },
      Panic);
  // fail builds a utf8_content error with the given tokens and puts the decoder into the failed
  // state, as failed_error then shows.
  const ParseError error = decoder.fail("custom", {1, 2});
  EXPECT_EQ(error, ParseError::utf8_content("custom").with_sampled_tokens({1, 2}));
  EXPECT_EQ(decoder.failed_error(), error);
}

}  // namespace
}  // namespace ossel
