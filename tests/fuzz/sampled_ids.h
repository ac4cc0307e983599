// The ids a parser fuzz target feeds, read from its input: a format's alphabet (its marker
// tokens, the ids of a few texts of its grammar, and the range of ids around its vocabulary) and
// the decoding of the input, two bytes a step, into ids of that alphabet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ossel/tokenizers/chat_tokenizer.h"
#include "parse_outcome_checks.h"

namespace ossel::fuzz {

struct SampledAlphabet {
  SharedTokenizer tokenizer;
  Rank id_limit = 0;  // ids from 0 up to a little past the vocabulary
  std::vector<Rank> markers;
  std::vector<std::vector<Rank>> pieces;
};

// The alphabet of `tokenizer`: the ids of the special tokens `markers` (each must exist) and the
// ordinary encodings of `pieces`; ids spread up to 64 past `vocabulary_size`.
inline SampledAlphabet load_alphabet(const char* target, SharedTokenizer tokenizer,
                                     Rank vocabulary_size,
                                     std::span<const std::string_view> markers,
                                     std::span<const std::string_view> pieces) {
  SampledAlphabet alphabet;
  alphabet.tokenizer = std::move(tokenizer);
  alphabet.id_limit = vocabulary_size + 64;
  for (std::string_view marker : markers) {
    auto id = alphabet.tokenizer->encode_special(marker);
    check(id.has_value(), target, "a marker is missing from a tokenizer");
    alphabet.markers.push_back(*id);
  }
  for (std::string_view piece : pieces) {
    auto ids = alphabet.tokenizer->encode_ordinary(piece);
    check(ids.has_value(), target, "a piece failed to encode");
    alphabet.pieces.push_back(*ids);
  }
  return alphabet;
}

// The ids of data[begin, size), at most `max_steps` steps of two bytes b0 b1, by the top two
// bits of b0: 0 a marker (b1 modulo their number), 1 the ids of one piece (by b1), 2 and 3 one
// id spread over [0, id_limit).
inline std::vector<Rank> sampled_ids(const SampledAlphabet& alphabet, const std::uint8_t* data,
                                     std::size_t size, std::size_t begin,
                                     std::size_t max_steps) {
  std::vector<Rank> ids;
  for (std::size_t i = begin, steps = 0; i + 1 < size && steps < max_steps; i += 2, ++steps) {
    const std::uint8_t b0 = data[i];
    const std::uint8_t b1 = data[i + 1];
    switch (b0 >> 6) {
      case 0:
        ids.push_back(alphabet.markers[b1 % alphabet.markers.size()]);
        break;
      case 1: {
        const auto& piece = alphabet.pieces[b1 % alphabet.pieces.size()];
        ids.insert(ids.end(), piece.begin(), piece.end());
        break;
      }
      default: {
        // 15 bits spread evenly over [0, id_limit).
        const std::uint32_t v = (static_cast<std::uint32_t>(b0 & 0x7f) << 8) | b1;
        ids.push_back(static_cast<Rank>(static_cast<std::uint64_t>(v) * alphabet.id_limit >> 15));
        break;
      }
    }
  }
  return ids;
}

}  // namespace ossel::fuzz
