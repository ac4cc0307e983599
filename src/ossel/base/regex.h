// Regular expressions over UTF-8 text: PCRE2 (UTF + UCP, JIT, match limit) behind a small
// value-returning interface, used for the tokenizers' split patterns and for tool-call recovery.
// The accepted dialect is the one those split patterns are written in (see Regex below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ossel {

// Budget of one search: PCRE2's match limit, which roughly counts backtracking steps. Each
// search also gets 8 steps per byte of text after its start, so that patterns which give back
// a long run one position at a time (`\s*[\r\n]+` on a megabyte of blanks) do not fail.
inline constexpr uint32_t kRegexMatchLimit = 1'000'000;

enum class RegexErrorKind : uint8_t {
  kCompile,   // the pattern is invalid; `offset` is a byte offset into the pattern
  kMatch,     // PCRE2 gave up while matching (match limit, JIT stack, ...); `offset` is where
              // that search started
  kArgument,  // a search position past the end of the text or inside a UTF-8 sequence
};

struct RegexError {
  RegexErrorKind kind = RegexErrorKind::kCompile;
  int code = 0;  // PCRE2's error code; 0 for errors found before PCRE2 runs
  size_t offset = 0;
  // The complete text. Compile errors: PCRE2's description and the offset, as in
  // "missing closing parenthesis at offset 7". Match errors: PCRE2's own text alone, as in
  // "match limit exceeded".
  std::string message;
};

// A match: byte offsets into the searched text, half-open [begin, end).
struct Match {
  size_t begin = 0;
  size_t end = 0;

  size_t byte_len() const { return end - begin; }
  bool is_empty() const { return begin == end; }
  // The matched bytes; `text` must be the text that was searched.
  std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
  friend bool operator==(const Match&, const Match&) = default;
};

// Group spans of one match: index 0 is the whole match, index i the i-th capture group;
// a group that took no part in the match is nullopt.
using Captures = std::vector<std::optional<Match>>;

struct RegexOptions {
  bool is_caseless = false;   // as (?i)
  bool is_dot_all = false;    // as (?s)
  bool is_multiline = false;  // as (?m)
  // JIT-compile the pattern; when PCRE2 has no JIT for this machine the interpreter is used
  // either way. Off only to exercise the interpreter.
  bool use_jit = true;
  uint32_t match_limit = kRegexMatchLimit;  // before the per-byte allowance
};

namespace detail {
struct RegexCode;
}  // namespace detail

class MatchCursor;

// A compiled pattern.
//
// Dialect. Patterns are PCRE2 syntax with these adjustments, so that split patterns written
// for Rust-style engines mean the same here:
//  - `\s` / `\S` are exactly the Unicode White_Space property and its complement (PCRE2's own
//    `\s` also takes U+180E);
//  - `\p{Name}` with a bare script name is the Script property (`\p{Han}` does not take the
//    CJK punctuation whose Script_Extensions list Han); `\p{scx:Name}` asks for extensions;
//  - inside a class, an unescaped `[` opens a nested class (a union, except for POSIX forms
//    such as `[:alpha:]`), and `&&` intersects: `[X&&[^Y]]` becomes `(?:(?![Y])[X])`;
//  - `$` without (?m) matches only at the very end of the text;
//  - newline is LF for `.`, `^` and `$`.
// `\w` and `\b` keep PCRE2's Unicode definitions.
//
// Thread safety: a Regex is immutable once compiled; copies share the compiled code and any
// number of threads may match with one Regex (or its copies) at once. Each thread keeps its
// own PCRE2 match data and JIT stack, created on its first match and reused, so matching
// takes no lock and allocates nothing once a thread has warmed up.
//
// Text arguments are expected to be valid UTF-8 (callers validate); bytes that are not are
// searched safely and never match. Search positions must lie on character boundaries.
class Regex {
 public:
  // Translates the pattern to PCRE2 syntax, compiles it (validating its UTF-8) and JIT-compiles
  // it. Errors carry the offset in `pattern`.
  static std::expected<Regex, RegexError> compile(std::string_view pattern,
                                                  const RegexOptions& options = {});

  // A pattern that matches exactly `literal`: each of \ . + * ? ( ) | [ ] { } ^ $ # is
  // preceded by a backslash, every other byte is copied.
  static std::string escape(std::string_view literal);

  // First match that starts at or after byte `start`. The whole text is the subject, so
  // look-behind and \b see the bytes before `start`.
  std::expected<std::optional<Match>, RegexError> find_at(std::string_view text,
                                                          size_t start = 0) const;
  // A match that starts exactly at byte `pos` (anchored there); the first one in the
  // pattern's preference order, not the longest.
  std::expected<std::optional<Match>, RegexError> match_at(std::string_view text,
                                                           size_t pos = 0) const;
  // Whether the whole text is a match (anchored at both ends, so `a|ab` matches "ab").
  std::expected<bool, RegexError> is_full_match(std::string_view text) const;
  // As find_at, or as match_at when `is_anchored`, with the spans of every capture group.
  std::expected<std::optional<Captures>, RegexError> captures_at(std::string_view text,
                                                                 size_t start = 0,
                                                                 bool is_anchored = false) const;

  // Leftmost-first non-overlapping matches, each search resuming at the end of the previous
  // match. An empty match moves the next search one character (not one byte) on, and an empty
  // match right at the end of the previous match is skipped. See MatchCursor.
  MatchCursor find_iter(std::string_view text) const;
  // Calls `on_match(Match)` for each match of find_iter in order; stops at the first error
  // and returns it (the matches before it have been delivered).
  template <typename OnMatch>
  std::expected<void, RegexError> for_each_match(std::string_view text, OnMatch&& on_match) const;

  // Number of capture groups, not counting the whole match.
  size_t capture_count() const;
  // Index of a named group, or nullopt when the pattern has no group of that name.
  std::optional<size_t> group_index(std::string_view name) const;

  std::string_view pattern() const;
  // The PCRE2 pattern that `pattern()` was translated to.
  std::string_view translated_pattern() const;
  bool is_jit() const;

 private:
  explicit Regex(std::shared_ptr<const detail::RegexCode> code) : code_(std::move(code)) {}
  // The loop of for_each_match: the scratch of this thread and the compiled code are looked up
  // once, then each search is one PCRE2 call; `sink(sink_context, match)` gets each match.
  using MatchSink = void (*)(void* sink_context, const Match& match);
  std::expected<void, RegexError> run_find_iter(std::string_view text, void* sink_context,
                                                MatchSink sink) const;
  std::shared_ptr<const detail::RegexCode> code_;
};

// Pull-style iteration over the matches of find_iter. Holds a reference to the Regex and a
// view of the text: both must outlive the cursor. Not itself shared between threads.
class MatchCursor {
 public:
  MatchCursor(const Regex& regex, std::string_view text) : regex_(&regex), text_(text) {}

  // The next match, nullopt when there are no more, or the error that ended the iteration
  // (later calls then return nullopt).
  std::expected<std::optional<Match>, RegexError> next();

 private:
  const Regex* regex_;
  std::string_view text_;
  size_t next_start_ = 0;
  std::optional<size_t> last_match_end_;
  bool is_done_ = false;
};

inline MatchCursor Regex::find_iter(std::string_view text) const { return {*this, text}; }

template <typename OnMatch>
std::expected<void, RegexError> Regex::for_each_match(std::string_view text,
                                                      OnMatch&& on_match) const {
  using Callable = std::remove_reference_t<OnMatch>;
  Callable* callable = std::addressof(on_match);
  return run_find_iter(text, const_cast<void*>(static_cast<const void*>(callable)),
                       [](void* context, const Match& match) {
                         (*static_cast<Callable*>(context))(match);
                       });
}

}  // namespace ossel
