/*
 * Pins the exact text of doubles and floats from three routines. shortest_text and
 * append_shortest_positional write finite values without an exponent, while
 * append_shortest_exponent_layout switches to one for very small and very large floats. The append
 * functions add to a string the caller owns, so results can be chained.
 */
#include "common/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvanta {
namespace {

TEST(FloatText, ShortestPositionalWithoutExponentOrForcedPoint) {
  struct Case {
    double x;
    const char* text;
  };
  // The first row has 17 significant digits, 46116858809884324, and zeros fill the two places left
  // before the point.
  const Case cases[] = {
      {std::sqrt(3.4028234663852886e38 / 16.0), "4611685880988432400"},
      {0.3125, "0.3125"},
      {1.0, "1"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {1e20, "100000000000000000000"},
      {-2.5e-3, "-0.0025"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_text(c.x), c.text) << c.text;
}

TEST(FloatText, SinglePrecisionUsesItsOwnShortestDigits) {
  EXPECT_EQ(shortest_text(0.1f), "0.1");  // not 0.10000000149011612
  EXPECT_EQ(shortest_text(3.4028235e38f), "340282350000000000000000000000000000000");
  EXPECT_EQ(shortest_text(std::numeric_limits<float>::infinity()), "inf");
}

TEST(FloatText, ForcedPointOnlyForIntegralValues) {
  std::string out;
  append_shortest_positional(out, 3.0, true);
  out += ' ';
  append_shortest_positional(out, -0.0, true);
  out += ' ';
  append_shortest_positional(out, 0.5, true);
  out += ' ';
  append_shortest_positional(out, 2.0f, false);
  EXPECT_EQ(out, "3.0 -0.0 0.5 2");
}

TEST(FloatText, ExponentLayoutOfSinglePrecisionJsonNumbers) {
  struct Case {
    float x;
    const char* text;
  };
  // Plain digits serve from 1e-6 up to just below 1e13: 9.99e-7f and 1e13f already take an
  // exponent. 1.4e-45f is the smallest positive float, so the single digit of 1e-45 is enough to
  // identify it.
  const Case cases[] = {
      {0.7f, "0.7"},          {1.0f, "1.0"},           {-0.0f, "-0.0"},        {120.0f, "120.0"},
      {1e-6f, "0.000001"},    {9.99e-7f, "9.99e-7"},   {1e-7f, "1e-7"},        {-2.5e-8f, "-2.5e-8"},
      {1e12f, "1000000000000.0"}, {9.999999e12f, "9999999000000.0"}, {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},   {3.4028235e38f, "3.4028235e+38"}, {1.4e-45f, "1e-45"},
      {123456.79f, "123456.79"}, {0.1f, "0.1"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_shortest_exponent_layout(out, c.x);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace orvanta
