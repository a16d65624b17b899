/*
 * Checks the rounding of single values at a chosen digit and the outward rounding of ranges, each
 * from a table of inputs and expected results.
 */
#include "client/plotwick/nicenum.h"

#include <gtest/gtest.h>

namespace {

// The negative cases pin the direction: floor moves -1234 away from zero to -2000 and ceil moves
// it towards zero to -1000. An exact 1 must stay 1 under ceil.
TEST(NicenumTest, RoundsAtTheRequestedDigit) {
  struct Case {
    double x;
    int nrange;
    PlotwickRoundType mode;
    double expected;
  } cases[] = {
      {0.37, 0, PLOTWICK_ROUND_TYPE_ROUND, 0.5},
      {3, 0, PLOTWICK_ROUND_TYPE_ROUND, 5},  // exactly on a threshold: the larger step
      {7, 0, PLOTWICK_ROUND_TYPE_ROUND, 10},
      {1.4, 0, PLOTWICK_ROUND_TYPE_ROUND, 1},
      {1.5, 0, PLOTWICK_ROUND_TYPE_ROUND, 2},
      {10.0 / 6, 0, PLOTWICK_ROUND_TYPE_ROUND, 2},
      {-0.37, 0, PLOTWICK_ROUND_TYPE_ROUND, -0.5},
      {1234, 0, PLOTWICK_ROUND_TYPE_FLOOR, 1000},
      {1234, 0, PLOTWICK_ROUND_TYPE_CEIL, 2000},
      {1234, 1, PLOTWICK_ROUND_TYPE_CEIL, 1300},
      {1234, 1, PLOTWICK_ROUND_TYPE_FLOOR, 1200},
      {-1234, 0, PLOTWICK_ROUND_TYPE_FLOOR, -2000},
      {-1234, 0, PLOTWICK_ROUND_TYPE_CEIL, -1000},
      {1, 0, PLOTWICK_ROUND_TYPE_CEIL, 1},
      {0, 3, PLOTWICK_ROUND_TYPE_CEIL, 0},
      {0.00123, 0, PLOTWICK_ROUND_TYPE_CEIL, 0.002},
  };
  for (const auto& c : cases) {
    // The tolerance scales with the expected value, so for an expected 0 it is 0 and the result
    // must be exact.
    EXPECT_NEAR(plotwick_nicenum(c.x, c.nrange, c.mode), c.expected, 1e-12 * std::abs(c.expected))
        << "x=" << c.x << " nrange=" << c.nrange << " mode=" << c.mode;
  }
}

// The range 5..5 is first widened to 2.5..10 and then rounded to 2..10. The ratio of those limits
// is exactly 5, which is not enough to pull the lower one to 0. For 1013.2 and 1013.9 the limits
// are so close that three further digits are kept.
TEST(RoundAxisLimitsTest, RoundsOutwardAndWidensEmptyRanges) {
  struct Case {
    double a, b, lo, hi;
  } cases[] = {
      {0, 0, -1, 1},
      {5, 5, 2, 10},
      {-5, -5, -10, -2},
      {12.3, 27.9, 10, 30},
      {20.1, 23.4, 20, 24},  // close limits round at the next digit
      {1, 100, 0, 100},      // 100 / 1 > 5: the low limit drops to 0
      {-100, -1, -100, 0},
      {-3, 8, -3, 8},  // signs differ: leading digit only
      {1013.2, 1013.9, 1013, 1014},
  };
  for (const auto& c : cases) {
    double lo = 0, hi = 0;
    plotwick_round_axis_limits(c.a, c.b, &lo, &hi);
    EXPECT_NEAR(lo, c.lo, 1e-9) << c.a << ".." << c.b;
    EXPECT_NEAR(hi, c.hi, 1e-9) << c.a << ".." << c.b;
  }
}

// Leaving out one output must not change the other, so both calls use a range whose limits 10 and
// 30 are already known.
TEST(RoundAxisLimitsTest, EitherOutputMayBeAbsent) {
  double hi = 0;
  plotwick_round_axis_limits(12.3, 27.9, nullptr, &hi);
  EXPECT_EQ(hi, 30);
  double lo = 0;
  plotwick_round_axis_limits(12.3, 27.9, &lo, nullptr);
  EXPECT_EQ(lo, 10);
}

}  // namespace
