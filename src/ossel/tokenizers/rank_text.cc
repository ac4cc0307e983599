// Rank-text parsing: decodes every line's base64 token straight into one arena, then builds
// the engine's flat vocabulary tables from views into it.
#include "ossel/tokenizers/rank_text.h"

#include <fmt/format.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ossel/base/base64.h"

namespace ossel {
namespace detail {

// Maps each parse failure to its fixed message text; the rank-text parser reports these verbatim.
std::string_view int_parse_error_text(IntParseError error) {
  switch (error) {
    case IntParseError::kEmpty:
      return "cannot parse integer from empty string";
    case IntParseError::kInvalidDigit:
      return "invalid digit found in string";
    case IntParseError::kPosOverflow:
      return "number too large to fit in target type";
  }
  // Reached only for a value outside the three enumerators.
  return "invalid digit found in string";
}

// A lone sign is an invalid digit, not empty; "-5" fails on '-' as an invalid digit, since only
// '+' is stripped.
std::expected<std::uint32_t, IntParseError> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected(IntParseError::kEmpty);
  if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) {
    return std::unexpected(IntParseError::kInvalidDigit);
  }
  if (text[0] == '+') text.remove_prefix(1);
  // The value is kept in 64 bits and checked after every digit, so it never exceeds 10 *
  // 0xFFFFFFFF + 9 and cannot wrap: "4294967296" fails on its last digit.
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError::kInvalidDigit);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::unexpected(IntParseError::kPosOverflow);
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace detail

namespace {

// Offsets rather than views are kept because the arena may be resized while lines are still being
// read.
struct ParsedEntry {
  std::size_t offset;  // into the arena
  std::size_t byte_len;
  bpe::Rank rank;
};

}  // namespace

StatusOr<bpe::RankMap> parse_rank_text(std::string_view text) {
  // Every token decodes to at most 3/4 of its line, so one arena of that size never grows and
  // base64 can write into it directly.
  std::string arena;
  arena.resize(base64::max_decoded_len(text.size()) + 3);
  std::vector<ParsedEntry> entries;
  entries.reserve(text.size() / 16 + 1);  // o200k lines average 18 bytes
  std::size_t used = 0;

  std::size_t line_index = 0;
  std::size_t pos = 0;
  // Finds each LF with memchr; the final line may end at the text's end with no LF.
  while (pos < text.size()) {
    const char* nl =
        static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
    const std::size_t line_end = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
    std::string_view line = text.substr(pos, line_end - pos);
    pos = nl ? line_end + 1 : text.size();
    // The index is taken before empty lines are skipped, so message line numbers count every line
    // from 0.
    const std::size_t i = line_index++;
    if (!line.empty() && line.back() == '\r' && nl) line.remove_suffix(1);
    if (line.empty()) continue;

    // The token is everything before the first blank; with no blank it is the whole line, so a
    // blank-less line with bad base64 reports the base64 error, not the missing rank.
    const std::size_t blank = line.find(' ');
    const std::string_view token = line.substr(0, blank);
    const std::size_t room = base64::max_decoded_len(token.size());
    if (used + room > arena.size()) arena.resize(used + room);  // only if the bound were wrong
    auto* out = reinterpret_cast<std::uint8_t*>(arena.data() + used);
    // The decoder writes straight into the arena slot and returns the decoded byte count.
    auto decoded = base64::decode_into(std::span<std::uint8_t>(out, room), token);
    if (!decoded) {
      Status status(StatusCanonical::kInvalidArgument, decoded.error().to_string());
      status.add_context(fmt::format("invalid base64 token on BPE vocab line {}", i));
      return std::unexpected(std::move(status));
    }
    if (blank == std::string_view::npos) {
      return std::unexpected(Status(StatusCanonical::kInvalidArgument,
                                    fmt::format("BPE vocab line {} missing rank", i)));
    }
    std::string_view rank_text = line.substr(blank + 1);
    // The rank stops at the next blank, so "YQ== 5 x" reads rank 5, while "YQ==  5" gives an empty
    // rank and the empty-string error.
    rank_text = rank_text.substr(0, rank_text.find(' '));
    auto rank = detail::parse_u32(rank_text);
    if (!rank) {
      Status status(StatusCanonical::kInvalidArgument,
                    std::string(detail::int_parse_error_text(rank.error())));
      status.add_context(fmt::format("invalid rank in BPE vocab line {}", i));
      return std::unexpected(std::move(status));
    }
    entries.push_back(ParsedEntry{used, *decoded, *rank});
    // The arena position advances by the real decoded length, not the reserved room, so tokens are
    // packed end to end.
    used += *decoded;
  }

  // Views are made only after every line is read, because a resize during the loop would have left
  // earlier pointers dangling.
  std::vector<bpe::TokenEntry> views;
  views.reserve(entries.size());
  for (const ParsedEntry& e : entries) {
    views.push_back(bpe::TokenEntry{std::string_view(arena.data() + e.offset, e.byte_len), e.rank});
  }
  return bpe::RankMap::build(views);
}

}  // namespace ossel
