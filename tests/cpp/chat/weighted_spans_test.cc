// The weighted span writer: one weight per token, image tokens at 0.0 as in
// default_loss_weights, each write encoded alone, the first error kept, and the training
// example it becomes.
#include "ossel/chat/weighted_spans.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fake_tokenizer.h"
#include "ossel/chat/chat_renderer.h"
#include "ossel/media/qwen_vl_image_tokenizer.h"
#include "support/expect_spans.h"

namespace ossel {
namespace {

using testing::FakeTokenizer;
using testing::ids_of;

// Builds a PNG ImagePointer of the given size for image pieces.
ImagePointer image(std::uint32_t w, std::uint32_t h) {
  return ImagePointer{.location = "cat.png", .format = ImageFormat::kPng, .width = w, .height = h};
}

// At weight 1.0, append_weighted_spans equals default_loss_weights. At 0.5, every text and special
// token gets 0.5 while image tokens stay 0.0. A padding span's token weight is the weight passed
// in.
TEST(WeightedSpans, SpanTokenWeightIsTheRuleOfDefaultLossWeights) {
  const FakeTokenizer tokenizer;
  const QwenVlImageTokenizer images;
  const std::vector<RenderPiece> items = {text_item("ab"), RenderPiece::image(image(56, 56)),
                                          special_item("im_end")};
  // With an image tokenizer the three pieces encode to three spans: text, image, special.
  auto spans = encode_content_spans(tokenizer, &images, nullptr, items);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 3u);

  WeightedSpans at_one;
  append_weighted_spans(*spans, 1.0f, at_one);
  EXPECT_EQ(at_one.weights, default_loss_weights(*spans));
  // The image token count is read from the encoded span, so the expected vector follows the
  // tokenizer.
  const std::size_t image_tokens = static_cast<std::size_t>((*spans)[1].token_count());
  ASSERT_GT(image_tokens, 0u);
  std::vector<float> want = {0.5f};  // "ab" is one token
  want.insert(want.end(), image_tokens, 0.0f);
  want.push_back(0.5f);
  WeightedSpans at_half;
  append_weighted_spans(*spans, 0.5f, at_half);
  EXPECT_EQ(at_half.weights, want);
  EXPECT_EQ(at_half.spans, *spans);
  EXPECT_EQ(span_token_weight(Span::padding(3), 2.0f), 2.0f);
}

// Each write is encoded alone, so "a" and "b" stay two tokens, and each write's weight goes to its
// own tokens. An empty text adds neither. finish joins the text spans into one 4-token span, and
// to_training_example keeps the spans and weights.
TEST(WeightedSpans, WriterWeightsEachWriteAloneAndCoalescesAtTheEnd) {
  const FakeTokenizer tokenizer;
  WeightedSpanWriter writer(tokenizer, nullptr, nullptr, /*training=*/true);
  EXPECT_TRUE(writer.empty());
  const std::vector<RenderPiece> head = {special_item("im_start"), text_item("a")};
  writer.write(head, 0.0f);
  writer.write(text_item("b"), 2.0f);  // "a" and "b" encoded apart: no "ab" token
  writer.write(special_item("im_end"), 1.0f);
  writer.write(text_item(""), 3.0f);  // no span, no weight
  EXPECT_FALSE(writer.empty());
  auto written = writer.finish();
  ASSERT_TRUE(written.has_value());
  const std::vector<Rank> want = {tokenizer.special("im_start"), 'a', 'b',
                                  tokenizer.special("im_end")};
  EXPECT_EQ(ids_of(written->spans), want);
  EXPECT_EQ(written->weights, (std::vector<float>{0.0f, 0.0f, 2.0f, 1.0f}));
  EXPECT_EQ(written->spans.size(), 1u) << "text spans are coalesced";

  TrainingExample example = to_training_example(std::move(*written));
  ASSERT_EQ(example.input_token_spans.size(), 1u);
  EXPECT_EQ(example.input_token_spans[0].span.token_count(), 4u);
  EXPECT_EQ(example.per_token_loss_weight_unshifted,
            (std::vector<float>{0.0f, 0.0f, 2.0f, 1.0f}));
}

// With training false, spans are still encoded ("ab" as the single kAb token) but no weights are
// kept.
TEST(WeightedSpans, WriterWithoutTrainingKeepsNoWeights) {
  const FakeTokenizer tokenizer;
  WeightedSpanWriter writer(tokenizer, nullptr, nullptr, /*training=*/false);
  writer.write(text_item("ab"), 1.0f);
  auto written = writer.finish();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(ids_of(written->spans), (std::vector<Rank>{FakeTokenizer::kAb}));
  EXPECT_TRUE(written->weights.empty());
}

// Writing an image with no image tokenizer fails with unsupported_media_type("image"). The later
// writes, including an unknown special, don't replace that error, and finish returns it.
TEST(WeightedSpans, WriterKeepsTheFirstErrorAndIgnoresLaterWrites) {
  const FakeTokenizer tokenizer;
  WeightedSpanWriter writer(tokenizer, nullptr, nullptr, /*training=*/true);
  writer.write(text_item("a"), 1.0f);
  writer.write(RenderPiece::image(image(56, 56)), 1.0f);  // no image tokenizer
  writer.write(special_item("not a token"), 1.0f);
  writer.write(text_item("b"), 1.0f);
  auto written = writer.finish();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), RenderError::unsupported_media_type("image"));
}

}  // namespace
}  // namespace ossel
