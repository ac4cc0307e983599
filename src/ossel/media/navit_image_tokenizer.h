// NavitImageTokenizer: the native-resolution rule of Kimi K2.5. Images keep their size; the
// token count scales an image down to a patch budget and pads it to whole merge cells.
#pragma once

#include <cstdint>
#include <optional>

#include "ossel/media/image_tokenizer.h"

namespace ossel {

class NavitImageTokenizer final : public ImageTokenizer {
 public:
  std::uint32_t patch_size = 14;
  std::uint32_t merge_kernel_size = 2;
  std::uint32_t in_patch_limit = 16384;
  std::uint32_t patch_limit_on_one_side = 512;
  // When set, every image counts this many tokens whatever its size.
  std::optional<std::uint32_t> fixed_output_tokens;

  void fmt(std::string& sink) const override;
  // The size unchanged.
  ImageSize resize(std::uint32_t width, std::uint32_t height) const override;
  // With p = patch_size, m = merge_kernel_size, L = patch_limit_on_one_side: the image is
  // scaled by s = min(sqrt(in_patch_limit / (patches across * patches down)), 1, p*L / w,
  // p*L / h), each side then clamped to [1, p*L], and the count is
  // ceil(W / (m*p)) * ceil(H / (m*p)). Panics with "attempt to divide by zero" when m*p is 0.
  std::expected<std::uint32_t, ImageTokenCountError> token_count(
      std::uint32_t width, std::uint32_t height) const override;
};

}  // namespace ossel
