// The list form of the staged splitter.
#include "ossel/tokenizers/deepseek_splitter.h"

namespace ossel {

// Collects every piece in text order. If a stage fails, the pieces gathered before it are
// discarded and only the error is returned.
std::expected<std::vector<std::string_view>, RegexError> staged_split(std::span<const Regex> stages,
                                                                      std::string_view text) {
  std::vector<std::string_view> pieces;
  auto collect = [&](std::string_view piece) { pieces.push_back(piece); };
  auto done = for_each_staged_piece(stages, text, collect);
  if (!done) return std::unexpected(std::move(done.error()));
  return pieces;
}

}  // namespace ossel
