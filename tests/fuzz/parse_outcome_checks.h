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

// How a format numbers the chunks it streams: always 0, or by the blocks completed before.
enum class ChunkIndex { kZero, kCompletedBlocks };

// What a format's stream must hold beyond the chunks adding up to their message.
struct StreamRules {
  ChunkIndex numbering = ChunkIndex::kZero;
  // Whether only Text and Thinking messages may have chunks streamed for them.
  bool only_text_streams = false;
  // Whether a message header may name a channel.
  bool headers_have_channels = true;
};

// Feeds `ids` one at a time, then finishes, and checks that every completed Text or Thinking
// message holds exactly the chunks streamed for it since its header, all of its own kind and of
// one index, numbered as `rules` says. Resets the parser.
inline void check_streamed_chunks(const char* target, CompletionParser& parser,
                                  const std::vector<Rank>& ids, StreamRules rules) {
  std::string streamed;
  bool streamed_thinking = false;
  std::optional<std::uint32_t> index;
  std::uint32_t completed_blocks = 0;
  for_each_event_batch(parser, ids, [&](const std::vector<Update>& updates) {
    for (const Update& update : updates) {
      if (const StreamingMessageHeader* header = update.new_message()) {
        check(rules.headers_have_channels || !header->channel.has_value(), target,
              "a header with a channel");
        streamed.clear();
        index.reset();
      } else if (const StreamingContent* chunk = update.append_content()) {
        const bool is_thinking = std::holds_alternative<Thinking>(chunk->content.as_variant());
        check(!index || (*index == chunk->content_index && is_thinking == streamed_thinking),
              target, "chunks of one message changed kind or index");
        const std::uint32_t expected =
            rules.numbering == ChunkIndex::kZero ? 0 : completed_blocks;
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
        } else {
          check(!rules.only_text_streams || streamed.empty(), target,
                "a message of another kind streamed chunks");
        }
        if (!content.is<ModelEndSampling>()) ++completed_blocks;
        streamed.clear();
        index.reset();
      }
    }
  });
}

}  // namespace ossel::fuzz
