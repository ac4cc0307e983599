// BlackPaddedImageTokenizer: a grid of fixed-size patches over the image, with an extra
// column, and an optional rescaling of the long edge.
#pragma once

#include <cstdint>
#include <optional>

#include "ossel/media/image_tokenizer.h"

namespace ossel {

class BlackPaddedImageTokenizer final : public ImageTokenizer {
 public:
  std::uint32_t patch_size = 40;
  bool include_extra_column = true;
  // Scale factor of the long edge; absent: no rescaling.
  std::optional<double> rescale_image_frac;
  // Upscaling stops at this long edge (downscaling is never limited).
  std::optional<std::uint32_t> rescale_image_max_upscaled_long_edge;
  // Carried with the value (shown in its debug form); they take no part in the arithmetic.
  bool stretch_to_padded_grid = false;
  bool overlay_rgba_images_on_checkerboard = false;

  void fmt(std::string& sink) const override;
  // Without rescale_image_frac, or with a zero long edge, the size unchanged. Otherwise the
  // target long edge is frac * long (at most max(long, E) when E is set); each side becomes
  // max(1, round(scale * side)) with halves away from zero, unless the scale is exactly 1.
  ImageSize resize(std::uint32_t width, std::uint32_t height) const override;
  // Columns: floor(w / p), plus one when include_extra_column is set or w is not a multiple
  // of p; rows: ceil(h / p). 0 for a zero side or a zero patch size.
  std::expected<std::uint32_t, ImageTokenCountError> token_count(
      std::uint32_t width, std::uint32_t height) const override;
};

}  // namespace ossel
