/*
 * Checks the viewport-to-pixel mapping in both directions and the rule for which sizes may change
 * the scale.
 */
#include "client/plotwick/mapping.h"

#include <gtest/gtest.h>

namespace {

// The viewport unit is the shorter side; viewport y grows upward from the bottom of that square.
TEST(CanvasMappingTest, WideAndTallAreas) {
  struct Case {
    const char* what;
    int width, height;
    PlotwickVPoint vp;
    PlotwickCanvasDPoint dp;
  } cases[] = {
      {"wide: centre of the unit square", 800, 400, {0.5, 0.5}, {200, 200}},
      {"wide: x 2 is the right edge", 800, 400, {2, 0}, {800, 400}},
      {"wide: top left", 800, 400, {0, 1}, {0, 0}},
      {"tall: x 1 is the right edge", 400, 800, {1, 1}, {400, 0}},
      {"tall: y 0 lies at row width", 400, 800, {0.25, 0}, {100, 400}},
      {"tall: below the square y is negative", 400, 800, {0, -1}, {0, 800}},
      {"square", 300, 300, {1, 0}, {300, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlotwickCanvasMapping m;
    m.update(c.width, c.height);
    EXPECT_EQ(m.scale, std::min(c.width, c.height));
    PlotwickCanvasDPoint dp = m.vp_to_dp(c.vp);
    EXPECT_DOUBLE_EQ(dp.x, c.dp.x);
    EXPECT_DOUBLE_EQ(dp.y, c.dp.y);
    // Starts from the table's pixel rather than the computed one, so an error in vp_to_dp cannot
    // cancel out here.
    PlotwickVPoint back = m.dp_to_vp(c.dp);
    EXPECT_NEAR(back.x, c.vp.x, 1e-12);
    EXPECT_NEAR(back.y, c.vp.y, 1e-12);
  }
}

TEST(CanvasMappingTest, SizeWithoutAreaKeepsTheScale) {
  PlotwickCanvasMapping m;
  EXPECT_EQ(m.scale, 1.0);
  m.update(0, 500);
  EXPECT_EQ(m.scale, 1.0);  // before the first proper draw
  m.update(640, 480);
  EXPECT_EQ(m.scale, 480);
  // One side is bad in each of these two calls, and the good side alone must not become the scale.
  m.update(640, 0);
  m.update(-3, 200);
  EXPECT_EQ(m.scale, 480);
}

}  // namespace
