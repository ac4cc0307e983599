// NavitImageTokenizer. Real-number steps are in 64-bit floating point; integer steps in
// 64 bits so that large parameters cannot wrap.
#include "ossel/media/navit_image_tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ossel/base/panic.h"

namespace ossel {

void NavitImageTokenizer::fmt(std::string& sink) const {
  fmt::format_to(
      std::back_inserter(sink),
      "NavitImageTokenizer {{ patch_size: {}, merge_kernel_size: {}, in_patch_limit: {}, "
      "patch_limit_on_one_side: {}, fixed_output_tokens: ",
      patch_size, merge_kernel_size, in_patch_limit, patch_limit_on_one_side);
  // The optional is printed as Some(n) or None.
  if (fixed_output_tokens.has_value()) {
    fmt::format_to(std::back_inserter(sink), "Some({})", *fixed_output_tokens);
  } else {
    sink += "None";
  }
  sink += " }";
}

ImageSize NavitImageTokenizer::resize(std::uint32_t width, std::uint32_t height) const {
  return {width, height};
}

std::expected<std::uint32_t, ImageTokenCountError> NavitImageTokenizer::token_count(
    std::uint32_t width, std::uint32_t height) const {
  // The fixed count is returned before the zero-side check, so even a 0x0 image counts the fixed
  // number of tokens.
  if (fixed_output_tokens.has_value()) return *fixed_output_tokens;
  if (width == 0 || height == 0) return 0;
  const std::uint64_t cell = std::uint64_t{merge_kernel_size} * patch_size;
  // This check comes after the zero-side return, so a zero cell only panics for an image with two
  // non-zero sides.
  if (cell == 0) panic("attempt to divide by zero");
  const double p = patch_size;
  const double w = width;
  const double h = height;
  const double side_limit = p * patch_limit_on_one_side;  // pixels
  // The patch counts are at least 1, so an image smaller than one patch cannot make the quotient
  // below divide by zero.
  const double across = std::max(1.0, std::floor(w / p));
  const double down = std::max(1.0, std::floor(h / p));
  // Worked example with the defaults for 1000x1000: across = down = floor(1000 / 14) = 71, and
  // sqrt(16384 / 5041) is about 1.80. The side limit is 7168, and 7168 / 1000 is above 1. So the
  // scale is 1 and the image keeps its size.
  double scale = std::sqrt(in_patch_limit / (across * down));
  scale = std::min({scale, 1.0, side_limit / w, side_limit / h});
  // At least 1 and at most p * L pixels per side, the limit taken as an integer.
  const std::uint64_t max_side = std::uint64_t{patch_size} * patch_limit_on_one_side;
  const auto clamp_side = [&](double scaled) {
    // The scaled side is floored and converted with saturation before the clamp.
    const std::uint64_t side = detail::saturating_u32(std::floor(scaled));
    return std::min(std::max<std::uint64_t>(side, 1), max_side);
  };
  const std::uint64_t scaled_w = clamp_side(scale * w);
  const std::uint64_t scaled_h = clamp_side(scale * h);
  // Ceiling division pads a partial cell to a whole one. With cell 28, a 1000-pixel side gives 36
  // cells, so 1000x1000 counts 36 * 36 = 1296 tokens.
  const std::uint64_t cells_across = (scaled_w + cell - 1) / cell;
  const std::uint64_t cells_down = (scaled_h + cell - 1) / cell;
  // The error, if any, names the size as passed in, not the scaled size.
  return detail::checked_image_token_count(cells_across * cells_down, width, height);
}

}  // namespace ossel
