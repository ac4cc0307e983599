// Input decoding shared by the chat-format fuzz targets: sampled ids from steps of two bytes, and
// training weights from one byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::fuzz {

// A format's alphabet for ids_from_steps: the ids of its marker tokens, the ordinary encodings
// of a few texts of its grammar, and the bound of the ids spread around its vocabulary.
struct SampledAlphabet {
  SharedTokenizer tokenizer;
  Rank id_limit = 0;  // ids from 0 up to a little past the vocabulary
  std::vector<Rank> markers;
  std::vector<std::vector<Rank>> pieces;
};

// The ids of `data`: every two bytes b0 b1 are one step (at most `max_steps`), by the top two
// bits of b0: 0 the marker id markers[b1 % count], 1 the ids of pieces[b1 % count], 2 and 3 one
// id, 15 bits spread evenly over [0, id_limit).
inline std::vector<Rank> ids_from_steps(std::span<const std::uint8_t> data,
                                        const SampledAlphabet& alphabet, std::size_t max_steps) {
  std::vector<Rank> ids;
  for (std::size_t i = 0; i + 1 < data.size() && i / 2 < max_steps; i += 2) {
    const std::uint8_t b0 = data[i];
    const std::uint8_t b1 = data[i + 1];
    switch (b0 >> 6) {
      case 0:
        ids.push_back(alphabet.markers[b1 % alphabet.markers.size()]);
        break;
      case 1: {
        const std::vector<Rank>& piece = alphabet.pieces[b1 % alphabet.pieces.size()];
        ids.insert(ids.end(), piece.begin(), piece.end());
        break;
      }
      default: {
        const std::uint32_t value = (static_cast<std::uint32_t>(b0 & 0x7f) << 8) | b1;
        ids.push_back(
            static_cast<Rank>(static_cast<std::uint64_t>(value) * alphabet.id_limit >> 15));
        break;
      }
    }
  }
  return ids;
}

// The training weight of byte `b`, by b modulo 8: none, 0, 0.25, 1, 2, -1, NaN, 1.
inline std::optional<double> training_weight_of(std::uint8_t b) {
  constexpr std::array<double, 7> kWeights = {0.0, 0.25, 1.0, 2.0, -1.0,
                                              std::numeric_limits<double>::quiet_NaN(), 1.0};
  if (b % 8 == 0) return std::nullopt;
  return kWeights[b % 8 - 1];
}

}  // namespace ossel::fuzz
