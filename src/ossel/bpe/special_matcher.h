// Leftmost-longest multi-pattern search over byte strings (Aho–Corasick), used to find
// special-token spellings in text before ordinary encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/status.h"

namespace ossel::bpe {

// One match: pattern number (position in the build list) and the byte range [begin, end).
struct SpecialMatch {
  std::size_t pattern = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const SpecialMatch&, const SpecialMatch&) = default;
};

// An Aho–Corasick automaton over a fixed set of non-empty, distinct byte strings, searched with
// leftmost-longest semantics: of all matches the one starting first wins, and among those
// starting at the same byte the longest. Immutable after the build; searches keep their state
// on the caller's stack, so one matcher serves any number of threads.
//
// Storage is flat: one array of states, one array of sorted edges, and a dense table for the
// start state (the state most bytes of ordinary text leave at once).
class SpecialMatcher {
 public:
  // Builds the automaton; pattern numbers are positions in `patterns`. Fails with
  // INVALID_ARGUMENT "special-token matcher requires non-empty spellings" when the list is empty
  // or holds an empty pattern, and "special-token matcher contains duplicate spellings" when two
  // patterns are equal.
  static StatusOr<SpecialMatcher> build(std::span<const std::string_view> patterns);

  // The leftmost-longest match in text[from, text.size()), or nothing. `from` beyond the end
  // gives nothing. Linear in the bytes inspected; no allocation.
  std::optional<SpecialMatch> find(std::string_view text, std::size_t from = 0) const;

  std::size_t pattern_count() const { return pattern_lens_.size(); }
  std::size_t state_count() const { return states_.size(); }
  // Bytes held by the automaton (for memory reports).
  std::size_t memory_bytes() const noexcept;

  // "SpecialMatcher { patterns: N, states: M }"
  std::string debug_string() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  struct State {
    std::uint32_t edge_begin = 0;   // first edge in edges_
    std::uint32_t edge_count = 0;   // edges sorted by byte
    std::uint32_t fail = 0;         // longest proper suffix that is a trie state
    std::uint32_t depth = 0;        // length of the state's string
    std::uint32_t out_len = 0;      // longest pattern that is a suffix of the string; 0 = none
    std::uint32_t out_pattern = 0;  // its pattern number
  };
  struct Edge {
    std::uint8_t byte;
    std::uint32_t target;
  };

  std::uint32_t child(std::uint32_t state, std::uint8_t byte) const;
  std::uint32_t next(std::uint32_t state, std::uint8_t byte) const;

  std::vector<State> states_;  // states_[0] is the start state
  std::vector<Edge> edges_;
  std::vector<std::uint32_t> root_next_;  // 256 entries: child of the start state or kNone
  std::vector<std::uint32_t> pattern_lens_;
};

}  // namespace ossel::bpe
