// Narrowing of 64-bit floats to the nearest 32-bit float, as both persisted forms read 32-bit
// float fields.
#pragma once

#include <cmath>
#include <limits>

namespace ossel::serial {

// The nearest 32-bit float: magnitudes from half an ulp above FLT_MAX on become infinity, and
// NaN keeps its sign. (A plain cast of an out-of-range double is undefined behaviour in C++.)
inline float narrow_to_f32(double value) {
  // (2 - 2^-24) * 2^127: the first magnitude that rounds to infinity.
  constexpr double kOverflow = 3.4028235677973366e38;
  if (std::isnan(value)) return std::copysign(std::numeric_limits<float>::quiet_NaN(), value);
  if (std::fabs(value) >= kOverflow) {
    return std::copysign(std::numeric_limits<float>::infinity(), value);
  }
  return static_cast<float>(value);
}

}  // namespace ossel::serial
