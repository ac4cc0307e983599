// Vocabularies for the BPE algorithm tests: the o200k rank file (when present), small
// hand-made vocabularies, and random vocabularies built by merging, like a BPE trainer would.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/bpe/merge_reference.h"
#include "ossel/bpe/rank_map.h"
#include "ossel/tokenizers/rank_text.h"

namespace ossel::bpe::testing {

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::filesystem::path o200k_path() {
  return std::filesystem::path(OSSEL_VOCAB_DIR) / "o200k_base.tiktoken";
}

// The o200k vocabulary, or nothing when the rank file is absent.
inline std::optional<RankMap> load_o200k() {
  std::optional<std::string> text = read_file(o200k_path());
  if (!text) return std::nullopt;
  auto map = parse_rank_text(*text);
  if (!map) return std::nullopt;
  return std::move(*map);
}

// The corpus files (name, bytes), in name order; empty when the corpus is absent.
inline std::vector<std::pair<std::string, std::string>> corpus_files() {
  std::vector<std::pair<std::string, std::string>> files;
  std::filesystem::path dir = OSSEL_CORPUS_DIR;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    if (item.path().extension() != ".txt") continue;
    if (auto text = read_file(item.path())) files.emplace_back(item.path().filename(), *text);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A vocabulary as a plain ordered map: the rank source the merges see when the engine does not
// use RankMap, and the oracle for RankMap itself.
struct MapRanks {
  std::map<std::string, Rank, std::less<>> ranks;
  Rank rank_of(std::string_view bytes) const {
    auto it = ranks.find(bytes);
    return it == ranks.end() ? kNoRank : it->second;
  }
};

// Tokens in rank order (token i has rank i) -> RankMap.
inline RankMap rank_map_of(const std::vector<std::string>& tokens) {
  std::vector<TokenEntry> entries;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    entries.push_back({tokens[i], static_cast<Rank>(i)});
  }
  return RankMap::build(entries);
}

// A random vocabulary built by merging: all 256 single bytes (in shuffled rank order), then
// `merge_count` tokens, each the concatenation of two adjacent tokens in the current encoding
// of a random training text over the first `alphabet` lower-case letters. A merge is kept only
// when the new token is the byte-pair encoding of its own bytes, as in a trained vocabulary.
// Token i has rank i.
inline std::vector<std::string> train_vocab(std::mt19937& rng, int alphabet, int merge_count) {
  std::vector<std::string> tokens;
  std::vector<int> bytes(256);
  std::iota(bytes.begin(), bytes.end(), 0);
  std::shuffle(bytes.begin(), bytes.end(), rng);
  MapRanks ranks;
  for (int b : bytes) {
    ranks.ranks[std::string(1, static_cast<char>(b))] = static_cast<Rank>(tokens.size());
    tokens.emplace_back(1, static_cast<char>(b));
  }
  std::vector<std::string> words;
  for (int i = 0; i < 60; ++i) {
    std::string word;
    int len = std::uniform_int_distribution<int>(2, 14)(rng);
    for (int j = 0; j < len; ++j) word += static_cast<char>('a' + rng() % alphabet);
    // Runs of one letter make the long chains that stress the merges.
    if (rng() % 4 == 0) word += std::string(rng() % 12, word[0]);
    words.push_back(word);
  }
  for (int attempt = 0; attempt < merge_count * 8 && tokens.size() < 256u + merge_count;
       ++attempt) {
    const std::string& word = words[rng() % words.size()];
    std::vector<Rank> encoded = reference_byte_pair_encode(word, ranks);
    if (encoded.size() < 2) continue;
    std::size_t i = rng() % (encoded.size() - 1);
    std::string merged = tokens[encoded[i]] + tokens[encoded[i + 1]];
    if (ranks.ranks.count(merged)) continue;
    auto rank = static_cast<Rank>(tokens.size());
    ranks.ranks[merged] = rank;
    if (reference_byte_pair_encode(merged, ranks) != std::vector<Rank>{rank}) {
      ranks.ranks.erase(merged);
      continue;
    }
    tokens.push_back(merged);
  }
  return tokens;
}

}  // namespace ossel::bpe::testing
