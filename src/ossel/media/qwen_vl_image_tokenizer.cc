// QwenVlImageTokenizer. Real-number steps are in 64-bit floating point and convert back to
// integers by truncation toward zero with saturation, as the reference preprocessing does.
#include "ossel/media/qwen_vl_image_tokenizer.h"

#include <fmt/format.h>

#include <cmath>

#include "ossel/base/panic.h"

namespace ossel {

std::uint64_t QwenVlImageTokenizer::factor() const {
  return std::uint64_t{patch_size} * merge_size;
}

void QwenVlImageTokenizer::fmt(std::string& sink) const {
  fmt::format_to(std::back_inserter(sink),
                 "QwenVlImageTokenizer {{ patch_size: {}, merge_size: {}, min_pixels: {}, "
                 "max_pixels: {} }}",
                 patch_size, merge_size, min_pixels, max_pixels);
}

ImageSize QwenVlImageTokenizer::resize(std::uint32_t width, std::uint32_t height) const {
  if (width == 0 || height == 0) return {width, height};
  const double f = static_cast<double>(factor());
  const double w = width;
  const double h = height;
  // std::nearbyint rounds half to even in the default rounding mode (80 -> 64, 48 -> 64).
  const std::uint64_t rounded_w = detail::saturating_u32(std::nearbyint(w / f) * f);
  const std::uint64_t rounded_h = detail::saturating_u32(std::nearbyint(h / f) * f);
  if (rounded_w * rounded_h > max_pixels) {
    const double beta = std::sqrt(w * h / max_pixels);
    return {detail::saturating_u32(std::floor(w / beta / f) * f),
            detail::saturating_u32(std::floor(h / beta / f) * f)};
  }
  if (rounded_w * rounded_h < min_pixels) {
    const double beta = std::sqrt(min_pixels / (w * h));
    return {detail::saturating_u32(std::ceil(w * beta / f) * f),
            detail::saturating_u32(std::ceil(h * beta / f) * f)};
  }
  return {static_cast<std::uint32_t>(rounded_w), static_cast<std::uint32_t>(rounded_h)};
}

std::expected<std::uint32_t, ImageTokenCountError> QwenVlImageTokenizer::token_count(
    std::uint32_t width, std::uint32_t height) const {
  if (width == 0 || height == 0) return 0;
  const std::uint64_t f = factor();
  if (f == 0) panic("attempt to divide by zero");
  // Both quotients are below 2^32, so the product fits in 64 bits.
  return detail::checked_image_token_count((width / f) * (height / f), width, height);
}

}  // namespace ossel
