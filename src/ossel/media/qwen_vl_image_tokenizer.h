// QwenVlImageTokenizer: the Qwen-VL image rule. Sides are aligned to multiples of
// patch_size * merge_size pixels and the area is kept between min_pixels and max_pixels.
#pragma once

#include <cstdint>

#include "ossel/media/image_tokenizer.h"

namespace ossel {

class QwenVlImageTokenizer final : public ImageTokenizer {
 public:
  std::uint32_t patch_size = 16;
  std::uint32_t merge_size = 2;
  std::uint32_t min_pixels = 65536;     // 256 x 256
  std::uint32_t max_pixels = 16777216;  // 4096 x 4096

  void fmt(std::string& sink) const override;
  // 0 sides are returned unchanged. Otherwise each side is rounded to the nearest multiple of
  // the factor f (ties to even); when the area is then above max_pixels the unrounded sides
  // are scaled down (floor to multiples of f), when below min_pixels scaled up (ceil). A very
  // thin image can get a side of 0.
  ImageSize resize(std::uint32_t width, std::uint32_t height) const override;
  // floor(width / f) * floor(height / f). Panics with "attempt to divide by zero" when f is
  // 0 (the defaults never give it).
  std::expected<std::uint32_t, ImageTokenCountError> token_count(
      std::uint32_t width, std::uint32_t height) const override;

 private:
  std::uint64_t factor() const;
};

}  // namespace ossel
