// The staged splitter of the DeepSeek tokenizer: a list of patterns applied one after another,
// each cutting every piece the previous stages left (their matches and the gaps between them).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "ossel/base/regex.h"
#include "ossel/bpe/o200k_scanner.h"

namespace ossel {

// Calls `on_piece(std::string_view)` for every final piece of `text`, in text order.
//
// With no stages the text is the one piece. Otherwise the first stage's non-overlapping matches
// (find_iter over `text` alone, so look-arounds see only this piece) cut the text into gaps and
// matches; every non-empty gap and every match is then split by the remaining stages the same
// way. The pieces concatenate to `text`. Equivalent to building the list of pieces stage by
// stage, without the lists: each piece is handed on as soon as it is found.
//
// Returns the first matching error of a stage (e.g. the match limit); the pieces before it have
// been delivered. `text` must be valid UTF-8.
template <class OnPiece>
std::expected<void, RegexError> for_each_staged_piece(std::span<const Regex> stages,
                                                      std::string_view text, OnPiece& on_piece) {
  if (stages.empty()) {
    on_piece(text);
    return {};
  }
  const std::span<const Regex> rest = stages.subspan(1);
  MatchCursor cursor = stages.front().find_iter(text);
  std::size_t gap_begin = 0;
  while (true) {
    auto next = cursor.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    const Match match = **next;
    if (match.begin > gap_begin) {
      auto done =
          for_each_staged_piece(rest, text.substr(gap_begin, match.begin - gap_begin), on_piece);
      if (!done) return done;
    }
    auto done = for_each_staged_piece(rest, match.in(text), on_piece);
    if (!done) return done;
    gap_begin = match.end;
  }
  if (gap_begin < text.size()) return for_each_staged_piece(rest, text.substr(gap_begin), on_piece);
  return {};
}

// The same with stages the split scanner serves (each giving its matches and the runs between
// them as pieces): no regular-expression engine, character classes of the scanner's Unicode
// version. `text` must be valid UTF-8.
template <class OnPiece>
void for_each_scanned_piece(std::span<const bpe::SplitRules> stages, std::string_view text,
                            OnPiece& on_piece) {
  if (stages.empty()) {
    on_piece(text);
    return;
  }
  const std::span<const bpe::SplitRules> rest = stages.subspan(1);
  bpe::for_each_split_piece(text, stages.front(), [&](bpe::Piece piece) {
    for_each_scanned_piece(rest, text.substr(piece.begin, piece.end - piece.begin), on_piece);
  });
}

// The final pieces as a list (for tests and tools; the tokenizer uses the callback form).
std::expected<std::vector<std::string_view>, RegexError> staged_split(std::span<const Regex> stages,
                                                                      std::string_view text);

}  // namespace ossel
