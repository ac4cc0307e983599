// Tests of ossel::Regex: compile errors, dialect translation, find-iteration over the
// tokenizers' split patterns, anchoring, captures, escaping, limits and concurrent use.
#include "ossel/base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ossel {
namespace {

// Split patterns of the vocabularies, as the tokenizers pass them.
constexpr std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+)"
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*)"
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Unlike the o200k pattern, contraction suffixes are alternatives of their own and come first,
// letters of any case form one \p{L}+ run, and digits are taken one at a time.
constexpr std::string_view kQwen3Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N})"
    R"(| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Han runs are the first alternative, and the letter classes use && intersections to leave Han
// out, so this pattern needs the dialect translation before PCRE2 can compile it.
constexpr std::string_view kKimiPattern =
    R"([\p{Han}]+)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*)"
    R"([\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+)"
    R"([\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// The build fails if any of the three concatenated patterns changes length, so an edit to one of
// the raw-string pieces cannot slip through unnoticed.
static_assert(kO200kPattern.size() == 274 && kQwen3Pattern.size() == 110 &&
              kKimiPattern.size() == 332);
// The DeepSeek staged split patterns, decoded from their JSON.
constexpr std::string_view kDeepSeekDigits = R"(\p{N}{1,3})";
// The ranges are spelled with raw UTF-8 characters, so the pattern carries multibyte literals
// inside a class instead of property escapes.
constexpr std::string_view kDeepSeekCjk = "[一-龥぀-ゟ゠-ヿ]+";
// This pattern uses ordinary C++ escapes, not a raw string: each doubled backslash reaches the
// regex as one backslash, while \r and \n are literal control bytes in the pattern.
constexpr std::string_view kDeepSeekGeneral =
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+"
    "|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\r\n]*"
    "|\\s*[\r\n]+|\\s+(?!\\S)|\\s+";

// On a compile failure it records a non-fatal failure and returns "(?!)", an empty negative
// lookahead that never matches, so the test goes on and reports ordinary mismatches.
Regex compiled(std::string_view pattern, const RegexOptions& options = {}) {
  auto regex = Regex::compile(pattern, options);
  if (!regex) ADD_FAILURE() << "compile failed: " << regex.error().message;
  return regex ? *regex : *Regex::compile("(?!)");
}

// The matched texts of find_iter, or "error: <message>" as the last element.
std::vector<std::string> pieces(const Regex& regex, std::string_view text) {
  std::vector<std::string> out;
  auto done = regex.for_each_match(text, [&](Match m) { out.emplace_back(m.in(text)); });
  // The error becomes the last element, so a single EXPECT_EQ checks both the matches delivered
  // before the error and the error's text.
  if (!done) out.push_back("error: " + done.error().message);
  return out;
}

// This is the same iteration as pieces, but it keeps byte spans and treats any error as a test
// failure instead of as data.
std::vector<Match> spans(const Regex& regex, std::string_view text) {
  std::vector<Match> out;
  auto done = regex.for_each_match(text, [&](Match m) { out.push_back(m); });
  EXPECT_TRUE(done.has_value()) << done.error().message;
  return out;
}

using Pieces = std::vector<std::string>;

// It is declared here so the iteration test can use it and defined in the threads section.
std::string mixed_text(size_t repeats);

// ------------------------------------------------------------------ compile errors

TEST(RegexCompile, ErrorsAreValuesWithPatternOffset) {
  struct Case {
    std::string_view pattern;
    size_t offset;
    std::string_view text;
  };
  // The offsets are caller bytes: "x\p{NoSuchProperty}" is 19 bytes and fails at its end; in
  // "[a&&[^b]]\p{Han}(" both the intersection and \p{Han} are rewritten, yet the offset is 17, the
  // length of the pattern as written.
  const Case cases[] = {
      {"(abc", 4, "missing closing parenthesis"},
      {"ab)", 2, "unmatched closing parenthesis"},
      {"a{3,1}", 5, "numbers out of order"},
      {"x\\p{NoSuchProperty}", 19, "unknown property"},
      // Offsets after translated parts still point into the caller's pattern.
      {"\\s\\s\\p{NoSuchProperty}", 22, "unknown property"},
      {"[a&&[^b]]\\p{Han}(", 17, "missing closing parenthesis"},
      {"a\xff", 1, "UTF-8 error"},
      // Class syntax checked by the translation.
      {"ab[cd", 2, "missing terminating ] for character class"},
      {"[a[b]", 0, "missing terminating ] for character class"},
      {"[a&&]", 4, "empty operand in character class"},
      {"[&&a]", 1, "empty operand in character class"},
  };
  for (const Case& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_FALSE(regex.has_value()) << c.pattern;
    const RegexError& error = regex.error();
    EXPECT_EQ(error.kind, RegexErrorKind::kCompile) << c.pattern;
    EXPECT_EQ(error.offset, c.offset) << c.pattern << ": " << error.message;
    // The message must name the reason and also end with "at offset N", so the position can be
    // read from the text alone.
    EXPECT_NE(error.message.find(c.text), std::string::npos) << error.message;
    EXPECT_TRUE(error.message.ends_with("at offset " + std::to_string(c.offset)))
        << error.message;
  }
}

TEST(RegexCompile, DeeplyNestedClassesAreRefused) {
  // A thousand nested brackets must come back as an error value that mentions nesting depth.
  std::string pattern = std::string(1000, '[') + "a" + std::string(1000, ']');
  auto regex = Regex::compile(pattern);
  ASSERT_FALSE(regex.has_value());
  EXPECT_NE(regex.error().message.find("nested too deeply"), std::string::npos);
}

// ------------------------------------------------------------------ dialect

TEST(RegexDialect, IntersectionBecomesGuardedClass) {
  // An intersection [X&&[^Y]] becomes a negative lookahead on Y before the class X, inside a
  // non-capturing group, so a following quantifier still applies to one character; the second case
  // shows * left outside the group and bare \p{Han} rewritten as \p{sc:Han}.
  EXPECT_EQ(compiled("[X&&[^Y]]").translated_pattern(), "(?:(?![Y])[X])");
  EXPECT_EQ(compiled(R"([\p{Lu}\p{M}&&[^\p{Han}]]*)").translated_pattern(),
            R"((?:(?![\p{sc:Han}])[\p{Lu}\p{M}])*)");
  // Patterns without dialect differences reach PCRE2 unchanged.
  EXPECT_EQ(compiled(R"([^\r\n\p{L}]?\p{N}{1,3}|(?i:'s))").translated_pattern(),
            R"([^\r\n\p{L}]?\p{N}{1,3}|(?i:'s))");
}

TEST(RegexDialect, PatternTextMatchesTable) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    Pieces expected;
  };
  // Two cases need care: in "[^a&&[a-c]]" the caret negates only the first operand, so a-c without
  // a leaves b and c; "[a[^b]]" is the union of a and not-b, so in "abcb" only the b's stop the
  // runs.
  const Case cases[] = {
      // Class intersection and union.
      {"[a-z&&[^aeiou]]+", "strength", {"str", "ngth"}},
      {R"([\p{L}&&[^\p{Han}]]+)", "abc中文déf", {"abc", "déf"}},
      {"[a-c&&b-d]+", "abcd", {"bc"}},
      {"[a-z&&[^aeiou]&&[^t]]+", "strength", {"s", "r", "ng", "h"}},
      {"[^a&&[a-c]]", "abc", {"b", "c"}},
      {"[[a-c][x-z]]+", "abxyzdef", {"abxyz"}},
      {"[a[^b]]+", "abcb", {"a", "c"}},
      {"[[:digit:]&&[^5]]+", "12567", {"12", "67"}},
      {R"([\[\]&&[^\]]])", "a[]", {"["}},
      {"[]a]+", "x]a]", {"]a]"}},
      {"[-a]+", "b-a-", {"-a-"}},
      {"[a-]+", "b-a-", {"-a-"}},
      {"[a-[bc]]+", "a-bcd", {"a-bc"}},
      // Escapes and literal text keep their meaning; nothing inside is translated.
      {R"(\Q[a&&b]\s\E)", R"(x[a&&b]\s)", {R"([a&&b]\s)"}},
      {R"((?#[a&&b)x)", "axb", {"x"}},
      {R"(\[a&&b\])", "[a&&b]", {"[a&&b]"}},
      // \s is exactly White_Space: U+180E (a format character) is not a blank.
      {R"(\s+)", " \t\u3000x\u180E\u0085", {" \t\u3000", "\u0085"}},
      {R"(\S+)", "a\u180Eb c", {"a\u180Eb", "c"}},
      {R"([^\s\p{L}]+)", "1\u180E2 3", {"1\u180E2", "3"}},
      // A bare script name is the Script property; CJK punctuation is Common.
      {R"(\p{Han}+)", "你好、世界。", {"你好", "世界"}},
      {R"([\p{Han}]+)", "中々〆", {"中々"}},
      {R"(\p{scx:Han}+)", "你好、世界。", {"你好、世界。"}},
      {R"(\P{Han}+)", "a中b", {"a", "b"}},
      {R"(\p{^Greek}+)", "aαb", {"a", "b"}},
      // $ is the very end; `.` stops at LF only.
      {"a$", "a\n", {}},
      {"(?m)a$", "a\nb", {"a"}},
      {".+", "a\rb\nc", {"a\rb", "c"}},
  };
  for (const Case& c : cases) {
    // On failure the translated pattern is printed next to the original, so a wrong rewrite shows
    // up directly.
    EXPECT_EQ(pieces(compiled(c.pattern), c.text), c.expected)
        << c.pattern << " -> " << compiled(c.pattern).translated_pattern();
  }
}

// ------------------------------------------------------------------ split patterns

TEST(RegexSplit, O200kPieces) {
  const Regex regex = compiled(kO200kPattern);
  struct Case {
    std::string_view text;
    Pieces expected;
  };
  // "12345" splits 3+2 through \p{N}{1,3}; in "a   b" the \s+(?!\S) alternative gives back one
  // space, which " b" then takes, while in "x  " the spaces reach the end and stay whole.
  const Case cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"12345", {"123", "45"}},
      {"I'm here, they'LL go", {"I'm", " here", ",", " they'LL", " go"}},
      {"HTTPServer ok", {"HTTPServer", " ok"}},
      {"hello\n\nworld", {"hello", "\n\n", "world"}},
      {"a   b", {"a", "  ", " b"}},
      {"x  ", {"x", "  "}},
      {"path/to\r\n", {"path", "/to", "\r\n"}},
      {"...//\n", {"...//\n"}},
      {"über Straße", {"über", " Straße"}},
      {"日本語のテキスト", {"日本語のテキスト"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces(regex, c.text), c.expected) << c.text;
}

TEST(RegexSplit, KimiPatternWithIntersectionClasses) {
  const Regex regex = compiled(kKimiPattern);
  struct Case {
    std::string_view text;
    Pieces expected;
  };
  // Kana are letters but not Han, so "ひらがな" and "カナ" are letter pieces and 中 stands alone; in
  // "abcDEF" the lower-then-upper change ends the first piece, and the upper-first alternative
  // takes "DEF".
  const Case cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"中文Hello世界", {"中文", "Hello", "世界"}},
      {"你好、世界。", {"你好", "、", "世界", "。"}},
      {"ひらがな中カナ", {"ひらがな", "中", "カナ"}},
      {"HELLOworld I'm", {"HELLOworld", " I'm"}},
      {"abcDEF", {"abc", "DEF"}},
      {"12345 x", {"123", "45", " x"}},
      {"a中b", {"a", "中", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces(regex, c.text), c.expected) << c.text;
}

TEST(RegexSplit, DeepSeekStagePatterns) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    Pieces expected;
  };
  // In ".NET" the space before the dot blocks the punctuation+letters alternative, so " ." comes
  // from the punctuation alternative and "NET" from the letter one, whereas "\x" at a word start
  // does match punctuation+letters.
  const Case cases[] = {
      {kDeepSeekDigits, "12345a6", {"123", "45", "6"}},
      {kDeepSeekCjk, "abc漢字かなカナdef中", {"漢字かなカナ", "中"}},
      {kDeepSeekGeneral, "Hello, world!", {"Hello", ",", " world", "!"}},
      {kDeepSeekGeneral,
       "use .NET\\x and [y]",
       {"use", " .", "NET", "\\x", " and", " [", "y", "]"}},
      {kDeepSeekGeneral, "a \n\n b", {"a", " \n\n", " b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pieces(compiled(c.pattern), c.text), c.expected) << c.text;
  }
}

// Runs of one character give back one position per byte in some alternatives; a megabyte of
// them must still split, with JIT and with the interpreter.
TEST(RegexSplit, MegabyteRunsOfOneCharacter) {
  // n is 1 MiB, and each pattern has an alternative that covers a whole run of each of the four
  // characters.
  const size_t n = 1 << 20;
  for (bool use_jit : {true, false}) {
    RegexOptions options;
    options.use_jit = use_jit;
    for (std::string_view pattern : {kQwen3Pattern, kKimiPattern, kDeepSeekGeneral}) {
      const Regex regex = compiled(pattern, options);
      for (char c : {' ', 'A', 'a', '\n'}) {
        std::string text(n, c);
        // A single {0, n} match means the run was neither split nor abandoned with an error.
        EXPECT_EQ(spans(regex, text), (std::vector<Match>{{0, n}}))
            << "jit " << use_jit << ", char " << int(c) << ", pattern " << pattern;
      }
    }
  }
}

// ------------------------------------------------------------------ iteration

TEST(RegexIter, EmptyMatchesStepWholeCharacters) {
  // Byte offsets: a(0) é(1..3) 中(3..6) 😀(6..10), end 10.
  const std::string text = "aé中😀";
  // After an empty match the search steps by a whole UTF-8 character (1, 2, 3, then 4 bytes), so
  // the empty matches land only on character boundaries and at the end, 10.
  EXPECT_EQ(spans(compiled(""), text),
            (std::vector<Match>{{0, 0}, {1, 1}, {3, 3}, {6, 6}, {10, 10}}));
  EXPECT_EQ(spans(compiled("x*"), "é"), (std::vector<Match>{{0, 0}, {2, 2}}));
  // An empty match right at the end of the previous match is skipped.
  EXPECT_EQ(spans(compiled("a*"), "baaa"), (std::vector<Match>{{0, 0}, {1, 4}}));
  // For "a*" on "aébaa": "a" is {0,1}; the empty match at 1 touches that end and is skipped; the
  // search steps over é to 3, where "b" gives the empty {3,3}; "aa" is {4,6}, and the empty match
  // at 6 is skipped.
  EXPECT_EQ(spans(compiled("a*"), "aébaa"),
            (std::vector<Match>{{0, 1}, {3, 3}, {4, 6}}));
  // Empty text still yields one empty match at offset 0.
  EXPECT_EQ(spans(compiled("x*"), ""), (std::vector<Match>{{0, 0}}));
}

TEST(RegexIter, CursorReportsEndRepeatedly) {
  const Regex regex = compiled("b");
  MatchCursor cursor = regex.find_iter("abcb");
  EXPECT_EQ(cursor.next().value(), (Match{1, 2}));
  EXPECT_EQ(cursor.next().value(), (Match{3, 4}));
  // next gives an expected holding an optional, and an exhausted cursor keeps answering with an
  // empty optional, not an error.
  EXPECT_EQ(cursor.next().value(), std::nullopt);
  EXPECT_EQ(cursor.next().value(), std::nullopt);
}

// for_each_match runs its own loop; it must give what the cursor gives, matches and errors
// alike, with the JIT and with the interpreter.
TEST(RegexIter, ForEachMatchAgreesWithCursor) {
  struct Case {
    std::string_view pattern;
    std::string text;
  };
  // The lone "(" cases cover an empty match before multibyte text, an empty match stepping through
  // invalid bytes, a match-limit error after one match, and a 100000-space run.
  const Case cases[] = {
      {kQwen3Pattern, mixed_text(20)},
      {kKimiPattern, mixed_text(20)},
      {kDeepSeekGeneral, mixed_text(20)},
      {"", "a\xC3\xA9\xE4\xB8\xAD"},
      {"a*", "aébaa"},
      {"x*", "\xE4\xBDz\xFFy"},  // invalid bytes: the empty-match step lands mid-sequence
      {"x|(a+)+$", "x" + std::string(40, 'a') + "b"},  // match limit after one match
      {R"(\s+(?!\S)|\s+)", std::string(100000, ' ') + "a"},
  };
  for (bool use_jit : {true, false}) {
    RegexOptions options;
    options.use_jit = use_jit;
    for (const Case& c : cases) {
      const Regex regex = compiled(c.pattern, options);
      Pieces by_cursor;
      MatchCursor cursor = regex.find_iter(c.text);
      while (true) {
        auto next = cursor.next();
        // An error ends the loop with the same "error: " element pieces appends, so the two lists
        // compare directly.
        if (!next) {
          by_cursor.push_back("error: " + next.error().message);
          break;
        }
        // An empty optional is the normal end of the matches.
        if (!*next) break;
        by_cursor.emplace_back(next->value().in(c.text));
      }
      EXPECT_EQ(pieces(regex, c.text), by_cursor) << "jit " << use_jit << ", " << c.pattern;
    }
  }
}

// Catastrophic backtracking ends in a value, with the JIT and with the interpreter; the
// matches before it have been delivered.
TEST(RegexIter, MatchLimitIsAnError) {
  // Because the trailing b defeats $, (a+)+ tries very many ways to split the forty a's, which
  // exhausts the match limit.
  const std::string text = "x" + std::string(40, 'a') + "b";
  for (bool use_jit : {true, false}) {
    RegexOptions options;
    options.use_jit = use_jit;
    const Regex regex = compiled("x|(a+)+$", options);
    // The "x" at 0 is delivered before the search from 1 fails.
    EXPECT_EQ(pieces(regex, text), (Pieces{"x", "error: match limit exceeded"})) << use_jit;

    // Starting at 1 skips the x, so the first attempt already fails, with kind kMatch and offset
    // 1, the search start.
    auto found = regex.find_at(text, 1);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind, RegexErrorKind::kMatch);
    EXPECT_EQ(found.error().offset, 1u);

    MatchCursor cursor = regex.find_iter(text);
    EXPECT_TRUE(cursor.next().has_value());
    EXPECT_FALSE(cursor.next().has_value());
    // After the error the cursor counts as ended and answers with an empty optional.
    EXPECT_EQ(cursor.next().value(), std::nullopt);  // ended
  }
  // A smaller budget fails where the default one suffices.
  const std::string twenty = std::string(20, 'a') + "!";
  // Twenty a's then "!" fails under the default limit as a plain no-match, but a limit of 10 turns
  // the same search into an error.
  EXPECT_EQ(compiled("(a|aa)+$").find_at(twenty).value(), std::nullopt);
  RegexOptions small;
  small.match_limit = 10;
  EXPECT_FALSE(compiled("(a|aa)+$", small).find_at(twenty).has_value());
}

// ------------------------------------------------------------------ positions and anchors

TEST(RegexFind, StartPositionKeepsContext) {
  const Regex behind = compiled("(?<=a)b");
  // The search starts at 1, but the lookbehind still sees the a at 0.
  EXPECT_EQ(behind.find_at("abab", 1).value(), (Match{1, 2}));
  EXPECT_EQ(behind.find_at("abab", 2).value(), (Match{3, 4}));
  // From 1 the x follows 'a', so there is no word boundary there; the next candidate is the x at
  // 3.
  EXPECT_EQ(compiled(R"(\bx)").find_at("ax x", 1).value(), (Match{3, 4}));
  // ^ anchors at the start of the text, not at the start position.
  EXPECT_EQ(compiled("^a").find_at("aa", 1).value(), std::nullopt);
  // A start equal to the text length is allowed and yields the empty match at the end.
  EXPECT_EQ(compiled("$").find_at("ab", 2).value(), (Match{2, 2}));
}

TEST(RegexFind, BadStartPositionsAreArgumentErrors) {
  const Regex regex = compiled("a");
  struct Case {
    std::string_view text;
    size_t start;
  };
  // The starts are past the end, past the end of empty text, inside the two-byte é, and inside the
  // three-byte 中.
  const Case cases[] = {{"abc", 4}, {"", 1}, {"é", 1}, {"中a", 2}};
  for (const Case& c : cases) {
    auto found = regex.find_at(c.text, c.start);
    ASSERT_FALSE(found.has_value()) << c.start;
    EXPECT_EQ(found.error().kind, RegexErrorKind::kArgument);
    EXPECT_EQ(found.error().offset, c.start);
    // match_at refuses the same positions.
    EXPECT_FALSE(regex.match_at(c.text, c.start).has_value());
  }
}

TEST(RegexFind, AnchoredAndFullMatch) {
  const Regex b = compiled("b+");
  // match_at must match at the given position, while find_at searches forward from it.
  EXPECT_EQ(b.match_at("abb", 0).value(), std::nullopt);
  EXPECT_EQ(b.match_at("abb", 1).value(), (Match{1, 3}));
  EXPECT_EQ(b.find_at("abb", 0).value(), (Match{1, 3}));

  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool is_full;
  };
  // A full match must cover all of the text, so "a|ab" succeeds on "ab" by moving on to the second
  // alternative.
  const Case cases[] = {
      {"a|ab", "ab", true}, {"a", "ab", false}, {"b", "ab", false},
      {"", "", true},       {"a*", "", true},   {R"(\s+)", " \n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compiled(c.pattern).is_full_match(c.text).value(), c.is_full)
        << c.pattern << " on " << c.text;
  }
  // The anchored search takes the pattern's first choice, not the longest one.
  EXPECT_EQ(compiled("a|ab").match_at("ab").value(), (Match{0, 1}));
}

TEST(RegexFind, InvalidUtf8TextIsSearchedSafely) {
  const std::string text = "\xff\xfe ab\xc3";
  // Invalid bytes neither match \p{L} nor stop the search, and searching can start right after
  // them.
  EXPECT_EQ(pieces(compiled(R"(\p{L}+)"), text), (Pieces{"ab"}));
  EXPECT_EQ(compiled(".").find_at(text, 2).value(), (Match{2, 3}));
}

// ------------------------------------------------------------------ captures

TEST(RegexCaptures, GroupSpansAndNames) {
  const Regex regex = compiled(R"((?<key>\w+)=(\d+)?(?:(;)|(,))?)");
  // Four groups are counted without the whole match, so Captures below has five entries with the
  // whole match at index 0.
  EXPECT_EQ(regex.capture_count(), 4u);
  EXPECT_EQ(regex.group_index("key"), 1u);
  EXPECT_EQ(regex.group_index("missing"), std::nullopt);

  // The unanchored search starts at 2: key is {2,4}, no digits, ';' at {5,6} and no ','; groups
  // that did not take part are nullopt.
  auto got = regex.captures_at("  ab=;x", 0).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Captures{Match{2, 6}, Match{2, 4}, std::nullopt, Match{5, 6}, std::nullopt}));

  got = regex.captures_at("k=12,", 0).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Captures{Match{0, 5}, Match{0, 1}, Match{2, 4}, std::nullopt, Match{4, 5}}));

  // Anchored at 0 fails on the leading spaces, anchored at 2 succeeds, and text with no '=' gives
  // no match rather than an error.
  EXPECT_EQ(regex.captures_at("  ab=", 0, /*is_anchored=*/true).value(), std::nullopt);
  got = regex.captures_at("  ab=", 2, /*is_anchored=*/true).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0], (Match{2, 5}));
  EXPECT_EQ(regex.captures_at("none", 0).value(), std::nullopt);
}

// ------------------------------------------------------------------ escape

TEST(RegexEscape, LiteralsRoundTrip) {
  // Each metacharacter, backslash included, gets a backslash.
  EXPECT_EQ(Regex::escape(R"(a.b*c\d)"), R"(a\.b\*c\\d)");
  // The literals include the dialect's own syntax (&& classes, \Q...\E, \p{...}), multibyte text
  // and an embedded NUL byte, all of which must stay literal after escaping.
  const std::string_view literals[] = {
      R"(\.+*?()|[]{}^$#)",
      "[a&&[^b]]",
      R"(\s\E\Q\p{Han})",
      "<|endoftext|>",
      "<｜begin▁of▁sentence｜>",
      "é中😀 \n\t-~&/",
      std::string_view("nul\0byte", 8),
  };
  for (std::string_view literal : literals) {
    const Regex regex = compiled(Regex::escape(literal));
    EXPECT_TRUE(regex.is_full_match(literal).value()) << literal;
    const std::string haystack = "xx" + std::string(literal) + "yy";
    // Inside "xx...yy" the match must begin at 2 and span exactly the literal's bytes.
    EXPECT_EQ(regex.find_at(haystack).value(), (Match{2, 2 + literal.size()})) << literal;
  }
}

TEST(RegexEscape, AlternationOfSpecialSpellings) {
  std::string pattern;
  for (std::string_view spelling : {"<|im_start|>", "<|im_end|>", "[MASK]", "<think>"}) {
    if (!pattern.empty()) pattern += '|';
    pattern += Regex::escape(spelling);
  }
  // "<|im|>" matches none of the alternatives, so only the three exact spellings come back.
  EXPECT_EQ(pieces(compiled(pattern), "a<|im_start|>b[MASK]<think><|im|>"),
            (Pieces{"<|im_start|>", "[MASK]", "<think>"}));
}

// ------------------------------------------------------------------ options and engine

TEST(RegexOptions, FlagsAndInterpreter) {
  RegexOptions caseless;
  caseless.is_caseless = true;
  // Caseless matching is one character to one character: "STRAẞE" matches through the capital
  // sharp s, but "STRASSE" does not.
  EXPECT_EQ(pieces(compiled("straße", caseless), "STRASSE Straße STRAẞE"),
            (Pieces{"Straße", "STRAẞE"}));
  RegexOptions dot_all;
  dot_all.is_dot_all = true;
  EXPECT_EQ(pieces(compiled(".+", dot_all), "a\nb"), (Pieces{"a\nb"}));
  RegexOptions multiline;
  multiline.is_multiline = true;
  EXPECT_EQ(pieces(compiled("^.", multiline), "ab\ncd"), (Pieces{"a", "c"}));

  RegexOptions interpreter;
  interpreter.use_jit = false;
  EXPECT_FALSE(compiled("a", interpreter).is_jit());
#if defined(__x86_64__) || defined(__aarch64__)
  // On these two architectures the default options compile the Kimi pattern with the JIT.
  EXPECT_TRUE(compiled(kKimiPattern).is_jit());
#endif
  const std::string text = "Hello 世界, I'm 12345 here.\n\n  ok";
  // The interpreter and the JIT must split the same text into the same pieces.
  EXPECT_EQ(pieces(compiled(kKimiPattern, interpreter), text),
            pieces(compiled(kKimiPattern), text));
}

// ------------------------------------------------------------------ threads

std::string mixed_text(size_t repeats) {
  // Each repeat adds ASCII words, a contraction, digits, Han and kana with CJK punctuation,
  // accented letters, blank lines, a changing number and a CRLF.
  std::string text;
  for (size_t i = 0; i < repeats; ++i) {
    text += "The quick brown fox's 12345 jumps; 中文文本、日本語のテキスト。";
    text += "  Ünïcödé\n\n";
    text += std::to_string(i) + " HTTPServer   x\r\n";
  }
  return text;
}

TEST(RegexThreads, ConcurrentIterationGivesIdenticalResults) {
  const Regex split = compiled(kKimiPattern);
  // Many groups: matching with it inside the callback grows the thread's match data while an
  // iteration of `split` is under way.
  const Regex inner =
      compiled(R"((a)?(b)?(c)?(d)?(e)?(f)?(g)?(h)?(i)?(j)?(k)?(l)?(m)?(n)?(o)?(p)?(q)?(r)?)"
               R"((\p{L}))");
  const std::string text = mixed_text(300);
  auto run = [&] {
    std::vector<Match> out;
    size_t inner_hits = 0;
    auto done = split.for_each_match(text, [&](Match m) {
      out.push_back(m);
      auto caps = inner.captures_at(m.in(text), 0);
      // Group 19 is the final (\p{L}) group, so this counts the pieces that contain a letter.
      if (caps && *caps) inner_hits += (**caps)[19].has_value();
    });
    EXPECT_TRUE(done.has_value());
    // The count is appended as a pseudo-match, so one vector comparison covers both the spans and
    // the inner results.
    out.push_back(Match{inner_hits, inner_hits});
    return out;
  };
  const std::vector<Match> expected = run();
  // More than 1000 pieces keeps the comparison from passing trivially.
  ASSERT_GT(expected.size(), 1000u);

  constexpr int kThreads = 8;
  std::vector<std::vector<Match>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Eight threads share the same two Regex objects, and each one runs three rounds; results[t]
    // keeps the last round.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) results[t] = run();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], expected) << "thread " << t;
}

}  // namespace
}  // namespace ossel
