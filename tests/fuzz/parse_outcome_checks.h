// Checks shared by the fuzz targets that drive a CompletionParser: an outcome is messages or a
// parse error that names a run of the fed ids, and a failed check aborts with the target's name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "fuzz_check.h"
#include "ossel/chat/completion_parser.h"

namespace ossel::fuzz {

inline bool is_run_of(const std::vector<Rank>& part, const std::vector<Rank>& whole) {
  if (part.size() > whole.size()) return false;
  for (std::size_t i = 0; i + part.size() <= whole.size(); ++i) {
    if (std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(i))) {
      return true;
    }
  }
  return false;
}

inline bool is_subsequence_of(const std::vector<Rank>& part, const std::vector<Rank>& whole) {
  std::size_t matched = 0;
  for (std::size_t i = 0; i < whole.size() && matched < part.size(); ++i) {
    if (whole[i] == part[matched]) ++matched;
  }
  return matched == part.size();
}

// What the tokens of a parse error must be among the fed ids: a run of them, or, for a parser
// whose streaming decoder skips a marker while it holds the bytes of an unfinished character
// (GLM drops the leading "<think>"), the ids in their order with gaps.
enum class ErrorTokens { kRun, kSubsequence };

// An error must name tokens of the fed ids (as `expected` says) and have a message.
inline void check_outcome(const char* target, const ParseResult<std::vector<Message>>& outcome,
                          const std::vector<Rank>& ids, ErrorTokens expected = ErrorTokens::kRun) {
  if (outcome) return;
  const ParseError& error = outcome.error();
  check(!error.sampled_tokens().empty(), target, "an error without sampled tokens");
  if (expected == ErrorTokens::kRun) {
    check(is_run_of(error.sampled_tokens(), ids), target,
          "error tokens are not a run of the fed ids");
  } else {
    check(is_subsequence_of(error.sampled_tokens(), ids), target,
          "error tokens are not fed ids in their order");
  }
  check(!error.message().empty(), target, "an empty error message");
}

// Parses `ids` twice (the second parse must agree: every parse ends in a reset), then in text
// spans of up to 3 ids (must agree with the ids). Returns the outcome.
inline ParseResult<std::vector<Message>> parse_three_ways(
    const char* target, CompletionParser& parser, const std::vector<Rank>& ids,
    ErrorTokens expected = ErrorTokens::kRun) {
  auto first = parser.parse_tokens(ids);
  check_outcome(target, first, ids, expected);
  check(parser.sampled_tokens().empty(), target, "a parse left sampled tokens behind");
  auto second = parser.parse_tokens(ids);
  check(first == second, target, "the same ids parsed differently after a reset");
  std::vector<Span> spans;
  for (std::size_t i = 0; i < ids.size(); i += 3) {
    spans.push_back(Span::text(
        std::vector<Rank>(ids.begin() + static_cast<std::ptrdiff_t>(i),
                          ids.begin() + static_cast<std::ptrdiff_t>(std::min(i + 3, ids.size())))));
  }
  check(parser.parse(spans) == first, target, "spans parsed differently from their ids");
  return first;
}

}  // namespace ossel::fuzz
