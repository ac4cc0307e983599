// Fuzz target: the split scanner on arbitrary bytes, for each pattern it serves.
//
// The first input byte picks the pattern; the rest is the text. On any bytes the pieces must be
// non-empty, contiguous and cover the text. On valid UTF-8 they must equal the matches of the
// same pattern run by PCRE2, unless the text holds a character that PCRE2's older Unicode data
// classifies otherwise than the scanner's table (then the difference is expected).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "ossel/base/regex.h"
#include "ossel/base/utf8.h"
#include "ossel/bpe/o200k_scanner.h"

namespace {

using ossel::bpe::Piece;
using ossel::bpe::SplitRules;
namespace detail = ossel::bpe::detail;

struct Served {
  std::string_view pattern;
  const SplitRules* rules;
  ossel::Regex regex;
};

std::vector<Served> build_served() {
  std::vector<Served> served;
  for (std::string_view pattern :
       {ossel::bpe::kO200kSplitPattern, ossel::bpe::kQwen3SplitPattern,
        ossel::bpe::kQwen35SplitPattern, ossel::bpe::kGlmSplitPattern,
        ossel::bpe::kNemotron3SplitPattern}) {
    auto regex = ossel::Regex::compile(pattern);
    const SplitRules* rules = ossel::bpe::split_rules_for(pattern);
    if (!regex || rules == nullptr) std::abort();
    served.push_back({pattern, rules, std::move(*regex)});
  }
  return served;
}

// The class PCRE2 gives one character, in the scanner's numbering.
int pcre2_class(const ossel::Regex& probe, std::string_view ch) {
  int found = 0;
  auto done = probe.for_each_match(ch, [&](const ossel::Match& m) {
    if (found == 0 && m.begin == 0 && m.end == ch.size()) found = 1;
  });
  (void)done;
  return found;
}

// True when some character of `text` is classified differently by PCRE2 and by the table.
bool has_disputed_character(std::string_view text) {
  static const auto probes = [] {
    std::vector<ossel::Regex> list;
    // In the order of detail::O200kClass, other first (nothing matches).
    for (std::string_view p : {R"(\A[^\s\p{L}\p{N}\p{M}]\z)", R"(\A[\p{Lu}\p{Lt}]\z)",
                               R"(\A\p{Ll}\z)", R"(\A[\p{Lm}\p{Lo}]\z)", R"(\A\p{M}\z)",
                               R"(\A\p{N}\z)", R"(\A[^\S\r\n]\z)", R"(\A[\r\n]\z)"}) {
      list.push_back(*ossel::Regex::compile(p));
    }
    return list;
  }();
  // `text` is valid UTF-8 here.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    const int table = static_cast<int>(detail::o200k_class(cp));
    if (pcre2_class(probes[table], text.substr(i, len)) == 0) return true;
    i += len;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<Served> served = build_served();
  if (size == 0) return 0;
  const Served& s = served[data[0] % served.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<Piece> pieces;
  std::size_t covered = 0;
  ossel::bpe::for_each_split_piece(text, *s.rules, [&](Piece p) {
    if (p.begin != covered || p.end <= p.begin || p.end > text.size()) std::abort();
    covered = p.end;
    pieces.push_back(p);
  });
  if (covered != text.size()) std::abort();

  if (!ossel::utf8::is_valid(text)) return 0;
  std::vector<Piece> expected;
  auto done = s.regex.for_each_match(
      text, [&](const ossel::Match& m) { expected.push_back(Piece{m.begin, m.end}); });
  if (!done) return 0;  // PCRE2's match limit: nothing to compare with
  if (pieces != expected && !has_disputed_character(text)) std::abort();
  return 0;
}
