// Fuzz target: the engine tables loaded from an image, and the backtracking encoder's answers
// remembered on long pieces.
//
// The first input byte picks the case:
//  0: the rest is written over a valid image of a small trained vocabulary, starting at an
//     offset the next two bytes give; the image must load as nothing or as tables whose
//     encoder runs inside its tables (the sanitizers check every read);
//  1: the rest is an image as it stands, with the same rule;
//  2: the rest, mapped onto the vocabulary's three letters and repeated past the length from
//     which the encoder remembers pair answers, must encode as the adaptive merge does.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/bpe/backtracking.h"
#include "ossel/bpe/core_bpe.h"
#include "ossel/bpe/merge_adaptive.h"
#include "ossel/bpe/table_image.h"

namespace {

using ossel::bpe::BacktrackBpe;
using ossel::bpe::Rank;
using ossel::bpe::RankMap;
using ossel::bpe::TokenEntry;
using ossel::bpe::VocabTables;

// Bytes 0..255 and, in rank order, merges of the pairs most frequent in a random text over
// "abc", as a trainer would make them.
VocabTables trained_tables() {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.push_back(std::string(1, static_cast<char>(b)));
  std::mt19937 rng(5);
  std::string sample;
  for (int i = 0; i < 4000; ++i) sample += static_cast<char>('a' + rng() % 3);
  std::vector<std::string> parts;
  for (char c : sample) parts.push_back(std::string(1, c));
  for (int merge = 0; merge < 60; ++merge) {
    std::vector<std::pair<std::string, int>> counts;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const std::string pair = parts[i] + parts[i + 1];
      auto it = std::find_if(counts.begin(), counts.end(),
                             [&](const auto& c) { return c.first == pair; });
      if (it == counts.end()) {
        counts.emplace_back(pair, 1);
      } else {
        ++it->second;
      }
    }
    if (counts.empty()) break;
    auto best = std::max_element(counts.begin(), counts.end(),
                                 [](const auto& x, const auto& y) { return x.second < y.second; });
    const std::string merged = best->first;
    tokens.push_back(merged);
    std::vector<std::string> next;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i + 1 < parts.size() && parts[i] + parts[i + 1] == merged) {
        next.push_back(merged);
        ++i;
      } else {
        next.push_back(parts[i]);
      }
    }
    parts = std::move(next);
  }
  std::vector<TokenEntry> entries;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    entries.push_back({tokens[i], static_cast<Rank>(i)});
  }
  VocabTables tables{RankMap::build(entries), std::nullopt};
  tables.backtrack = BacktrackBpe::build(tables.ranks);
  return tables;
}

void exercise(std::string_view image) {
  ossel::bpe::TableImageReader in(image);
  auto tables = VocabTables::load(in);
  if (!tables) return;
  std::vector<Rank> ids;
  for (std::string_view text : {"abcabcaabbcc", "cabbage", "\xff\x00zz"}) {
    (void)tables->ranks.rank_of(text);
    if (tables->backtrack) (void)tables->backtrack->encode(text, ids);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const VocabTables kTables = trained_tables();
  static const std::string kImage = [] {
    ossel::bpe::TableImageWriter out;
    kTables.save(out);
    return out.bytes();
  }();
  if (size == 0 || size > (1 << 16)) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      if (rest.size() < 2) return 0;
      const std::size_t at =
          (static_cast<std::uint8_t>(rest[0]) | static_cast<std::uint8_t>(rest[1]) << 8) %
          kImage.size();
      std::string image = kImage;
      const std::string_view patch = rest.substr(2);
      image.replace(at, std::min(patch.size(), image.size() - at), patch);
      exercise(image);
      break;
    }
    case 1:
      exercise(rest);
      break;
    case 2: {
      if (rest.empty()) return 0;
      std::string piece;
      while (piece.size() < 300) {
        for (char c : rest) piece += static_cast<char>('a' + static_cast<std::uint8_t>(c) % 3);
      }
      std::vector<Rank> fast, slow;
      if (!kTables.backtrack->encode(piece, fast)) std::abort();  // every token is merged
      ossel::bpe::adaptive_encode(piece, kTables.ranks, slow);
      if (fast != slow) std::abort();
      break;
    }
  }
  return 0;
}
