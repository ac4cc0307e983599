// Shared arithmetic of the image tokenizers.
#include "ossel/media/image_tokenizer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace ossel::detail {

std::expected<std::uint32_t, ImageTokenCountError> checked_image_token_count(std::uint64_t count,
                                                                             std::uint32_t width,
                                                                             std::uint32_t height) {
  // Any count up to 2^32 - 1 passes. The error text names the image's width and height as passed
  // in, not the factors of the count.
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ImageTokenCountError{
        fmt::format("image of {}x{} needs {} tokens, more than a 32-bit token count holds", width,
                    height, count)});
  }
  return static_cast<std::uint32_t>(count);
}

std::uint32_t saturating_u32(double value) {
  // `!(value > 0.0)` holds for zero, negatives and NaN, because any comparison with NaN is false.
  if (!(value > 0.0)) return 0;  // NaN too
  // Saturating here avoids converting an out-of-range double to an integer, which is undefined
  // behaviour.
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

}  // namespace ossel::detail
