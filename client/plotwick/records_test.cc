/*
 * Checks the geometry records, numeric helpers, default initialisers and tick label text, mostly
 * through tables of inputs and expected results. The tables concentrate on edges: all-zero
 * rectangles, NaN, negative zero, very large magnitudes and fractions of a second. Label tests
 * start from the default properties and change just the format fields they need. The date-time
 * expectations are chosen so that they hold in whatever time zone the tests run.
 */
#include "client/plotwick/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares within a few units in the last place, because sums such as 0.2 - 0.01 need not equal
// the literal 0.19 exactly.
void expect_rect(const PlotwickARectangle& r, double x1, double y1, double x2, double y2) {
  EXPECT_DOUBLE_EQ(r.x1, x1);
  EXPECT_DOUBLE_EQ(r.y1, y1);
  EXPECT_DOUBLE_EQ(r.x2, x2);
  EXPECT_DOUBLE_EQ(r.y2, y2);
}

TEST(RectangleTest, LegitimateOnlyWhenStrictlyOrdered) {
  struct Case {
    PlotwickARectangle r;
    bool legitimate;
  } cases[] = {
      {{0, 0, 1, 1}, true},     {{0, 0, 0, 1}, false},    {{1, 0, 0, 1}, false},
      {{0, 1, 1, 1}, false},    {{-2, -2, -1, -1}, true}, {{0, 0, 0, 0}, false},
      {{0, kNaN, 1, 1}, false},
  };
  // The NaN row fails through y1 < y2, which is false when either side is NaN.
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.legitimate(), c.legitimate)
        << c.r.x1 << " " << c.r.y1 << " " << c.r.x2 << " " << c.r.y2;
  }
}

TEST(RectangleTest, ExpandByPointTreatsAllZeroAsEmpty) {
  PlotwickARectangle r;
  r.expand_by_ap({2, 3});
  expect_rect(r, 2, 3, 2, 3);
  // The point lies left of and above the box {2, 3, 2, 3}, so x1 drops to 1 and y2 rises to 5
  // while the other two sides stay.
  r.expand_by_ap({1, 5});
  expect_rect(r, 1, 3, 2, 5);

  // A box that has only seen the origin is indistinguishable from empty and is replaced.
  PlotwickARectangle origin;
  origin.expand_by_ap({0, 0});
  origin.expand_by_ap({4, 4});
  expect_rect(origin, 4, 4, 4, 4);
}

TEST(RectangleTest, ExpandByRectangle) {
  struct Case {
    PlotwickARectangle start, other, expected;
  } cases[] = {
      {{0, 0, 0, 0}, {1, 2, 3, 4}, {1, 2, 3, 4}},          // empty becomes the other
      {{1, 1, 2, 2}, {0, 1.5, 3, 1.8}, {0, 1, 3, 2}},      // wider, not taller
      {{1, 1, 2, 2}, {1.2, 1.2, 1.8, 1.8}, {1, 1, 2, 2}},  // inside: unchanged
      {{1, 1, 2, 2}, {-1, -1, 0, 0}, {-1, -1, 2, 2}},      // disjoint: union
  };
  for (const auto& c : cases) {
    // Works on a copy, because expand changes its receiver and the table row is const here.
    PlotwickARectangle r = c.start;
    r.expand(c.other);
    expect_rect(r, c.expected.x1, c.expected.y1, c.expected.x2, c.expected.y2);
  }
}

TEST(RectangleTest, ExpandByMarginClampsOnlyTheLowerCorner) {
  struct Case {
    PlotwickARectangle start;
    double m;
    PlotwickARectangle expected;
  } cases[] = {
      {{0.005, 0.2, 0.5, 0.6}, 0.01, {0, 0.19, 0.51, 0.61}},
      {{0.5, 0.5, 1, 1}, 0.1, {0.4, 0.4, 1.1, 1.1}},
      {{-1, -1, -0.5, -0.5}, 0.1, {0, 0, -0.4, -0.4}},
  };
  // The second row shows that the upper corner has no limit: 1 + 0.1 stays 1.1, past one viewport
  // unit.
  for (const auto& c : cases) {
    PlotwickARectangle r = c.start;
    r.expand_by_margin(c.m);
    expect_rect(r, c.expected.x1, c.expected.y1, c.expected.x2, c.expected.y2);
  }
}

TEST(RectangleTest, ShiftMovesBothCorners) {
  PlotwickViewport v = plotwick_viewport_init(0, 1, 2, 3);
  // Both corners move alike, so the 2 by 2 size is kept: y runs from 1 - 1 = 0 to 3 - 1 = 2.
  v.shift({0.5, -1});
  expect_rect(v, 0.5, 0, 2.5, 2);
}

TEST(PointTest, DistanceAndLengthDoNotOverflow) {
  PlotwickAPoint a{0, 0};
  EXPECT_DOUBLE_EQ(a.distance_to({3, 4}), 5);
  // Squaring 1e300 would overflow to infinity, so a plain square root of a sum of squares would
  // fail here.
  EXPECT_DOUBLE_EQ(PlotwickAPoint({1e300, 0}).distance_to({0, 1e300}), std::hypot(1e300, 1e300));
  EXPECT_TRUE(std::isfinite(PlotwickAVector({3e200, 4e200}).abs()));
  EXPECT_DOUBLE_EQ(PlotwickAVector({3e200, 4e200}).abs(), 5e200);

  PlotwickAVector v{1, -2};
  PlotwickAVector w = v.mult(-0.5);
  EXPECT_DOUBLE_EQ(w.x, -0.5);
  EXPECT_DOUBLE_EQ(w.y, 1);
  EXPECT_DOUBLE_EQ(v.x, 1);  // the receiver is unchanged

  PlotwickVPoint p{1, 1};
  // Unlike mult, shift changes its receiver: (1, 1) moved by (1, -2) becomes (2, -1).
  p.shift(v);
  EXPECT_DOUBLE_EQ(p.x, 2);
  EXPECT_DOUBLE_EQ(p.y, -1);
}

TEST(NumericTest, SignMinMax) {
  struct Case {
    double x;
    int sign;
  } cases[] = {{2.5, 1}, {-1e-300, -1}, {0.0, 0}, {-0.0, 0}, {kNaN, 0}};
  // The row with -1e-300 shows that the sign has no tolerance around zero.
  for (const auto& c : cases) EXPECT_EQ(plotwick_sign(c.x), c.sign) << c.x;
  EXPECT_EQ(plotwick_min(1, 2), 1);
  EXPECT_EQ(plotwick_max(1, 2), 2);
  // The second argument wins a comparison with NaN.
  EXPECT_EQ(plotwick_min(kNaN, 2), 2);
  EXPECT_EQ(plotwick_max(kNaN, 2), 2);
}

TEST(InitTest, DefaultsOfTheInitialisers) {
  PlotwickLine line = plotwick_line_init();
  EXPECT_EQ(line.pen.color, 1);
  EXPECT_EQ(line.pen.alpha, 1.0);
  EXPECT_EQ(line.width, 1.0);
  PlotwickSymbol sym = plotwick_symbol_init();
  EXPECT_EQ(sym.type, PLOTWICK_SYMBOL_TYPE_NONE);
  // The fill is colour 0 and the outline colour 1, so a symbol given a type is white with a black
  // edge unless its pens are changed.
  EXPECT_EQ(sym.fill.color, 0);
  EXPECT_EQ(sym.line.pen.color, 1);
  EXPECT_EQ(plotwick_tick_properties_init(true).size, 1.0);
  EXPECT_EQ(plotwick_tick_properties_init(false).size, 0.5);
  PlotwickTickLabelProperties labels = plotwick_tick_label_properties_init();
  EXPECT_EQ(labels.format, PLOTWICK_NUMBER_FORMAT_GENERAL);
  EXPECT_EQ(labels.time_format, "%Y-%m-%d %H:%M:%S");
}

TEST(LabelTest, GeneralFormatHasThreeSignificantDigits) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1234.5, "1.23e+03"},    {0.5, "0.5"}, {20, "20"},
      {-0.001234, "-0.00123"}, {0, "0"},     {101.25, "101"},
  };
  PlotwickTickLabelProperties labels = plotwick_tick_label_properties_init();
  // The result is an optional, so a missing label would fail the comparison too. 1234.5 turns to
  // exponent form because its exponent, 3, is not below the three digits of precision, whereas
  // 101.25 has exponent 2 and prints as 101.
  for (const auto& c : cases) EXPECT_EQ(labels.to_string(c.v), c.text) << c.v;
}

TEST(LabelTest, DateTimeDropsTheFractionTowardZero) {
  PlotwickTickLabelProperties labels = plotwick_tick_label_properties_init();
  labels.format = PLOTWICK_NUMBER_FORMAT_DATETIME;
  labels.time_format = "%s";  // seconds since the epoch: independent of the local zone
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1700000000.9, "1700000000"}, {-1.5, "-1"}, {-0.5, "0"}, {59.999, "59"}};
  // Negative values tell truncation from rounding down: -1.5 gives -1 where a floor would give -2.
  for (const auto& c : cases) EXPECT_EQ(labels.to_string(c.v), c.text) << c.v;
}

TEST(LabelTest, DateTimeIsLocalTime) {
  PlotwickTickLabelProperties labels = plotwick_tick_label_properties_init();
  labels.format = PLOTWICK_NUMBER_FORMAT_DATETIME;
  labels.time_format = "%H:%M %z";
  // The expected text comes from the same GLib calls in the local zone, so no offset is
  // hard-coded. The tested value carries an extra quarter second, which the label must drop.
  GDateTime* local = g_date_time_new_from_unix_local(1700000000);
  gchar* expected = g_date_time_format(local, "%H:%M %z");
  EXPECT_EQ(labels.to_string(1700000000.25), expected);
  g_free(expected);
  g_date_time_unref(local);
}

TEST(LabelTest, UnrepresentableDateTimeHasNoLabel) {
  PlotwickTickLabelProperties labels = plotwick_tick_label_properties_init();
  labels.format = PLOTWICK_NUMBER_FORMAT_DATETIME;
  // Each value fails the magnitude check in to_string. -1e18 would still fit a 64-bit integer, so
  // it shows that the limit is set by what a label can represent, not by the cast.
  for (double v : {1e300, -1e18, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(labels.to_string(v).has_value()) << v;
  }
  // A value that matches no case of the switch gives an empty label that is present, in contrast
  // to the nullopt results above.
  labels.format = static_cast<PlotwickNumberFormat>(7);
  EXPECT_EQ(labels.to_string(1.0), "");
}

}  // namespace
