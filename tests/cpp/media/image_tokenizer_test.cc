// The three image tokenizers: resize and token counts, including sizes at the edges of the
// 32-bit range.
#include <gtest/gtest.h>

#include <limits>

#include "ossel/base/panic.h"
#include "ossel/media/black_padded_image_tokenizer.h"
#include "ossel/media/navit_image_tokenizer.h"
#include "ossel/media/qwen_vl_image_tokenizer.h"

namespace ossel {
namespace {

// The largest 32-bit value, used to probe the sides where resize saturates and where a token count
// no longer fits in 32 bits.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// One row of a resize table: an input size, the size resize should give, and the token count
// expected for that resized size rather than for the input.
struct SizeCase {
  std::uint32_t width;
  std::uint32_t height;
  ImageSize resized;
  std::uint32_t tokens;  // token_count of the resized size
};

// Counts tokens on the resized size, as a caller that resizes first would; the ASSERT returns from
// this helper only, so a failed count skips the dereference and the loop goes on to the next case.
void check(const ImageTokenizer& tokenizer, const SizeCase& c) {
  const ImageSize resized = tokenizer.resize(c.width, c.height);
  EXPECT_EQ(resized, c.resized) << c.width << "x" << c.height;
  const auto tokens = tokenizer.token_count(resized.width, resized.height);
  ASSERT_TRUE(tokens.has_value()) << c.width << "x" << c.height;
  EXPECT_EQ(*tokens, c.tokens) << c.width << "x" << c.height;
}

// With the default patch_size 16 and merge_size 2, each expected count here is (width / 32) *
// (height / 32) of the resized size, e.g. 1920x1080 becomes 1920x1088 and 60 * 34 = 2040 tokens; a
// side that resizes to 0 gives 0 tokens.
TEST(QwenVlImageTokenizerTest, ResizeAndCount) {
  const QwenVlImageTokenizer qwen;
  const SizeCase cases[] = {
      {1920, 1080, {1920, 1088}, 2040},
      {8000, 8000, {4096, 4096}, 16384},
      {100, 100, {256, 256}, 64},
      {1, 1, {256, 256}, 64},
      {1000000, 20, {915872, 0}, 0},
      {0, 500, {0, 500}, 0},
      {500, 0, {500, 0}, 0},
      {80, 4000, {64, 4000}, 250},  // 2.5 -> 2 (ties to even)
      {48, 4000, {64, 4000}, 250},
      {kMax, kMax, {4096, 4096}, 16384},
      {kMax, 1, {16777216, 32}, 524288},
  };
  for (const SizeCase& c : cases) check(qwen, c);
}

TEST(QwenVlImageTokenizerTest, CountsLargeSizesWithoutWrapping) {
  const QwenVlImageTokenizer qwen;
  // Sides of 2^31 and more are counted as the large numbers they are, not as negatives.
  EXPECT_EQ(qwen.token_count(2147483648u, 32).value(), 67108864u);
  // The count in the message is (4294967295 / 32)^2 with integer division, 134217727^2 =
  // 18014398241046529, beyond the 32-bit range, so an error comes back instead of a truncated
  // value.
  const auto too_many = qwen.token_count(kMax, kMax);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message,
            "image of 4294967295x4294967295 needs 18014398241046529 tokens, more than a 32-bit "
            "token count holds");
  // 31 / 32 truncates to 0, so a side narrower than one merged patch yields no tokens rather than
  // rounding up.
  EXPECT_EQ(qwen.token_count(31, 1000).value(), 0u);
}

// The inner try checks the panic text and rethrows, so EXPECT_THROW still sees the Panic;
// swallowing it there would make the outer expectation fail.
TEST(QwenVlImageTokenizerTest, ZeroFactorPanics) {
  QwenVlImageTokenizer qwen;
  qwen.merge_size = 0;
  EXPECT_THROW(
      {
        try {
          (void)qwen.token_count(10, 10);
        } catch (const Panic& p) {
          EXPECT_STREQ(p.what(), "attempt to divide by zero");
          throw;
        }
      },
      Panic);
}

// Navit leaves sizes as they are; with the default patch_size 14 and merge_kernel_size 2 each side
// rounds up twice, e.g. 1920x1080 gives ceil(ceil(1920/14)/2) = 69 by ceil(ceil(1080/14)/2) = 39,
// so 2691; the large squares stop at 65 * 65 and 64 * 64.
TEST(NavitImageTokenizerTest, Counts) {
  const NavitImageTokenizer navit;
  const SizeCase cases[] = {
      {1920, 1080, {1920, 1080}, 2691},
      {3000, 3000, {3000, 3000}, 4225},
      {14, 14, {14, 14}, 1},
      {10000, 100, {10000, 100}, 768},
      {1, 1, {1, 1}, 1},
      {0, 10, {0, 10}, 0},
      {kMax, kMax, {kMax, kMax}, 4096},
  };
  for (const SizeCase& c : cases) check(navit, c);

  // fixed_output_tokens replaces the computed count for every size, including a zero-sized image
  // that the default tokenizer counts as 0.
  NavitImageTokenizer fixed;
  fixed.fixed_output_tokens = 77;
  for (const SizeCase& c : cases) EXPECT_EQ(fixed.token_count(c.width, c.height).value(), 77u);
  EXPECT_EQ(fixed.token_count(0, 0).value(), 77u);
}

TEST(NavitImageTokenizerTest, LargeParametersDoNotWrap) {
  // The side limit patch_size * patch_limit_on_one_side is 2^32 here; in 32-bit arithmetic it
  // would wrap to 0 and every side would be clamped to nothing.
  NavitImageTokenizer navit;
  navit.patch_size = 65536;
  navit.merge_kernel_size = 1;
  navit.in_patch_limit = kMax;
  navit.patch_limit_on_one_side = 65536;
  // 131072 / 65536 gives 2 patches per side and a merge kernel of 1 keeps them, so 2 * 2 = 4
  // tokens.
  EXPECT_EQ(navit.token_count(131072, 131072).value(), 4u);
  navit.merge_kernel_size = 65536;  // a merge cell of 2^32 pixels
  // Two patches per side round up to one merge cell of 65536 patches, so 1 token.
  EXPECT_EQ(navit.token_count(131072, 131072).value(), 1u);
}

// With the default patch_size 40 and no extra column the count is the product of the per-side
// patch counts rounded up, e.g. 40x41 gives 1 * 2 = 2 and 81x40 gives 3 * 1 = 3; the extra column
// adds nothing in the one-row cases here and 2 in the two-row ones.
TEST(BlackPaddedImageTokenizerTest, Counts) {
  const BlackPaddedImageTokenizer padded;
  BlackPaddedImageTokenizer no_extra;
  no_extra.include_extra_column = false;
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t with_extra;
    std::uint32_t without_extra;
  };
  const Case cases[] = {
      {81, 40, 3, 3}, {40, 41, 4, 2}, {80, 80, 6, 4}, {1, 1, 1, 1}, {0, 5, 0, 0}, {5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(padded.token_count(c.width, c.height).value(), c.with_extra) << c.width;
    EXPECT_EQ(no_extra.token_count(c.width, c.height).value(), c.without_extra) << c.width;
  }
  BlackPaddedImageTokenizer zero_patch;
  zero_patch.patch_size = 0;
  // A zero patch_size gives a count of 0 instead of failing, unlike a zero merge_size for Qwen.
  EXPECT_EQ(zero_patch.token_count(10, 10).value(), 0u);
  BlackPaddedImageTokenizer unit;
  unit.patch_size = 1;
  // patch_size 1 makes the count kMax * kMax, beyond 32 bits, so an error comes back.
  EXPECT_FALSE(unit.token_count(kMax, kMax).has_value());
  // Without rescale settings resize returns the size unchanged.
  EXPECT_EQ(padded.resize(123, 45), (ImageSize{123, 45}));
}

// Each row builds a fresh tokenizer; the long-edge cap only limits upscaling, so 1000x500 at
// factor 2 stays 1000x500 under a cap of 800 and becomes 1500x750 under a cap of 1500.
TEST(BlackPaddedImageTokenizerTest, Rescale) {
  struct Case {
    double frac;
    std::optional<std::uint32_t> max_long_edge;
    std::uint32_t width;
    std::uint32_t height;
    ImageSize resized;
  };
  const Case cases[] = {
      {0.5, std::nullopt, 5, 3, {3, 2}},  // 2.5 -> 3, 1.5 -> 2: halves away from zero
      {2.0, 800, 1000, 500, {1000, 500}},
      {2.0, 1500, 1000, 500, {1500, 750}},
      {2.0, std::nullopt, 1000, 500, {2000, 1000}},
      {0.001, std::nullopt, 1000, 10, {1, 1}},  // a side never drops below 1
      {0.5, 10, 1000, 500, {500, 250}},         // downscaling is not limited
      {1.0, std::nullopt, 7, 9, {7, 9}},
      {0.5, std::nullopt, 0, 0, {0, 0}},
      {1e12, std::nullopt, 10, 10, {kMax, kMax}},  // saturates
  };
  for (const Case& c : cases) {
    BlackPaddedImageTokenizer padded;
    padded.rescale_image_frac = c.frac;
    padded.rescale_image_max_upscaled_long_edge = c.max_long_edge;
    EXPECT_EQ(padded.resize(c.width, c.height), c.resized) << c.frac << " " << c.width;
  }
}

// fmt appends a debug form naming every field with its value, optionals as None or Some(...), so
// adding, renaming or changing the default of a field changes these strings.
TEST(ImageTokenizerDebugForms, NameEveryField) {
  std::string qwen;
  QwenVlImageTokenizer().fmt(qwen);
  EXPECT_EQ(qwen,
            "QwenVlImageTokenizer { patch_size: 16, merge_size: 2, min_pixels: 65536, "
            "max_pixels: 16777216 }");
  std::string navit;
  NavitImageTokenizer().fmt(navit);
  EXPECT_EQ(navit,
            "NavitImageTokenizer { patch_size: 14, merge_kernel_size: 2, in_patch_limit: 16384, "
            "patch_limit_on_one_side: 512, fixed_output_tokens: None }");
  BlackPaddedImageTokenizer padded;
  padded.rescale_image_frac = 2.0;
  std::string black;
  padded.fmt(black);
  EXPECT_EQ(black,
            "BlackPaddedImageTokenizer { patch_size: 40, include_extra_column: true, "
            "rescale_image_frac: Some(2.0), rescale_image_max_upscaled_long_edge: None, "
            "stretch_to_padded_grid: false, overlay_rgba_images_on_checkerboard: false }");
}

}  // namespace
}  // namespace ossel
