// Base64 `data:` URI recognition.
#include "ossel/media/data_uri.h"

#include <cstddef>

namespace ossel {
namespace {

// `lower` must already be lower case: only the ASCII letters A to Z in `text` are folded, so every
// other byte, including non-ASCII ones, must match exactly. Texts of different lengths fail before
// any byte is compared.
bool equals_ascii_case_insensitive(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> split_data_uri(std::string_view location) {
  constexpr std::string_view kScheme = "data:";
  if (!location.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = location.substr(kScheme.size());
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  // The first field is the media type; only the parameters after it can say "base64".
  std::size_t semicolon = header.find(';');
  // Each pass drops the field just left behind and tests the next one, up to the following ';'.
  // When there is none, substr with npos takes the rest of the header. For
  // "text/plain;charset=x;base64" the passes test "charset=x", then "base64".
  while (semicolon != std::string_view::npos) {
    header.remove_prefix(semicolon + 1);
    semicolon = header.find(';');
    if (equals_ascii_case_insensitive(header.substr(0, semicolon), "base64")) {
      // The payload starts after the first ',' even when later commas follow.
      return rest.substr(comma + 1);
    }
  }
  return std::nullopt;
}

}  // namespace ossel
