/*
 * Checks the computed legend positions against numbers worked out by hand for a frame from 0.1 to
 * 0.9. The fixture builds a frame whose own legend holds a chosen number of sets, the tests adjust
 * that legend, and the layout is computed from it.
 */
#include "client/plotwick/legend_layout.h"

#include <gtest/gtest.h>

namespace {

void expect_point(const PlotwickVPoint& p, double x, double y) {
  EXPECT_NEAR(p.x, x, 1e-12);
  EXPECT_NEAR(p.y, y, 1e-12);
}

// A frame over (0.1, 0.1, 0.9, 0.9) whose legend lists `n` sets.
struct LegendFixture {
  std::shared_ptr<PlotwickFrame> frame = plotwick_frame_new();
  explicit LegendFixture(int n) {
    frame->set_view({0.1, 0.1, 0.9, 0.9});
    for (int i = 0; i < n; ++i) frame->legend->add_set(plotwick_set_new(PLOTWICK_SET_TYPE_XY));
  }
  PlotwickLegendBox& legend() { return *frame->legend; }
};

// Without markers the samples start right at the origin. From there x grows by the line length
// 0.04 and the gap 0.01 to reach the text at 0.20, and the second row lies 0.03 lower.
TEST(LegendLayoutTest, DefaultRowGeometry) {
  LegendFixture f(2);
  PlotwickLegendLayout layout = plotwick_legend_layout(f.legend());
  // 0.05 right of and below the frame's top-left corner.
  expect_point(layout.origin, 0.15, 0.85);
  ASSERT_EQ(layout.rows.size(), 2u);
  expect_point(layout.rows[0].p1, 0.15, 0.85);
  expect_point(layout.rows[0].p2, 0.19, 0.85);
  expect_point(layout.rows[0].text, 0.20, 0.84);
  expect_point(layout.rows[1].p1, 0.15, 0.82);
  expect_point(layout.rows[1].p2, 0.19, 0.82);
  expect_point(layout.rows[1].text, 0.20, 0.81);
}

// Checks the third row because a wrong step shows up twice there. With larger characters it lies
// at 0.85 - 2 * 0.0375 = 0.775, its text 0.0125 lower at 0.7625. A marker of size 2 moves the
// samples right by 0.01 * 2 = 0.02, from 0.15 to 0.17.
TEST(LegendLayoutTest, RowsFollowCharSizeMarkersAndAnchor) {
  struct Case {
    const char* what;
    double char_size;
    double marker_size;  // 0: no markers
    PlotwickAPoint anchor;
    PlotwickVPoint p1_row2, text_row2;
  } cases[] = {
      // Three rows at char_size 1.25 lie 0.0375 apart.
      {"larger characters", 1.25, 0, {0, 1}, {0.15, 0.775}, {0.20, 0.7625}},
      // The widest marker's radius moves the samples right.
      {"markers", 1.0, 2.0, {0, 1}, {0.17, 0.79}, {0.22, 0.78}},
      {"anchored at the centre", 1.0, 0, {0.5, 0.5}, {0.55, 0.39}, {0.60, 0.38}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LegendFixture f(3);
    f.legend().char_size = c.char_size;
    f.legend().anchor = c.anchor;
    if (c.marker_size > 0) {
      f.legend().sets[1]->symbol.type = PLOTWICK_SYMBOL_TYPE_CIRCLE;
      f.legend().sets[1]->symbol.size = c.marker_size;
      // A larger size on a set without markers does not count.
      f.legend().sets[2]->symbol.size = 10;
    }
    PlotwickLegendLayout layout = plotwick_legend_layout(f.legend());
    ASSERT_EQ(layout.rows.size(), 3u);
    expect_point(layout.rows[2].p1, c.p1_row2.x, c.p1_row2.y);
    expect_point(layout.rows[2].text, c.text_row2.x, c.text_row2.y);
    EXPECT_NEAR(layout.rows[0].p1.y - layout.rows[1].p1.y, 0.03 * c.char_size, 1e-12);
  }
}

// The legend does hold a set, so the empty result can only come from the missing frame.
TEST(LegendLayoutTest, LegendWithoutFrameHasNoRows) {
  auto legend = plotwick_legend_box_new();
  legend->add_set(plotwick_set_new(PLOTWICK_SET_TYPE_XY));
  EXPECT_TRUE(plotwick_legend_layout(*legend).rows.empty());
}

}  // namespace
