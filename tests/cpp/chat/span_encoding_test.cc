// Encoding of render pieces into spans: joined text runs, special tokens, the image rules and
// virtual sizes, audio, and the error texts.
#include "ossel/chat/span_encoding.h"

#include <gtest/gtest.h>

#include "fake_tokenizer.h"
#include "support/in_memory_tensor.h"
#include "ossel/media/qwen_vl_image_tokenizer.h"

namespace ossel {
namespace {

using testing::byte_ids;
using testing::FakeTokenizer;

// Resizes every image to a fixed size (or leaves it when none is set) and counts
// width * height / 100 tokens.
class FixedImageTokenizer final : public ImageTokenizer {
 public:
  std::optional<ImageSize> resize_to;
  void fmt(std::string& sink) const override { sink += "FixedImageTokenizer"; }
  ImageSize resize(std::uint32_t w, std::uint32_t h) const override {
    return resize_to.value_or(ImageSize{w, h});
  }
  std::expected<std::uint32_t, ImageTokenCountError> token_count(std::uint32_t w,
                                                                 std::uint32_t h) const override {
    // The product is taken in 64 bits, so 4000000000 x 4000000000 = 1.6e19 does not wrap; dividing
    // by 100 gives 160000000000000000, which checked_image_token_count rejects as beyond 32 bits.
    // For 100x50 the count is 5000 / 100 = 50.
    return detail::checked_image_token_count(std::uint64_t{w} * h / 100, w, h);
  }
};

class FakeAudioTokenizer final : public AudioTokenizer {
 public:
  void fmt(std::string& sink) const override { sink += "FakeAudioTokenizer"; }
  TokenizerResult<DmelFeatures> tokenize(const ChatTokenizer& tokenizer,
                                         const AudioPointer& pointer) const override {
    // This location fails with a decoding error, which the encoder reports as a media handler
    // error.
    if (pointer.location == "missing.wav") {
      return std::unexpected(TokenizerError::decoding_error("no such file"));
    }
    auto id = tokenizer.encode_special("audio");
    if (!id) return std::unexpected(id.error());
    // The features are built from num_frames; the test below expects a 3-frame pointer to give a
    // 3-token span.
    return DmelFeatures{InMemoryTensor::iota(pointer.num_frames, 4), *id};
  }
};

std::vector<Rank> ids_of(const Span& span) {
  // std::get throws std::bad_variant_access if the span is not text, failing the test.
  const auto& tokens = std::get<EncodedTextTokenSpan>(span).tokens;
  return std::vector<Rank>(tokens.begin(), tokens.end());
}

ImagePointer image(std::uint32_t w, std::uint32_t h) {
  // Every test image shares one location and format; only the size varies, so error texts name
  // cat.png.
  return ImagePointer{.location = "cat.png", .format = ImageFormat::kJpeg, .width = w, .height = h};
}

TEST(SpanEncoding, JoinsTextRunsAndSkipsEmptyText) {
  const FakeTokenizer tokenizer;
  const std::vector<RenderPiece> pieces = {RenderPiece::text("a"), RenderPiece::text("b"),
                                           RenderPiece::special("im_end"), RenderPiece::text("")};
  // a and b join into one text run encoded as kAb; the special token ends the run, and the empty
  // text after it yields no span.
  auto spans = encode_content_spans(tokenizer, nullptr, nullptr, pieces);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ(ids_of((*spans)[0]), (std::vector<Rank>{FakeTokenizer::kAb}));  // one text "ab"
  EXPECT_EQ(ids_of((*spans)[1]), (std::vector<Rank>{tokenizer.special("im_end")}));
}

TEST(SpanEncoding, EncoderReusesItsBufferAcrossCalls) {
  const FakeTokenizer tokenizer;
  // Null image and audio handlers: only text and special pieces can succeed.
  SpanEncoder encoder(tokenizer, nullptr, nullptr);
  const std::vector<RenderPiece> failing = {RenderPiece::text("xyz"), RenderPiece::special("nope")};
  // xyz is buffered, then the unknown special token fails the call.
  EXPECT_FALSE(encoder.encode(failing).has_value());
  // Nothing of the failed call leaks into the next.
  const std::vector<RenderPiece> pieces = {RenderPiece::text("cd"), RenderPiece::text("e")};
  auto spans = encoder.encode(pieces);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);
  // Only c, d, e appear, with no ids left over from xyz.
  EXPECT_EQ(ids_of((*spans)[0]), byte_ids("cde"));
  // Empty input gives an empty list, not an error.
  EXPECT_TRUE(encoder.encode({}).value().empty());
}

TEST(SpanEncoding, TokenizerFailuresBecomeEncodingErrors) {
  const FakeTokenizer tokenizer;
  auto unknown = encode_content_spans(tokenizer, nullptr, nullptr,
                                      std::vector<RenderPiece>{RenderPiece::special("nope")});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(),
            "Tokenizer encoding failed: Special token not found: nope");
  // The failing text is the joined run, encoded when the special token flushes it.
  auto failing = encode_content_spans(
      tokenizer, nullptr, nullptr,
      std::vector<RenderPiece>{RenderPiece::text("FA"), RenderPiece::text("IL"),
                               RenderPiece::special("im_end")});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().to_string(),
            "Tokenizer encoding failed: Encoding failed: Regex error on text of length 4: boom");
}

TEST(SpanEncoding, ImageRules) {
  FixedImageTokenizer same;  // resize returns the size it gets
  FixedImageTokenizer to_32;
  to_32.resize_to = ImageSize{32, 32};
  struct Case {
    const char* label;
    const FixedImageTokenizer* tokenizer;
    ImagePointer pointer;
    std::optional<ImageSize> virtual_size;  // expected; nullopt also for errors
    std::uint32_t tokens;
    const char* error;  // expected error text, or nullptr
  };
  const auto with_override = [](ImagePointer p, std::optional<std::uint32_t> w,
                                std::optional<std::uint32_t> h) {
    p.override_width = w;
    p.override_height = h;
    return p;
  };
  // A virtual size is expected only when the effective size differs from the pointer's own, so an
  // override equal to 100x50 leaves it unset. Tokens follow the effective size: 20x10 gives 2,
  // 32x32 gives 1024 / 100 = 10. A zero pointer dim is rejected even with valid overrides, and
  // overrides must come as a positive pair.
  const Case cases[] = {
      {"resize keeps the size", &same, image(100, 50), std::nullopt, 50, nullptr},
      {"override equal to own size", &same, with_override(image(100, 50), 100, 50), std::nullopt,
       50, nullptr},
      {"override differs", &same, with_override(image(100, 50), 20, 10), ImageSize{20, 10}, 2,
       nullptr},
      {"resized", &to_32, image(100, 50), ImageSize{32, 32}, 10, nullptr},
      {"zero width with valid overrides", &same, with_override(image(0, 50), 10, 10), std::nullopt,
       0, "ImagePointer dims must be positive, got 0x50 for cat.png"},
      {"zero height", &same, image(7, 0), std::nullopt, 0,
       "ImagePointer dims must be positive, got 7x0 for cat.png"},
      {"only override width", &same, with_override(image(10, 10), 5, std::nullopt), std::nullopt, 0,
       "ImagePointer override must set both width and height or neither for cat.png"},
      {"only override height", &same, with_override(image(10, 10), std::nullopt, 5), std::nullopt,
       0, "ImagePointer override must set both width and height or neither for cat.png"},
      {"zero override", &same, with_override(image(10, 10), 0, 5), std::nullopt, 0,
       "ImagePointer override dims must be positive, got 0x5 for cat.png"},
      {"count beyond 32 bits", &same, image(4000000000u, 4000000000u), std::nullopt, 0,
       "Media handler error: image of 4000000000x4000000000 needs 160000000000000000 tokens, "
       "more than a 32-bit token count holds"},
  };
  const FakeTokenizer tokenizer;
  for (const Case& c : cases) {
    auto span =
        encode_content_piece(tokenizer, c.tokenizer, nullptr, RenderPiece::image(c.pointer));
    if (c.error != nullptr) {
      ASSERT_FALSE(span.has_value()) << c.label;
      EXPECT_EQ(span.error().to_string(), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(span.has_value()) << c.label;
    // The placeholder keeps the pointer's own width and height; resizing and overrides show only
    // in num_tokens and the virtual size.
    const auto& placeholder = std::get<ImageAssetPointerTokenSpan>(*span);
    EXPECT_EQ(placeholder.location, "cat.png");
    EXPECT_EQ(placeholder.format, ImageFormat::kJpeg);
    EXPECT_EQ(placeholder.width, c.pointer.width) << c.label;
    EXPECT_EQ(placeholder.height, c.pointer.height) << c.label;
    EXPECT_EQ(placeholder.num_tokens, c.tokens) << c.label;
    if (c.virtual_size) {
      EXPECT_EQ(placeholder.virtual_width, c.virtual_size->width) << c.label;
      EXPECT_EQ(placeholder.virtual_height, c.virtual_size->height) << c.label;
    } else {
      EXPECT_FALSE(placeholder.virtual_width.has_value()) << c.label;
      EXPECT_FALSE(placeholder.virtual_height.has_value()) << c.label;
    }
  }
}

TEST(SpanEncoding, ImageWithQwenVlTokenizer) {
  const FakeTokenizer tokenizer;
  const QwenVlImageTokenizer qwen;
  auto span =
      encode_content_piece(tokenizer, &qwen, nullptr, RenderPiece::image(image(1920, 1080)));
  ASSERT_TRUE(span.has_value());
  const auto& placeholder = std::get<ImageAssetPointerTokenSpan>(*span);
  // With the Qwen VL tokenizer, 1920x1080 gives 2040 tokens and a virtual size of 1920x1088: the
  // height changes while the width is kept.
  EXPECT_EQ(placeholder.num_tokens, 2040u);
  EXPECT_EQ(placeholder.virtual_width, 1920u);
  EXPECT_EQ(placeholder.virtual_height, 1088u);
}

TEST(SpanEncoding, MissingMediaHandlers) {
  const FakeTokenizer tokenizer;
  auto no_image = encode_content_spans(tokenizer, nullptr, nullptr,
                                       std::vector<RenderPiece>{RenderPiece::image(image(1, 1))});
  ASSERT_FALSE(no_image.has_value());
  EXPECT_EQ(no_image.error().kind(), RenderError::Kind::kUnsupportedMediaType);
  EXPECT_EQ(no_image.error().to_string(),
            "Unsupported media type: image. Configure a MediaHandler to handle this type.");
  // The handler check comes before the size checks.
  auto bad_image_no_handler = encode_image_piece(nullptr, image(0, 0));
  EXPECT_EQ(bad_image_no_handler.error().kind(), RenderError::Kind::kUnsupportedMediaType);

  auto no_audio = encode_content_spans(
      tokenizer, nullptr, nullptr, std::vector<RenderPiece>{RenderPiece::audio(AudioPointer{})});
  ASSERT_FALSE(no_audio.has_value());
  EXPECT_EQ(no_audio.error().to_string(),
            "Unsupported media type: audio. Configure a MediaHandler to handle this type.");
}

TEST(SpanEncoding, AudioBecomesDmelSpans) {
  const FakeTokenizer tokenizer;
  const FakeAudioTokenizer audio;
  const std::vector<RenderPiece> pieces = {
      RenderPiece::text("x"),
      RenderPiece::audio(AudioPointer{.location = "a.wav", .num_frames = 3}),
      RenderPiece::text("y")};
  // The audio piece ends the text run, so x and y are encoded apart around it: three spans.
  auto spans = encode_content_spans(tokenizer, nullptr, &audio, pieces);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 3u);
  const auto& dmel = std::get<DmelTokenSpan>((*spans)[1]);
  EXPECT_EQ(dmel.target_audio_token, tokenizer.special("audio"));
  // The dmel span's token count matches the pointer's 3 frames.
  EXPECT_EQ((*spans)[1].token_count(), 3u);

  auto missing = encode_content_spans(
      tokenizer, nullptr, &audio,
      std::vector<RenderPiece>{RenderPiece::audio(AudioPointer{.location = "missing.wav"})});
  ASSERT_FALSE(missing.has_value());
  // The handler's decoding error is wrapped with the media handler prefix.
  EXPECT_EQ(missing.error().to_string(), "Media handler error: Decoding failed: no such file");
}

TEST(RenderErrorTest, Texts) {
  EXPECT_EQ(RenderError::unsupported_content_type("Thinking").to_string(),
            "Unsupported content type: Thinking");
  EXPECT_EQ(RenderError::encoding_error("x").to_string(), "Tokenizer encoding failed: x");
  EXPECT_EQ(RenderError::json_error("x").to_string(), "JSON serialization failed: x");
  EXPECT_EQ(RenderError::media_error("x").to_string(), "Media handler error: x");
  // other adds no prefix, while each other kind puts its own label before the given text.
  EXPECT_EQ(RenderError::other("plain").to_string(), "plain");
  EXPECT_EQ(render_error_from_parse_error_text("bad").to_string(), "ParseError: bad");
}

}  // namespace
}  // namespace ossel

namespace ossel {
namespace {

// encode_text_pieces gives what encode_content_spans and coalesce_spans give, errors included.
TEST(SpanEncoding, TextPiecesInOnePassEqualTheCoalescedSpans) {
  const FakeTokenizer tokenizer;
  using P = std::vector<RenderPiece>;
  // The cases cover empty input, empty text, specials around text, an unknown special, and image
  // and audio pieces with no handler, so both successes and errors are compared.
  const std::vector<P> cases = {
      {},
      {RenderPiece::text("")},
      {RenderPiece::text("a")},
      {RenderPiece::text("a"), RenderPiece::text(""), RenderPiece::text("bc")},
      {RenderPiece::special("im_end"), RenderPiece::text("x"), RenderPiece::special("im_end")},
      {RenderPiece::text("x"), RenderPiece::special("im_end"), RenderPiece::text("y"),
       RenderPiece::text("z")},
      {RenderPiece::text("x"), RenderPiece::special("no_such_token")},
      {RenderPiece::text("x"), RenderPiece::image(image(10, 10))},
      {RenderPiece::audio(AudioPointer{})},
  };
  for (const P& pieces : cases) {
    auto want = encode_content_spans(tokenizer, nullptr, nullptr, pieces);
    auto got = encode_text_pieces(tokenizer, pieces);
    // The cases have no names, so the piece count labels a failure.
    ASSERT_EQ(got.has_value(), want.has_value()) << pieces.size();
    if (!want) {
      // Errors are compared whole with equality, not only by their text.
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    EXPECT_EQ(*got, coalesce_spans(std::move(*want))) << pieces.size();
  }
}

}  // namespace
}  // namespace ossel
