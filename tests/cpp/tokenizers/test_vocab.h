// Vocabularies for the engine and tokenizer tests: rank texts written from token lists, a small
// byte-pair vocabulary trained on a sample text, and the shipped vocabulary files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/base/base64.h"
#include "ossel/base/status.h"

namespace ossel::testing {

// Rank text with token i at rank i, LF line ends.
inline std::string rank_text_of(const std::vector<std::string>& tokens_by_rank) {
  std::string text;
  for (std::size_t i = 0; i < tokens_by_rank.size(); ++i) {
    text += base64::encode(tokens_by_rank[i]);
    text += ' ';
    text += std::to_string(i);
    text += '\n';
  }
  return text;
}

// The 256 one-byte tokens in byte order.
inline std::vector<std::string> byte_tokens() {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  return tokens;
}

// Byte-pair training: start from the 256 bytes and add `merges` tokens, each the most frequent
// adjacent pair of the current segmentation of the words of `sample` (split at spaces, the
// space kept at the word's start). Every token is then the byte-pair encoding of its own bytes,
// which is what the backtracking encoder requires.
inline std::vector<std::string> train_bpe(std::string_view sample, int merges) {
  std::vector<std::string> tokens = byte_tokens();
  std::vector<std::vector<std::string>> words;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= sample.size(); ++i) {
    if (i == sample.size() || sample[i] == ' ') {
      std::vector<std::string> parts;
      for (std::size_t k = start; k < i; ++k) parts.emplace_back(1, sample[k]);
      words.push_back(std::move(parts));
      start = i;
    }
  }
  for (int m = 0; m < merges; ++m) {
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& w : words) {
      for (std::size_t i = 0; i + 1 < w.size(); ++i) ++counts[{w[i], w[i + 1]}];
    }
    if (counts.empty()) break;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      if (it->second > best->second) best = it;
    }
    const auto [left, right] = best->first;
    tokens.push_back(left + right);
    for (auto& w : words) {
      std::vector<std::string> merged;
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (i + 1 < w.size() && w[i] == left && w[i + 1] == right) {
          merged.push_back(left + right);
          ++i;
        } else {
          merged.push_back(w[i]);
        }
      }
      w = std::move(merged);
    }
  }
  return tokens;
}

inline constexpr std::string_view kTrainingSample =
    "the quick brown fox jumps over the lazy dog; the dog sleeps, the fox runs. "
    "aaaa aaaa aaaa abab abab abab 1234 1234 hello hello world worlds wordy words "
    "encoding encoded encoder decoding decoded tokens token tokenizer tokenized "
    "\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd "
    "\xe4\xbd\xa0\xe5\xa5\xbd";

// A shipped vocabulary file from the vocabulary folder, or nothing when it is absent.
inline std::optional<std::string> read_vocab(std::string_view file_name) {
  auto text = read_file(std::string(OSSEL_VOCAB_DIR) + "/" + std::string(file_name));
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace ossel::testing
