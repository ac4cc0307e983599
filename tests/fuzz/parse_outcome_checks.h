// Checks shared by the fuzz targets that drive a CompletionParser: an outcome is messages or a
// parse error that names a run of the fed ids, and a failed check aborts with the target's name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ossel/chat/completion_parser.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::fuzz {

inline void check(bool ok, const char* target, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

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

// A format's alphabet for ids_from_steps: the ids of its marker tokens, the ordinary encodings
// of a few texts of its grammar, and the bound of the ids spread around its vocabulary.
struct SampledAlphabet {
  SharedTokenizer tokenizer;
  Rank id_limit = 0;  // ids from 0 up to a little past the vocabulary
  std::vector<Rank> markers;
  std::vector<std::vector<Rank>> pieces;
};

// The alphabet of `tokenizer`: the ids of the special tokens `markers` (each must exist) and
// the encodings of `pieces`; ids spread up to 64 past `vocabulary_size`.
inline SampledAlphabet load_alphabet(const char* target, SharedTokenizer tokenizer,
                                     Rank vocabulary_size,
                                     std::span<const std::string_view> markers,
                                     std::span<const std::string_view> pieces) {
  SampledAlphabet alphabet{std::move(tokenizer), vocabulary_size + 64, {}, {}};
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

// The ids of the steps of an input: every two bytes b0 b1 are one step, by the top two bits of
// b0: 0 the marker id `markers[b1 % count]`, 1 the ids of `pieces[b1 % count]`, 2 and 3 one id
// (15 bits of b0 b1) spread evenly over [0, id_limit). At most `max_steps` steps.
inline std::vector<Rank> ids_from_steps(const std::uint8_t* data, std::size_t size,
                                        std::span<const Rank> markers,
                                        std::span<const std::vector<Rank>> pieces, Rank id_limit,
                                        std::size_t max_steps) {
  std::vector<Rank> ids;
  for (std::size_t i = 0; i + 1 < size && i / 2 < max_steps; i += 2) {
    const std::uint8_t b0 = data[i];
    const std::uint8_t b1 = data[i + 1];
    switch (b0 >> 6) {
      case 0:
        ids.push_back(markers[b1 % markers.size()]);
        break;
      case 1: {
        const std::vector<Rank>& piece = pieces[b1 % pieces.size()];
        ids.insert(ids.end(), piece.begin(), piece.end());
        break;
      }
      default: {
        const std::uint32_t v = (static_cast<std::uint32_t>(b0 & 0x7f) << 8) | b1;
        ids.push_back(static_cast<Rank>(static_cast<std::uint64_t>(v) * id_limit >> 15));
        break;
      }
    }
  }
  return ids;
}

// How a format numbers the chunks it streams: always 0, or by the blocks completed before.
enum class ChunkIndex { kZero, kCompletedBlocks };

// Feeds `ids` one at a time, then finishes, and checks that every completed Text or Thinking
// message holds exactly the chunks streamed for it since its header, all of its own kind and of
// one index, numbered as `numbering` says. Resets the parser.
inline void check_streamed_chunks(const char* target, CompletionParser& parser,
                                  const std::vector<Rank>& ids, ChunkIndex numbering) {
  std::vector<Update> updates;
  std::string streamed;
  bool streamed_thinking = false;
  std::optional<std::uint32_t> index;
  std::uint32_t completed_blocks = 0;
  auto check_events = [&] {
    for (const Update& update : updates) {
      if (update.new_message() != nullptr) {
        streamed.clear();
        index.reset();
      } else if (const StreamingContent* chunk = update.append_content()) {
        const bool is_thinking = std::holds_alternative<Thinking>(chunk->content.as_variant());
        check(!index || (*index == chunk->content_index && is_thinking == streamed_thinking),
              target, "chunks of one message changed kind or index");
        const std::uint32_t expected =
            numbering == ChunkIndex::kZero ? 0 : completed_blocks;
        check(chunk->content_index == expected, target, "a chunk with an unexpected index");
        index = chunk->content_index;
        streamed_thinking = is_thinking;
        streamed += chunk->content.text();
      } else if (const Message* message = update.complete()) {
        const Content& content = *message->content;
        if (const auto* text = content.get_if<Text>()) {
          check((!index || !streamed_thinking) && text->text == streamed, target,
                "a text message differs from its streamed chunks");
        } else if (const auto* thinking = content.get_if<Thinking>()) {
          check((!index || streamed_thinking) && thinking->text == streamed, target,
                "a thinking message differs from its streamed chunks");
        }
        if (!content.is<ModelEndSampling>()) ++completed_blocks;
        streamed.clear();
        index.reset();
      }
    }
    updates.clear();
  };
  for (Rank id : ids) {
    if (!parser.feed(id, updates)) return;
    check_events();
  }
  if (parser.finish(updates)) check_events();
  parser.reset();
}

// Feeds `ids` one at a time and hands the events of each token, then those of the finish, to
// `check` (which sees each batch once); stops at the first error, then resets the parser.
template <class Check>
void for_each_event_batch(CompletionParser& parser, const std::vector<Rank>& ids, Check&& check) {
  std::vector<Update> updates;
  for (Rank id : ids) {
    if (!parser.feed(id, updates)) {
      parser.reset();
      return;
    }
    check(updates);
    updates.clear();
  }
  if (parser.finish(updates)) check(updates);
  parser.reset();
}

}  // namespace ossel::fuzz
