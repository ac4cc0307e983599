// Quoted text form used in the one-line debug texts of values (the Python __repr__ of the data
// classes): the text in double quotes with \0 \t \r \n \\ \" escapes and \u{hex} for characters
// that would not show (controls, format characters, unassigned, separators other than the
// ASCII space) or that would attach to the quote before them (Grapheme_Extend).
#pragma once

#include <string>
#include <string_view>

namespace ossel::debug_text {

// Appends `text` (UTF-8) in double quotes with escapes:
//   U+0000 \0, tab \t, CR \r, LF \n, backslash \\, double quote \";
//   \u{hex} (lowercase, no leading zeros) for a character that is U+0300 or above with the
//   Grapheme_Extend property, or whose general category is Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs
//   other than U+0020 (so U+007F is \u{7f}, U+00A0 is \u{a0});
//   every other character, the single quote included, as itself.
// The text is expected to be valid UTF-8; should an invalid byte occur anyway, each byte of an
// invalid sequence is written as \x{hh} (two lowercase hex digits) instead of failing.
void append_quoted(std::string& out, std::string_view text);
// Call it qualified (debug_text::quoted): unqualified with a std::string argument, argument-
// dependent lookup also finds std::quoted and the call is ambiguous.
std::string quoted(std::string_view text);

}  // namespace ossel::debug_text
