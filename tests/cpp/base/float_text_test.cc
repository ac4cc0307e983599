// Tests of the float text forms: shortest digits and the canonical, signed-exponent and debug
// layouts for 64-bit and 32-bit floats.
#include "ossel/base/float_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace ossel {
namespace {

// The JSON forms write NaN and both infinities as null, while the debug and display forms write
// NaN, inf or -inf, as the cases below check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// The value equals 0.d1d2... times 10 to point_position: 123.456 gives digits 123456 with point 3,
// that is 0.123456e3, and 0.001 gives digits 1 with point -2, that is 0.1e-2.
TEST(ShortestDigits, DigitsAndPointPosition) {
  struct Case {
    double value;
    std::string_view digits;
    int point_position;
  };
  // The literal 9007199254740993 has no exact double and becomes 2^53, so its digits are those of
  // 9007199254740992; 5e-324 is the smallest subnormal and 1.7976931348623157e308 the largest
  // finite double.
  const Case cases[] = {
      {1.0, "1", 1},
      {100.0, "1", 3},
      {123.456, "123456", 3},
      {0.001, "1", -2},
      {0.1, "1", 0},
      {5e-324, "5", -323},
      {1.7976931348623157e308, "17976931348623157", 309},
      {9007199254740993.0, "9007199254740992", 16},  // rounds to 2^53 when read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ShortestDigits d = shortest_digits(c.value);
    // The view is bounded by digit_len rather than by any terminator in digits.
    EXPECT_EQ(std::string_view(d.digits, d.digit_len), c.digits);
    EXPECT_EQ(d.point_position, c.point_position);
  }
  // The 32-bit float nearest 0.1 has its own shortest digits.
  const ShortestDigits f = shortest_digits(0.1f);
  // The float overload must be chosen here: 0.1f widened to a double would need far more than one
  // digit to read back.
  EXPECT_EQ(std::string_view(f.digits, f.digit_len), "1");
  EXPECT_EQ(f.point_position, 0);
}

// Both forms keep a trailing .0 on integral values and differ only in the + written on positive
// exponents; negative exponents read the same in both.
TEST(JsonFloatText, CanonicalAndSignedExponentForms) {
  struct Case {
    double value;
    std::string_view canonical;
    std::string_view signed_exponent;
  };
  // Cut-offs: 9007199254740992.0, sixteen digits, stays plain while 1e16 takes an exponent, and
  // 0.00001 stays plain while 0.000001 becomes 1e-6.
  const Case cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1.0, "1.0", "1.0"},
      {100.0, "100.0", "100.0"},
      {0.5, "0.5", "0.5"},
      {-2.5, "-2.5", "-2.5"},
      {123.456, "123.456", "123.456"},
      {0.1, "0.1", "0.1"},
      {0.001, "0.001", "0.001"},
      {0.00001, "0.00001", "0.00001"},
      {0.000001, "1e-6", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {5e-324, "5e-324", "5e-324"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0", "9007199254740992.0"},
      {1e16, "1e16", "1e+16"},
      {1.5e16, "1.5e16", "1.5e+16"},
      {1.5e17, "1.5e17", "1.5e+17"},
      {-1.5e17, "-1.5e17", "-1.5e+17"},
      {1.2345678901234568e17, "1.2345678901234568e17", "1.2345678901234568e+17"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e+308"},
      {kNaN, "null", "null"},
      {kInf, "null", "null"},
      {-kInf, "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.canonical);
    EXPECT_EQ(json_float_text(c.value), c.canonical);
    EXPECT_EQ(json_float_signed_exponent_text(c.value), c.signed_exponent);
  }
}

// The plain range is narrower for float32: 1e12f stays plain but 1e13f takes an exponent, and
// 0.000001f stays plain while 0.0000001f does not. 3.4028235e38f is the largest finite float.
TEST(JsonFloatText, Float32UsesItsOwnDigitsAndRange) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.5f, "0.5"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {-0.0f, "-0.0"},
      {3.4028235e38f, "3.4028235e+38"},
      {kNaNf, "null"},
      {kInff, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_float_signed_exponent_text(c.value), c.text);
  }
}

// Small values take an exponent earlier than in the JSON forms: 0.00011 stays plain, 1e-5 does
// not. Large values stay plain up to 9999999999999998.0. NaN loses its sign, infinities keep
// theirs, and no + appears.
TEST(DebugFloatText, Float64) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {0.00011, "0.00011"},
      {1e-5, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {1e-7, "1e-7"},
      {123456.75, "123456.75"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {2.5e20, "2.5e20"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {-1e-7, "-1e-7"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(debug_float_text(c.value), c.text);
  }
}

// 1.0f / 3.0f shows the float's own shortest digits, 0.33333334, which read back as that float but
// not as the double third.
TEST(DebugFloatText, Float32) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {0.0001f, "0.0001"},
      {1e-5f, "1e-5"},
      {123456.75f, "123456.75"},
      {1.0f / 3.0f, "0.33333334"},
      {1e16f, "1e16"},
      {1e15f, "1000000000000000.0"},
      {3.4028235e38f, "3.4028235e38"},
      {-0.0f, "-0.0"},
      {kNaNf, "NaN"},
      {-kInff, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(debug_float_text(c.value), c.text);
  }
}

// The message form never uses an exponent and writes integral values bare.
TEST(DisplayFloatText, Float64AndFloat32) {
  // Negative zero keeps its minus sign, and 1e-7 and 1e20 expand to every digit, 9 and 21
  // characters long.
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {2.0, "2"},
      {0.05, "0.05"},
      {0.0333, "0.0333"},
      {-1.0, "-1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {1e20, "100000000000000000000"},
      {123.5, "123.5"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_float_text(c.value), c.text);
  }
  // The float overloads: 8000.0f prints bare and 0.1f prints the float's shortest digits, not
  // those of its widened double.
  EXPECT_EQ(display_float_text(8000.0f), "8000");
  EXPECT_EQ(display_float_text(0.1f), "0.1");
  EXPECT_EQ(display_float_text(-0.0f), "-0");
}

// Every form must read back to the same float: random bit patterns cover subnormals, both
// layouts and the boundaries between them.
TEST(FloatText, RandomFloatsReadBackExactly) {
  // A fixed seed makes any failing bit pattern recur on every run.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 200000; ++i) {
    // Every 64-bit pattern is a double, so raw bits reach every exponent, subnormals and both
    // zeros without special cases.
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinities are skipped: the JSON forms write them as null, which from_chars cannot
    // read back as a number.
    if (!std::isfinite(d)) continue;
    for (const std::string& text :
         {json_float_text(d), json_float_signed_exponent_text(d), debug_float_text(d)}) {
      double back = 0;
      // from_chars in its default general format reads both plain and exponent layouts, including
      // a + after the e, and must consume every byte of the text.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
      // Comparing bytes rather than with == tells -0.0 apart from 0.0.
      ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    }
    float f;
    // The low 32 bits of the same draw give the float, so each iteration whose double was finite
    // also tests one float.
    const auto bits32 = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &bits32, sizeof f);
    if (!std::isfinite(f)) continue;
    // Only the signed-exponent and debug forms are checked for floats, and they are read back
    // through the float overload of from_chars.
    for (const std::string& text : {json_float_signed_exponent_text(f), debug_float_text(f)}) {
      float back = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
      ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << text;
    }
  }
}

}  // namespace
}  // namespace ossel
