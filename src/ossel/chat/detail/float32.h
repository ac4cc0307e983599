// Rounding of 64-bit floats to 32-bit floats with IEEE semantics for every input.
#pragma once

#include <cfloat>
#include <cmath>

namespace ossel::detail {

// `value` rounded to the nearest 32-bit float (ties to even). Unlike a plain cast, magnitudes
// beyond the float range are defined: they round to the largest float or to infinity, as
// IEEE 754 conversion does. NaN stays NaN.
inline float to_f32(double value) {
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and 2^128 (ties go to 2^128: FLT_MAX has an odd significand).
    const double halfway = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    const float magnitude = std::fabs(value) >= halfway ? INFINITY : FLT_MAX;
    return value < 0 ? -magnitude : magnitude;
  }
  return static_cast<float>(value);
}

}  // namespace ossel::detail
