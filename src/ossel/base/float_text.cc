// Float text forms: shortest digits from std::to_chars, then one layout routine parameterised by
// the range of decimal-point positions written positionally and by the exponent's sign style.
#include "ossel/base/float_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "ossel/base/panic.h"

namespace ossel {
namespace {

// Decimal-point positions E (|x| = 0.d1...dL * 10^E) written without an exponent.
struct Layout {
  int min_positional_point;
  int max_positional_point;
  bool is_positive_exponent_signed;
  // Whether an integral value keeps a ".0" (1.0, 0.0) or is written bare (1, 0).
  bool has_integral_point = true;
};

// 1e-4 <= |x| < 1e16 (doubles): 0.0001 has E = -3, so E from -3 to 16.
constexpr Layout kDebugLayout{-3, 16, false};
// 1e-5 <= |x| < 1e16, the canonical and compact JSON forms.
constexpr Layout kJsonLayout{-4, 16, false};
constexpr Layout kJsonSignedExponentLayout{-4, 16, true};
// 1e-6 <= |x| < 1e13 for 32-bit floats in the JSON state.
constexpr Layout kJsonF32Layout{-5, 13, true};
// Always positional, integral values bare: 2, 0.05, 0.0000001, 100000000000000000000.
constexpr Layout kDisplayLayout{std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                false, false};

template <typename Float>
ShortestDigits shortest_digits_of(Float magnitude) {
  if (!(magnitude > 0) || !std::isfinite(magnitude)) {
    panic("shortest_digits needs a finite positive float");
  }
  // Scientific form of the shortest round-trip representation: "d[.ddd]e[+-]XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  if (ec != std::errc()) panic("std::to_chars failed on a finite float");
  ShortestDigits out;
  const char* p = buf;
  int len = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') out.digits[len++] = *p;
  }
  // to_chars never writes trailing zeros in the shortest form except for a lone "0", which a
  // positive magnitude cannot produce; strip defensively all the same.
  while (len > 1 && out.digits[len - 1] == '0') --len;
  out.digit_len = len;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  out.point_position = exponent + 1;
  return out;
}

void append_zeros(std::string& out, int count) {
  if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

// Appends the layout of a finite float; sign and zero are handled here, NaN and infinities by
// the callers.
template <typename Float>
void append_finite(std::string& out, Float value, const Layout& layout) {
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.append(layout.has_integral_point ? "0.0" : "0");
    return;
  }
  const ShortestDigits d = shortest_digits_of(std::fabs(value));
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.digit_len));
  const int len = d.digit_len;
  const int point = d.point_position;
  if (point >= layout.min_positional_point && point <= layout.max_positional_point) {
    if (point <= 0) {  // 0.000ddd
      out.append("0.");
      append_zeros(out, -point);
      out.append(digits);
    } else if (point >= len) {  // ddd000.0
      out.append(digits);
      append_zeros(out, point - len);
      if (layout.has_integral_point) out.append(".0");
    } else {  // dd.ddd
      out.append(digits.substr(0, static_cast<std::size_t>(point)));
      out.push_back('.');
      out.append(digits.substr(static_cast<std::size_t>(point)));
    }
    return;
  }
  out.push_back(digits[0]);
  if (len > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  const int exponent = point - 1;
  if (exponent < 0) {
    out.push_back('-');
  } else if (layout.is_positive_exponent_signed) {
    out.push_back('+');
  }
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, exponent < 0 ? -exponent : exponent);
  out.append(buf, end);
}

template <typename Float>
void append_json_form(std::string& out, Float value, const Layout& layout) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  append_finite(out, value, layout);
}

template <typename Float>
void append_named_or_finite(std::string& out, Float value, const Layout& layout) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
  } else {
    append_finite(out, value, layout);
  }
}

}  // namespace

ShortestDigits shortest_digits(double magnitude) { return shortest_digits_of(magnitude); }
ShortestDigits shortest_digits(float magnitude) { return shortest_digits_of(magnitude); }

void append_json_float(std::string& out, double value) {
  append_json_form(out, value, kJsonLayout);
}

std::string json_float_text(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

void append_json_float_signed_exponent(std::string& out, double value) {
  append_json_form(out, value, kJsonSignedExponentLayout);
}

std::string json_float_signed_exponent_text(double value) {
  std::string out;
  append_json_float_signed_exponent(out, value);
  return out;
}

void append_json_float_signed_exponent(std::string& out, float value) {
  append_json_form(out, value, kJsonF32Layout);
}

std::string json_float_signed_exponent_text(float value) {
  std::string out;
  append_json_float_signed_exponent(out, value);
  return out;
}

void append_debug_float(std::string& out, double value) {
  append_named_or_finite(out, value, kDebugLayout);
}
void append_debug_float(std::string& out, float value) {
  append_named_or_finite(out, value, kDebugLayout);
}

std::string debug_float_text(double value) {
  std::string out;
  append_debug_float(out, value);
  return out;
}

std::string debug_float_text(float value) {
  std::string out;
  append_debug_float(out, value);
  return out;
}

}  // namespace ossel

namespace ossel {

void append_display_float(std::string& out, double value) {
  append_named_or_finite(out, value, kDisplayLayout);
}
void append_display_float(std::string& out, float value) {
  append_named_or_finite(out, value, kDisplayLayout);
}

std::string display_float_text(double value) {
  std::string out;
  append_display_float(out, value);
  return out;
}

std::string display_float_text(float value) {
  std::string out;
  append_display_float(out, value);
  return out;
}

}  // namespace ossel
