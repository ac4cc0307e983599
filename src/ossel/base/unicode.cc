// Unicode properties, NFC and lower-casing through ICU, with ASCII fast paths in front.
//
// ICU's per-character property lookups are trie reads; the NFC normaliser is a process-wide
// singleton that ICU documents as thread-safe, fetched once here. ICU works on UTF-8 directly
// (Normalizer2::normalizeUTF8, CaseMap::utf8ToLower), so no UTF-16 round trip is made.
#include "ossel/base/unicode.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <fmt/format.h>

#include "ossel/base/panic.h"
#include "ossel/base/utf8.h"

namespace ossel::unicode {
namespace {

using GC = GeneralCategory;

// ICU's UCharCategory values (U_UNASSIGNED = 0 ... U_FINAL_PUNCTUATION = 29) to ours.
constexpr std::array<GC, 30> kFromIcuCategory = {
    GC::Cn, GC::Lu, GC::Ll, GC::Lt, GC::Lm, GC::Lo, GC::Mn, GC::Me, GC::Mc, GC::Nd,
    GC::Nl, GC::No, GC::Zs, GC::Zl, GC::Zp, GC::Cc, GC::Cf, GC::Co, GC::Cs, GC::Pd,
    GC::Ps, GC::Pe, GC::Pc, GC::Po, GC::Sm, GC::Sc, GC::Sk, GC::So, GC::Pi, GC::Pf,
};

constexpr std::array<std::string_view, 30> kCategoryNames = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
};

const icu::Normalizer2& nfc_normalizer() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) {
      panic(fmt::format("ICU NFC normalizer unavailable: {}", u_errorName(status)));
    }
    return n;
  }();
  return *instance;
}

inline bool is_ascii_white_space(uint8_t b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Length of the ASCII prefix of `text`, 8 bytes at a time.
size_t ascii_prefix_len(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
  }
  while (i < n && static_cast<uint8_t>(p[i]) < 0x80) ++i;
  return i;
}

// Below U+0300 every character is an NFC starter with quick-check Yes.
constexpr char32_t kFirstNfcCandidate = 0x300;

}  // namespace

GeneralCategory general_category(char32_t code_point) noexcept {
  if (code_point > utf8::kMaxCodePoint) return GC::Cn;
  const int8_t icu = u_charType(static_cast<UChar32>(code_point));
  if (icu < 0 || static_cast<size_t>(icu) >= kFromIcuCategory.size()) return GC::Cn;
  return kFromIcuCategory[static_cast<size_t>(icu)];
}

std::string_view category_name(GeneralCategory category) noexcept {
  const auto index = static_cast<size_t>(category);
  return index < kCategoryNames.size() ? kCategoryNames[index] : std::string_view("Cn");
}

bool is_white_space(char32_t code_point) noexcept {
  if (code_point < 0x80) return is_ascii_white_space(static_cast<uint8_t>(code_point));
  if (code_point > utf8::kMaxCodePoint) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

bool is_grapheme_extend(char32_t code_point) noexcept {
  if (code_point < kFirstNfcCandidate || code_point > utf8::kMaxCodePoint) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_GRAPHEME_EXTEND);
}

std::string_view trim_start_white_space(std::string_view text) noexcept {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode_at(text, i);
    // An invalid sequence decodes to U+FFFD, which is not white space.
    if (!is_white_space(d.code_point)) break;
    i += d.byte_len;
  }
  return text.substr(i);
}

std::string_view trim_end_white_space(std::string_view text) noexcept {
  size_t end = text.size();
  while (end > 0) {
    const auto b = static_cast<uint8_t>(text[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      --end;
      continue;
    }
    const utf8::Decoded d = utf8::decode_before(text, end);
    if (!is_white_space(d.code_point)) break;
    end -= d.byte_len;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_end_white_space(trim_start_white_space(text));
}

IsNormalized is_nfc_quick(std::string_view text) {
  const icu::Normalizer2& nfc = nfc_normalizer();
  IsNormalized result = IsNormalized::Yes;
  uint8_t last_ccc = 0;
  size_t i = 0;
  while (true) {
    const size_t ascii = ascii_prefix_len(text.substr(i));
    if (ascii > 0) {
      last_ccc = 0;
      i += ascii;
    }
    if (i >= text.size()) return result;
    const utf8::Decoded d = utf8::decode_at(text, i);
    i += d.byte_len;
    const auto cp = static_cast<UChar32>(d.code_point);
    // Inert characters (most letters and ideographs) are starters with quick check Yes; the
    // test is a trie read, several times cheaper than the quick-check property lookup.
    if (d.code_point < kFirstNfcCandidate || nfc.isInert(cp)) {
      last_ccc = 0;
      continue;
    }
    const uint8_t ccc = nfc.getCombiningClass(cp);
    if (ccc != 0 && last_ccc > ccc) return IsNormalized::No;
    switch (u_getIntPropertyValue(cp, UCHAR_NFC_QUICK_CHECK)) {
      case UNORM_NO:
        return IsNormalized::No;
      case UNORM_MAYBE:
        result = IsNormalized::Maybe;
        break;
      default:
        break;
    }
    last_ccc = ccc;
  }
}

namespace detail {
namespace {

// End of the piece that starts at `start`: text.size() when the rest fits in `max_piece` bytes,
// else the last offset j in (start, start + max_piece] that is a char boundary with
// is_cut(text, j), or failing that the last char boundary in that range.
template <class IsCut>
size_t piece_end(std::string_view text, size_t start, size_t max_piece, IsCut is_cut) {
  if (text.size() - start <= max_piece) return text.size();
  const size_t limit = start + max_piece;
  for (size_t j = limit; j > start; --j) {
    if (utf8::is_char_boundary(text, j) && is_cut(text, j)) return j;
  }
  const size_t j = utf8::prev_char_boundary(text, limit);
  return j > start ? j : limit;
}

// NFC has no context across a point before a character with a normalisation boundary.
bool is_nfc_cut(std::string_view text, size_t j) {
  const char32_t cp = utf8::decode_at(text, j).code_point;
  return nfc_normalizer().hasBoundaryBefore(static_cast<UChar32>(cp));
}

// Lower-casing carries context only for the final sigma, which looks across cased letters and
// case-ignorable characters; an ASCII space, control or digit is neither.
bool is_lowercase_cut(std::string_view text, size_t j) {
  const auto b = static_cast<uint8_t>(text[j]);
  return b <= 0x20 || (b >= '0' && b <= '9');
}

icu::StringPiece icu_piece(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

bool is_nfc_in_pieces(std::string_view text, size_t max_piece) {
  for (size_t start = 0; start < text.size();) {
    const size_t end = piece_end(text, start, max_piece, is_nfc_cut);
    UErrorCode status = U_ZERO_ERROR;
    const UBool normalized =
        nfc_normalizer().isNormalizedUTF8(icu_piece(text.substr(start, end - start)), status);
    if (U_FAILURE(status) || !normalized) return false;
    start = end;
  }
  return true;
}

std::string to_nfc_in_pieces(std::string_view text, size_t max_piece) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  for (size_t start = 0; start < text.size();) {
    const size_t end = piece_end(text, start, max_piece, is_nfc_cut);
    UErrorCode status = U_ZERO_ERROR;
    nfc_normalizer().normalizeUTF8(0, icu_piece(text.substr(start, end - start)), sink, nullptr,
                                   status);
    if (U_FAILURE(status)) {
      panic(fmt::format("ICU NFC normalisation failed: {}", u_errorName(status)));
    }
    start = end;
  }
  return out;
}

void append_lowercase_in_pieces(std::string& out, std::string_view text, size_t max_piece) {
  const auto initial_capacity = static_cast<int32_t>(std::min(text.size(), max_piece));
  icu::StringByteSink<std::string> sink(&out, initial_capacity);
  for (size_t start = 0; start < text.size();) {
    const size_t end = piece_end(text, start, max_piece, is_lowercase_cut);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu_piece(text.substr(start, end - start)), sink, nullptr,
                              status);
    if (U_FAILURE(status)) panic(fmt::format("ICU lower-casing failed: {}", u_errorName(status)));
    start = end;
  }
}

}  // namespace detail

bool is_nfc(std::string_view text) {
  // ASCII is in NFC and every ASCII character starts a new composition, so the check can start
  // at the last ASCII character before the first non-ASCII one. The rest goes to ICU's UTF-8
  // check, which does the quick check and falls back to normalising only the spans where it
  // answers Maybe, without building the NFC text. Measured on 4 MB of CJK text it runs about
  // eight times faster than is_nfc_quick's per-character property lookups.
  const size_t ascii = ascii_prefix_len(text);
  if (ascii == text.size()) return true;
  return detail::is_nfc_in_pieces(text.substr(ascii > 0 ? ascii - 1 : 0), detail::kMaxIcuPiece);
}

std::optional<std::string> nfc_if_changed(std::string_view text) {
  if (is_nfc(text)) return std::nullopt;
  return to_nfc(text);
}

std::string to_nfc(std::string_view text) {
  return detail::to_nfc_in_pieces(text, detail::kMaxIcuPiece);
}

void append_lowercase(std::string& out, std::string_view text) {
  const size_t ascii = ascii_prefix_len(text);
  if (ascii == text.size()) {
    // ASCII has no context-dependent or multi-character lower-casing in the root locale.
    const size_t old_len = out.size();
    // The size is returned from here: GCC 12 passes the grown capacity as the second argument.
    out.resize_and_overwrite(old_len + text.size(), [&](char* buf, size_t) {
      for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        buf[old_len + k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      return old_len + text.size();
    });
    return;
  }
  // The whole text goes to ICU (not only the non-ASCII tail): final sigma looks at the letters
  // before it.
  detail::append_lowercase_in_pieces(out, text, detail::kMaxIcuPiece);
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lowercase(out, text);
  return out;
}

}  // namespace ossel::unicode
