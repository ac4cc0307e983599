// Unicode character properties, NFC normalisation, White_Space trimming and lower-casing.
//
// Backed by ICU (ICU 72, Unicode 15.0). Texts are UTF-8. Every function is thread-safe: the ICU
// objects used are created once per process and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ossel::unicode {

// The 30 general categories, two-letter names. Cn covers unassigned code points and values
// above U+10FFFF.
enum class GeneralCategory : uint8_t {
  Lu, Ll, Lt, Lm, Lo,          // letters
  Mn, Mc, Me,                  // marks
  Nd, Nl, No,                  // numbers
  Pc, Pd, Ps, Pe, Pi, Pf, Po,  // punctuation
  Sm, Sc, Sk, So,              // symbols
  Zs, Zl, Zp,                  // separators
  Cc, Cf, Cs, Co, Cn,          // other
};

GeneralCategory general_category(char32_t code_point) noexcept;
// "Lu", "Ll", ... "Cn".
std::string_view category_name(GeneralCategory category) noexcept;

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t code_point) noexcept;
// The Grapheme_Extend property (combining marks, ZWNJ, variation selectors, ...).
bool is_grapheme_extend(char32_t code_point) noexcept;

// Sub-views of `text` without leading and/or trailing White_Space characters. The result views
// `text`. Invalid UTF-8 is never trimmed (an invalid byte is not white space).
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_start_white_space(std::string_view text) noexcept;
std::string_view trim_end_white_space(std::string_view text) noexcept;

// Result of the NFC quick check.
enum class IsNormalized : uint8_t { Yes, No, Maybe };

// The standard NFC quick check over `text` (valid UTF-8): No when a character has NFC_QC=No or
// canonical combining classes decrease; Maybe when a character has NFC_QC=Maybe; else Yes.
// One pass, no allocation.
IsNormalized is_nfc_quick(std::string_view text);

// True when `text` (valid UTF-8) equals its NFC form, without building the NFC form.
bool is_nfc(std::string_view text);

// The NFC form of `text` (valid UTF-8) when it differs from `text`; std::nullopt when `text` is
// already in NFC, so the caller keeps using its input without a copy. The check costs one pass
// (the quick check, with the full check only where it answers Maybe).
// Ill-formed UTF-8 never crashes: such bytes are kept as they are.
std::optional<std::string> nfc_if_changed(std::string_view text);

// The NFC form of `text`, always as a new string.
std::string to_nfc(std::string_view text);

// Full Unicode lower-casing (SpecialCasing included, root locale): "İ" -> "i̇", "ẞ" -> "ß",
// and a capital sigma at the end of a word becomes final sigma "ς". ASCII text takes a fast
// path. Ill-formed UTF-8 bytes are kept as they are.
std::string to_lowercase(std::string_view text);
void append_lowercase(std::string& out, std::string_view text);

namespace detail {
// ICU takes int32_t lengths, so longer texts go through in pieces of at most `max_piece` bytes
// (>= 4), cut where the operation carries no context across the cut. The public functions use
// kMaxIcuPiece; tests use small pieces to check that cutting changes nothing.
inline constexpr size_t kMaxIcuPiece = 0x7FFFFFFF;
bool is_nfc_in_pieces(std::string_view text, size_t max_piece);
std::string to_nfc_in_pieces(std::string_view text, size_t max_piece);
void append_lowercase_in_pieces(std::string& out, std::string_view text, size_t max_piece);
}  // namespace detail

}  // namespace ossel::unicode
