// Text forms of floating-point numbers shared by every writer and debug text of the system.
//
// All forms start from the shortest decimal digits that read back to the same float of the
// given width, then lay them out positionally or with an exponent, each form with its own range
// and exponent sign.
#pragma once

#include <cstdint>
#include <string>

namespace ossel {

// The shortest decimal digits d1..dL of a finite, non-zero float's magnitude, and the position
// E of the decimal point: |x| = 0.d1...dL * 10^E (E counts the digits before the point). Among
// digit strings of the shortest length the one closest to the exact value is chosen, an exact
// tie going to the even last digit. No trailing zeros in digits.
struct ShortestDigits {
  char digits[24];
  int digit_len = 0;
  int point_position = 0;  // E
};
ShortestDigits shortest_digits(double magnitude);  // magnitude finite, > 0
ShortestDigits shortest_digits(float magnitude);   // magnitude finite, > 0

// Float as written by the canonical JSON writer: NaN and infinities as null, zero as 0.0 and
// -0.0, positional for 1e-4 <= |x| < 1e16 with at least one digit after the point (100.0, 0.001,
// 1000000000000000.0), else the exponent form with no '+' (1e16, 1.5e-7, 5e-324).
void append_json_float(std::string& out, double value);
std::string json_float_text(double value);

// Float as written by the library's compact JSON writer and the JSON state: as
// append_json_float, but a positive exponent carries a plus sign (1e+16, 1.5e+17).
void append_json_float_signed_exponent(std::string& out, double value);
std::string json_float_signed_exponent_text(double value);

// A 32-bit float in the JSON state: its own shortest digits, positional for 1e-6 <= |x| < 1e13
// (1000000000000.0, 0.000001), else the exponent form with a signed positive exponent (1e+13,
// 1e-7); NaN and infinities as null.
void append_json_float_signed_exponent(std::string& out, float value);
std::string json_float_signed_exponent_text(float value);

// Debug form (the text shown in value reprs): NaN, inf, -inf; a minus sign for negative values
// including -0.0; positional with at least one digit after the point when the value is zero or
// 1e-4 <= |x| < 1e16 (1.0, 0.0001, 123456.75), else the exponent form with no '+' (1e-7, 1e16,
// 2.5e20). A 32-bit float uses its own shortest digits, so the float nearest 0.1 shows as 0.1.
void append_debug_float(std::string& out, double value);
void append_debug_float(std::string& out, float value);
std::string debug_float_text(double value);
std::string debug_float_text(float value);

// Display form (the text of a float inside messages): NaN, inf, -inf; a minus sign for negative
// values including -0.0; always positional, integral values without a point (2, -0, 0.05,
// 0.0000001, 100000000000000000000). A 32-bit float uses its own shortest digits.
void append_display_float(std::string& out, double value);
void append_display_float(std::string& out, float value);
std::string display_float_text(double value);
std::string display_float_text(float value);

}  // namespace ossel
