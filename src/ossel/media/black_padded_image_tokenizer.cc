// BlackPaddedImageTokenizer.
#include "ossel/media/black_padded_image_tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ossel/base/float_text.h"

namespace ossel {

void BlackPaddedImageTokenizer::fmt(std::string& sink) const {
  fmt::format_to(std::back_inserter(sink),
                 "BlackPaddedImageTokenizer {{ patch_size: {}, include_extra_column: {}, "
                 "rescale_image_frac: ",
                 patch_size, include_extra_column);
  if (rescale_image_frac.has_value()) {
    sink += "Some(";
    append_debug_float(sink, *rescale_image_frac);
    sink += ')';
  } else {
    sink += "None";
  }
  sink += ", rescale_image_max_upscaled_long_edge: ";
  if (rescale_image_max_upscaled_long_edge.has_value()) {
    fmt::format_to(std::back_inserter(sink), "Some({})", *rescale_image_max_upscaled_long_edge);
  } else {
    sink += "None";
  }
  fmt::format_to(std::back_inserter(sink),
                 ", stretch_to_padded_grid: {}, overlay_rgba_images_on_checkerboard: {} }}",
                 stretch_to_padded_grid, overlay_rgba_images_on_checkerboard);
}

ImageSize BlackPaddedImageTokenizer::resize(std::uint32_t width, std::uint32_t height) const {
  if (!rescale_image_frac.has_value()) return {width, height};
  const std::uint32_t long_edge = std::max(width, height);
  // A zero long edge would divide by zero in the scale below, so such sizes come back unchanged.
  if (long_edge == 0) return {width, height};
  double target = *rescale_image_frac * long_edge;
  if (rescale_image_max_upscaled_long_edge.has_value()) {
    // The cap is never below the current long edge, so it only limits upscaling. For example,
    // 1000x500 with frac 2 and E 1500 gives target 1500, scale 1.5 and size 1500x750.
    const double cap = std::max(long_edge, *rescale_image_max_upscaled_long_edge);
    target = std::fmin(target, cap);  // a NaN target gives the cap
  }
  const double scale = target / long_edge;
  if (scale == 1.0) return {width, height};
  // std::round rounds halves away from zero.
  const auto side = [scale](std::uint32_t s) {
    // The max with 1 keeps a side at least 1 when the rounded value is 0, as for a height of 1 at
    // scale 0.3.
    return std::max<std::uint32_t>(1, detail::saturating_u32(std::round(scale * s)));
  };
  return {side(width), side(height)};
}

std::expected<std::uint32_t, ImageTokenCountError> BlackPaddedImageTokenizer::token_count(
    std::uint32_t width, std::uint32_t height) const {
  if (width == 0 || height == 0 || patch_size == 0) return 0;
  const std::uint64_t p = patch_size;
  // With patch_size 40, an 80x50 image gives 2 + 1 = 3 columns when include_extra_column is set
  // and 2 without it. A width of 81 gives 3 columns either way, and the height gives ceil(50 / 40)
  // = 2 rows. The counts and their product are formed in 64 bits.
  const std::uint64_t columns = width / p + ((include_extra_column || width % p != 0) ? 1 : 0);
  const std::uint64_t rows = (std::uint64_t{height} + p - 1) / p;
  return detail::checked_image_token_count(columns * rows, width, height);
}

}  // namespace ossel
