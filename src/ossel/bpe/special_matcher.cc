// Aho–Corasick automaton with leftmost-longest search.
//
// The automaton is the classic one: a trie of the patterns plus failure links (the longest
// proper suffix of a state's string that is also a trie state), and per state the longest
// pattern that ends there (its own pattern, or the one inherited through its failure link).
//
// Leftmost-longest search runs the automaton from `from` and keeps the best match seen so far
// (smallest start; at equal start the later end, which is the longer pattern). The state's
// depth bounds where any future match can start: pos - depth. Once that bound passes the best
// match's start, nothing later can beat it and the search stops. While the automaton sits in
// the start state, bytes that begin no pattern are skipped with a table read each.
#include "ossel/bpe/special_matcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "ossel/base/panic.h"

namespace ossel::bpe {

StatusOr<SpecialMatcher> SpecialMatcher::build(std::span<const std::string_view> patterns) {
  if (patterns.empty()) {
    return std::unexpected(Status(StatusCanonical::kInvalidArgument,
                                  "special-token matcher requires non-empty spellings"));
  }
  std::size_t total_bytes = 0;
  for (std::string_view p : patterns) {
    if (p.empty()) {
      return std::unexpected(Status(StatusCanonical::kInvalidArgument,
                                    "special-token matcher requires non-empty spellings"));
    }
    total_bytes += p.size();
  }
  if (total_bytes >= kNone || patterns.size() >= kNone) {
    return std::unexpected(
        Status(StatusCanonical::kInvalidArgument,
               fmt::format("special-token matcher patterns too large: {} bytes in {} patterns",
                           total_bytes, patterns.size()))
            .add_context("building special-token matcher"));
  }

  // Trie with children as sibling lists in flat arrays (no allocation per node).
  std::vector<std::uint32_t> first_child(1, kNone), next_sibling(1, kNone);
  std::vector<std::uint8_t> label(1, 0);
  std::vector<std::uint32_t> depth(1, 0), terminal(1, kNone);
  first_child.reserve(total_bytes + 1);
  for (std::size_t pi = 0; pi < patterns.size(); ++pi) {
    std::uint32_t s = 0;
    for (char ch : patterns[pi]) {
      const auto b = static_cast<std::uint8_t>(ch);
      std::uint32_t c = first_child[s];
      while (c != kNone && label[c] != b) c = next_sibling[c];
      if (c == kNone) {
        c = static_cast<std::uint32_t>(label.size());
        first_child.push_back(kNone);
        next_sibling.push_back(first_child[s]);
        label.push_back(b);
        depth.push_back(depth[s] + 1);
        terminal.push_back(kNone);
        first_child[s] = c;
      }
      s = c;
    }
    if (terminal[s] != kNone) {
      return std::unexpected(Status(StatusCanonical::kInvalidArgument,
                                    "special-token matcher contains duplicate spellings"));
    }
    terminal[s] = static_cast<std::uint32_t>(pi);
  }

  SpecialMatcher m;
  const std::size_t n = label.size();
  m.states_.resize(n);
  m.edges_.reserve(n - 1);
  for (std::size_t s = 0; s < n; ++s) {
    State& st = m.states_[s];
    st.edge_begin = static_cast<std::uint32_t>(m.edges_.size());
    for (std::uint32_t c = first_child[s]; c != kNone; c = next_sibling[c]) {
      m.edges_.push_back(Edge{label[c], c});
    }
    st.edge_count = static_cast<std::uint32_t>(m.edges_.size()) - st.edge_begin;
    std::sort(m.edges_.begin() + st.edge_begin, m.edges_.end(),
              [](const Edge& a, const Edge& b) { return a.byte < b.byte; });
    st.depth = depth[s];
    if (terminal[s] != kNone) {
      st.out_len = depth[s];
      st.out_pattern = terminal[s];
    }
  }
  m.root_next_.assign(256, kNone);
  for (std::uint32_t e = 0; e < m.states_[0].edge_count; ++e) {
    m.root_next_[m.edges_[e].byte] = m.edges_[e].target;
  }

  // Failure links in breadth-first order, so a state's link is final before its children's.
  std::deque<std::uint32_t> queue;
  for (std::uint32_t e = 0; e < m.states_[0].edge_count; ++e) {
    const std::uint32_t c = m.edges_[e].target;
    m.states_[c].fail = 0;
    queue.push_back(c);
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    const State st = m.states_[s];
    for (std::uint32_t e = st.edge_begin; e < st.edge_begin + st.edge_count; ++e) {
      const std::uint8_t b = m.edges_[e].byte;
      const std::uint32_t c = m.edges_[e].target;
      State& cs = m.states_[c];
      cs.fail = m.next(st.fail, b);
      if (cs.out_len == 0) {
        cs.out_len = m.states_[cs.fail].out_len;
        cs.out_pattern = m.states_[cs.fail].out_pattern;
      }
      queue.push_back(c);
    }
  }
  for (std::string_view p : patterns)
    m.pattern_lens_.push_back(static_cast<std::uint32_t>(p.size()));
  return m;
}

std::uint32_t SpecialMatcher::child(std::uint32_t state, std::uint8_t byte) const {
  if (state == 0) return root_next_[byte];
  const State& st = states_[state];
  // Edge lists are short (a few entries for special spellings): a linear scan over the
  // sorted list beats a binary search here.
  const Edge* e = edges_.data() + st.edge_begin;
  const Edge* end = e + st.edge_count;
  for (; e != end && e->byte <= byte; ++e) {
    if (e->byte == byte) return e->target;
  }
  return kNone;
}

std::uint32_t SpecialMatcher::next(std::uint32_t state, std::uint8_t byte) const {
  for (;;) {
    const std::uint32_t c = child(state, byte);
    if (c != kNone) return c;
    if (state == 0) return 0;
    state = states_[state].fail;
  }
}

std::optional<SpecialMatch> SpecialMatcher::find(std::string_view text, std::size_t from) const {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::optional<SpecialMatch> best;
  std::uint32_t state = 0;
  std::size_t pos = from;
  while (pos < n) {
    if (state == 0) {
      if (best) break;
      while (pos < n && root_next_[bytes[pos]] == kNone) ++pos;
      if (pos == n) break;
    }
    state = next(state, bytes[pos]);
    ++pos;
    const State& st = states_[state];
    // Every match reported from here on starts at pos - depth or later.
    if (best && pos - st.depth > best->begin) break;
    if (st.out_len != 0) {
      const std::size_t begin = pos - st.out_len;
      if (!best || begin <= best->begin) best = SpecialMatch{st.out_pattern, begin, pos};
    }
  }
  return best;
}

std::size_t SpecialMatcher::memory_bytes() const noexcept {
  return sizeof(*this) + states_.capacity() * sizeof(State) + edges_.capacity() * sizeof(Edge) +
         (root_next_.capacity() + pattern_lens_.capacity()) * sizeof(std::uint32_t);
}

std::string SpecialMatcher::debug_string() const {
  return fmt::format("SpecialMatcher {{ patterns: {}, states: {} }}", pattern_lens_.size(),
                     states_.size());
}

}  // namespace ossel::bpe
