// Tests of the backtracking encoder's longest-prefix search against a brute-force scan, on
// vocabularies whose trie has every shape the search distinguishes: direct-table depths, nodes
// with few and with many children (labels across all four 64-bit words of the label map, byte 0
// and 255), long single-child chains with tokens part way (NUL bytes included), duplicate and
// empty tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/bpe/backtracking.h"

namespace ossel::bpe {
namespace {

// The lowest id among the longest searched tokens that are prefixes of `text`, or kNoRank. The
// search leaves out the tokens no merge forms (most of these hand-made and random ones).
std::uint32_t brute_longest_prefix(const BacktrackBpe& bpe, const std::vector<std::string>& tokens,
                                   std::string_view text) {
  std::uint32_t best = kNoRank;
  std::size_t best_len = 0;
  for (std::uint32_t id = 0; id < tokens.size(); ++id) {
    const std::string& t = tokens[id];
    if (t.empty() || t.size() > text.size() || text.substr(0, t.size()) != t) continue;
    if (bpe.kind(id) == BacktrackBpe::TokenKind::kUnreachable ||
        bpe.kind(id) == BacktrackBpe::TokenKind::kIgnored) {
      continue;
    }
    if (t.size() > best_len) {
      best = id;
      best_len = t.size();
    }
  }
  return best;
}

// Children of `prefix` labelled by `labels`, each a token.
void add_fan(std::vector<std::string>& tokens, const std::string& prefix,
             const std::vector<int>& labels) {
  for (int b : labels) tokens.push_back(prefix + static_cast<char>(b));
}

std::vector<std::string> shaped_vocabulary() {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  // Fan-outs of 1..9 children and of 64, 200 and 256 children at depth 1, 2, 3 and 5, so the
  // direct tables and the per-node search both meet each width.
  const std::vector<std::string> parents = {"p", "pq", "pqr", "pqrst", "\xe4\xb8"};
  std::mt19937 rng(7);
  for (const std::string& parent : parents) {
    for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 64, 200, 256}) {
      std::string base = parent + static_cast<char>('A' + width % 26) + std::to_string(width);
      std::vector<int> labels;
      if (width == 256) {
        for (int b = 0; b < 256; ++b) labels.push_back(b);
      } else {
        std::vector<int> all(256);
        for (int b = 0; b < 256; ++b) all[b] = b;
        std::shuffle(all.begin(), all.end(), rng);
        labels.assign(all.begin(), all.begin() + width);
        // Word boundaries of the label map.
        if (width >= 9) labels.insert(labels.end(), {0, 63, 64, 127, 128, 191, 192, 255});
        std::sort(labels.begin(), labels.end());
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      }
      tokens.push_back(base);
      add_fan(tokens, base, labels);
    }
  }
  // Chains: single children for 20 bytes with tokens only at some depths; a chain leaving a
  // wide node; a chain whose end branches.
  tokens.push_back("chain-0123456789abcdefghij");
  tokens.push_back("chain-0123");
  tokens.push_back("chain-012345678");
  tokens.push_back("chain-0123456789abcdefghiX");
  tokens.push_back("chain-0123456789abcdefghiY");
  tokens.push_back("pq\xff" "long-single-child-run");
  // NUL labels in a chain: a walk must stop where the text ends, not match past it.
  tokens.push_back(std::string("nul\0\0\0", 6));
  tokens.push_back(std::string("nul\0\0\0\0\0\0\0\0z", 12));
  // A duplicate (the lower id is found) and an empty token (never matches).
  tokens.push_back("chain-0123");
  tokens.push_back("");
  // Every proper prefix becomes a token just before the first token that needs it: each token
  // is then formed by merging left to right, so the search keeps (nearly) all of them and the
  // trie has the shapes above.
  std::vector<std::string> with_prefixes;
  std::set<std::string> seen;
  for (const std::string& t : tokens) {
    for (std::size_t n = 1; n < t.size(); ++n) {
      if (seen.insert(t.substr(0, n)).second) with_prefixes.push_back(t.substr(0, n));
    }
    seen.insert(t);
    with_prefixes.push_back(t);
  }
  return with_prefixes;
}

TEST(BacktrackingTrieTest, LongestPrefixMatchesBruteForce) {
  const std::vector<std::string> tokens = shaped_vocabulary();
  std::vector<std::string_view> views(tokens.begin(), tokens.end());
  BacktrackBpe bpe = BacktrackBpe::build(views);
  EXPECT_LT(bpe.unreachable_count(), tokens.size() / 50);

  // Every token, every token with its last byte changed to each value, every token extended
  // by a few bytes, and every proper prefix.
  std::vector<std::string> texts = {"", "zzz", "chain-", "chain-0123456789abcdefghi"};
  std::mt19937 rng(11);
  for (const std::string& t : tokens) {
    texts.push_back(t);
    for (std::size_t n = 1; n < t.size(); ++n) texts.push_back(t.substr(0, n));
    if (!t.empty()) {
      for (int b : {0, 1, 63, 64, 65, 127, 128, 200, 255}) {
        std::string changed = t;
        changed.back() = static_cast<char>(b);
        texts.push_back(changed);
      }
    }
    std::string extended = t;
    for (int k = 0; k < 4; ++k) extended.push_back(static_cast<char>(rng() & 0xff));
    texts.push_back(extended);
    texts.push_back(t + t);
  }
  for (const std::string& text : texts) {
    ASSERT_EQ(bpe.longest_prefix(text), brute_longest_prefix(bpe, tokens, text))
        << "text of " << text.size() << " bytes: " << testing::PrintToString(text);
  }
}

// Random strings over a small alphabet against a vocabulary of random words over it: deep,
// irregular tries where chains, inline and wide nodes alternate along one walk.
TEST(BacktrackingTrieTest, RandomVocabulariesMatchBruteForce) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    const std::string alphabet =
        seed == 3 ? std::string("ab") : std::string("abcdefghij\xe4\xb8\x80");
    auto word = [&](std::size_t max_len) {
      std::string w;
      std::size_t len = 1 + rng() % max_len;
      for (std::size_t i = 0; i < len; ++i) w.push_back(alphabet[rng() % alphabet.size()]);
      return w;
    };
    std::vector<std::string> tokens;
    for (char c : alphabet) tokens.emplace_back(1, c);
    for (int i = 0; i < 3000; ++i) tokens.push_back(word(14));
    std::vector<std::string_view> views(tokens.begin(), tokens.end());
    BacktrackBpe bpe = BacktrackBpe::build(views);
    for (int i = 0; i < 3000; ++i) {
      std::string text = word(24);
      ASSERT_EQ(bpe.longest_prefix(text), brute_longest_prefix(bpe, tokens, text))
          << "seed " << seed << " text " << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace ossel::bpe
