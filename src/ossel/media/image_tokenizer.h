// ImageTokenizer: how large an image is made and how many image tokens it occupies, from its
// width and height alone (no pixels are read). One file per implementation beside this one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace ossel {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// A token count that a 32-bit count cannot hold; `message` names the size and the count.
struct ImageTokenCountError {
  std::string message;

  friend bool operator==(const ImageTokenCountError&, const ImageTokenCountError&) = default;
};

// Implementations are immutable values shared by the renderers that attach them; every
// operation is a few arithmetic steps, allocates nothing on success and is safe from any
// thread.
class ImageTokenizer {
 public:
  virtual ~ImageTokenizer() = default;

  // Appends the debug form (type name and fields) to `sink`.
  virtual void fmt(std::string& sink) const = 0;
  // The size the image is scaled to (width, height).
  virtual ImageSize resize(std::uint32_t width, std::uint32_t height) const = 0;
  // The number of image tokens of an image of this size (callers pass the resized size). A
  // zero side gives 0. Counts are computed in 64 bits; one beyond 2^32 - 1 is an error.
  virtual std::expected<std::uint32_t, ImageTokenCountError> token_count(
      std::uint32_t width, std::uint32_t height) const = 0;
};

using SharedImageTokenizer = std::shared_ptr<const ImageTokenizer>;

namespace detail {

// `count` as a 32-bit count, or the error naming the image size.
std::expected<std::uint32_t, ImageTokenCountError> checked_image_token_count(std::uint64_t count,
                                                                             std::uint32_t width,
                                                                             std::uint32_t height);

// `value` truncated toward zero to an unsigned 32-bit integer, saturating: NaN and negative
// values give 0, values beyond the range 2^32 - 1.
std::uint32_t saturating_u32(double value);

}  // namespace detail

}  // namespace ossel
