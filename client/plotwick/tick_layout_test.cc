/*
 * Checks the tick layout against positions worked out by hand: a range is laid out and the slots
 * that fall inside it are compared, in order, with expected values and major flags. A week of Unix
 * time is checked by its properties instead of a full list. The last table gathers inputs that
 * must come back without ticks.
 */
#include "client/plotwick/tick_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Expected {
  double value;
  bool major;
};

// A size mismatch ends this helper before the loop can index past the shorter list, but the
// calling test carries on.
void expect_ticks(const PlotwickTickLayout& layout, const std::vector<Expected>& expected) {
  ASSERT_EQ(layout.ticks.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(layout.ticks[i].value, expected[i].value, 1e-9) << "tick " << i;
    EXPECT_EQ(layout.ticks[i].major, expected[i].major) << "tick " << i;
  }
}

TEST(TickLayoutTest, AutomaticSpacingOverZeroToTen) {
  PlotwickTickLayout layout = plotwick_tick_layout(0, 10, 0, 6, 2, true);
  // 10 / 6 is about 1.67, which becomes the nice number 2. That makes ceil(10 / 2 + 1) = 6 majors
  // and, with two divisions each, 2 * (6 - 1) + 1 = 11 slots.
  EXPECT_EQ(layout.spacing, 2);
  EXPECT_EQ(layout.count, 11);
  EXPECT_EQ(layout.first, 0);
  expect_ticks(layout, {{0, true},
                        {1, false},
                        {2, true},
                        {3, false},
                        {4, true},
                        {5, false},
                        {6, true},
                        {7, false},
                        {8, true},
                        {9, false},
                        {10, true}});
}

TEST(TickLayoutTest, RoundedStartBelowTheRangeSkipsSlots) {
  // Slots 2..8: 2 and 3 lie below the range, and no slot reaches 9.
  PlotwickTickLayout layout = plotwick_tick_layout(3.5, 9.2, 2, 6, 2, true);
  EXPECT_EQ(layout.spacing, 2);
  // ceil(5.7 / 2 + 1) = 4 majors give 2 * 3 + 1 = 7 slots, counted before the range check drops
  // two.
  EXPECT_EQ(layout.count, 7);
  EXPECT_EQ(layout.first, 2);
  expect_ticks(layout, {{4, true}, {5, false}, {6, true}, {7, false}, {8, true}});
}

TEST(TickLayoutTest, VariantsOfTheLayout) {
  // With the start at lo, seven slots run from 3.5 to 9.5 and the last exceeds 9.2. The negative
  // row starts at floor(-7 / 2) * 2 = -8, below the range, so its first tick is a minor. With
  // spacing -1, 24 / 6 = 4 becomes 5, and the slot at 25 is dropped.
  struct Case {
    const char* what;
    double lo, hi, spacing;
    int nticks, minor_divisions;
    bool round_start;
    std::vector<Expected> ticks;
  } cases[] = {
      {"start at lo",
       3.5,
       9.2,
       2,
       6,
       2,
       false,
       {{3.5, true}, {4.5, false}, {5.5, true}, {6.5, false}, {7.5, true}, {8.5, false}}},
      {"no minors", 0, 10, 5, 6, 1, true, {{0, true}, {5, true}, {10, true}}},
      {"four minor intervals",
       0,
       1,
       0.5,
       6,
       4,
       true,
       {{0, true},
        {0.125, false},
        {0.25, false},
        {0.375, false},
        {0.5, true},
        {0.625, false},
        {0.75, false},
        {0.875, false},
        {1, true}}},
      {"negative range",
       -7,
       -1,
       0,
       3,
       2,
       true,
       {{-7, false}, {-6, true}, {-5, false}, {-4, true}, {-3, false}, {-2, true}}},
      {"spacing 0 or less is automatic",
       0,
       24,
       -1,
       6,
       1,
       true,
       {{0, true}, {5, true}, {10, true}, {15, true}, {20, true}}},
  };
  for (const auto& c : cases) {
    // Failures inside the helper carry the helper's own position, so the trace is what names the
    // row.
    SCOPED_TRACE(c.what);
    expect_ticks(
        plotwick_tick_layout(c.lo, c.hi, c.spacing, c.nticks, c.minor_divisions, c.round_start),
        c.ticks);
  }
}

TEST(TickLayoutTest, DailyTicksOverAWeekOfUnixTime) {
  // The History view's week: one major a day from a day boundary, minors at noon.
  const double hi = 1700000000, lo = hi - 604800;
  PlotwickTickLayout layout = plotwick_tick_layout(lo, hi, 86400, 6, 2, true);
  EXPECT_EQ(layout.first, std::floor(lo / 86400) * 86400);
  int majors = 0;
  for (const auto& t : layout.ticks) {
    EXPECT_GE(t.value, lo);
    EXPECT_LE(t.value, hi);
    if (t.major) {
      ++majors;
      EXPECT_EQ(std::fmod(t.value, 86400), 0);
    }
  }
  // The range spans exactly 7 days, which gives 8 major slots; slot 0 is the day boundary before
  // lo and is dropped.
  EXPECT_EQ(majors, 7);
}

TEST(TickLayoutTest, RangesThatCannotBeLaidOutGiveNoTicks) {
  struct Case {
    const char* what;
    double lo, hi, spacing;
    int nticks, minor_divisions;
  } cases[] = {
      {"empty range", 5, 5, 0, 6, 2},
      {"inverted range", 5, 1, 0, 6, 2},
      {"no minor divisions", 0, 10, 0, 6, 0},
      {"no target count", 0, 10, 0, 0, 2},
      {"NaN range", 0, std::nan(""), 0, 6, 2},
      {"spacing far too small", 0, 1e9, 1e-6, 6, 2},
      // Found by fuzzing: slot 0 was 0 * infinity, a NaN tick that passed the range check.
      {"infinite spacing", 0, 10, INFINITY, 6, 2},
      {"infinite spacing, inverted denormal range", 6.9e-310, 2.15e-320, INFINITY, 6, 2},
      // Found by fuzzing: the start rounded down to -infinity, and -inf + inf slots were NaN.
      {"start below the smallest double", -1.4044477616111843e308, -2.230593503726995e305, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rounded start matters for the last row: with the start at lo, slot 0 would be finite and
    // inside the range.
    PlotwickTickLayout layout =
        plotwick_tick_layout(c.lo, c.hi, c.spacing, c.nticks, c.minor_divisions, true);
    EXPECT_TRUE(layout.ticks.empty());
  }
}

}  // namespace
