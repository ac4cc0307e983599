// Bounding of user-supplied text echoed inside error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ossel::detail {

// Longest echoed input, in bytes, before it is cut.
inline constexpr std::size_t kMaxEchoedBytes = 256;

// `text` unchanged when it has at most `max_bytes` bytes; otherwise its first bytes, cut at a
// UTF-8 character boundary, followed by "...".
std::string bounded(std::string_view text, std::size_t max_bytes = kMaxEchoedBytes);

}  // namespace ossel::detail
