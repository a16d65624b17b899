/*
 * Checks the starting state and the rules of the plot, frame and legend box objects that the
 * plotwick factories return. Each test builds its own objects, so the order of the tests does not
 * matter. The colour tests work on the id-indexed table of a plot, while the frame tests watch a
 * view change through the coordinates that attached graphs compute from it. The legend tests cover
 * state shared between a frame and its legend: the link back to the frame and the opacity copied
 * into several pens.
 */
#include "client/plotwick/plot.h"

#include <gtest/gtest.h>

#include "client/plotwick/test_support.h"

namespace {

TEST(PlotTest, ColourTableStartsWithWhiteAndBlack) {
  auto plot = plotwick_plot_new();
  ASSERT_EQ(plot->color_count(), 2);
  EXPECT_EQ(plot->get_color(0).name, "white");
  EXPECT_EQ(plot->get_color(1).name, "black");
  EXPECT_EQ(plot->get_color(1).red, 0);
  EXPECT_EQ(plot->background.color, 0);

  // The History view's colours receive 2, 3 and 4.
  EXPECT_EQ(plot->add_color(plotwick_color_init("red", 1, 0, 0)), 2);
  EXPECT_EQ(plot->add_color(plotwick_color_init("green", 0, 0.7, 0)), 3);
  EXPECT_EQ(plot->add_color(plotwick_color_init("blue", 0, 0, 1)), 4);
  PlotwickColor green = plot->get_color(3);
  EXPECT_EQ(green.name, "green");
  EXPECT_EQ(green.green, 0.7);

  // get_color hands out a copy.
  green.name = "changed";
  EXPECT_EQ(plot->get_color(3).name, "green");
}

TEST(PlotTest, NextColorIdWrapsPastWhite) {
  auto plot = plotwick_plot_new();
  plot->add_color(plotwick_color_init("red", 1, 0, 0));
  plot->add_color(plotwick_color_init("green", 0, 0.7, 0));
  // Two built-in colours and these three fill ids 0 to 4, which is why the cases below work modulo
  // 5.
  plot->add_color(plotwick_color_init("blue", 0, 0, 1));
  struct Case {
    int id, next;
  } cases[] = {
      {0, 1},  {1, 2}, {3, 4}, {4, 1},  // wraps to 0, which is white: skipped
      {5, 1},                           // 6 mod 5
      {7, 3},                           // 8 mod 5
      {-1, 0},                          // below the table the successor is taken as it is
  };
  for (const auto& c : cases) EXPECT_EQ(plot->next_color_id(c.id), c.next) << c.id;
}

TEST(PlotTest, ColourOutsideTheTableIsRefused) {
  auto plot = plotwick_plot_new();
  // Created before the refused lookups, because the messages it is asked about come from them. Ids
  // 2 and -1 sit just past either end of the two-entry table.
  LogCatcher log;
  EXPECT_EQ(plot->get_color(2).name, "black");
  EXPECT_EQ(plot->get_color(-1).name, "black");
  EXPECT_TRUE(log.saw("id"));
}

TEST(FrameTest, Defaults) {
  auto frame = plotwick_frame_new();
  PlotwickViewport v = frame->get_view();
  EXPECT_EQ(v.x1, 0.15);
  EXPECT_EQ(v.y1, 0.15);
  EXPECT_EQ(v.x2, 0.85);
  EXPECT_EQ(v.y2, 0.85);
  EXPECT_EQ(frame->line.width, 1.5);
  EXPECT_EQ(frame->line.pen.color, 1);
  EXPECT_EQ(frame->fill.color, 0);
  // Fatal on failure, since the lines that follow dereference the legend.
  ASSERT_NE(frame->legend, nullptr);
  EXPECT_EQ(frame->legend->frame, frame.get());
  EXPECT_EQ(frame->legend->anchor.y, 1.0);
  EXPECT_EQ(frame->legend->offset.x, 0.05);
  // Viewport y grows upward, so the negative offset moves the legend down from the anchored top
  // edge.
  EXPECT_EQ(frame->legend->offset.y, -0.05);
  // A frame's box is its view.
  EXPECT_EQ(frame->get_bbox().x2, 0.85);
}

TEST(FrameTest, SetViewRefreshesEveryGraphAndRefusesBadViews) {
  auto frame = plotwick_frame_new();
  auto shown = plotwick_graph_new();
  auto hidden = plotwick_graph_new();
  hidden->hidden = true;
  frame->add_graph(shown);
  frame->add_graph(hidden);
  shown->set_world({0, 0, 10, 10});
  hidden->set_world({0, 0, 10, 10});

  // An x2 above 1 is valid: one viewport unit is the shorter side of the area, so a wide area
  // extends past 1. The world's upper corner (10, 10) must now map to the view's upper corner, for
  // the hidden graph too.
  ASSERT_TRUE(frame->set_view({0.1, 0.1, 1.9, 0.9}));
  for (const auto& g : {shown, hidden}) {
    PlotwickVPoint vp = g->wp_to_vp({10, 10});
    EXPECT_DOUBLE_EQ(vp.x, 1.9);
    EXPECT_DOUBLE_EQ(vp.y, 0.9);
  }

  // In order: zero width, x corners reversed, zero height.
  const PlotwickViewport bad[] = {{0.1, 0.1, 0.1, 0.9}, {0.5, 0.1, 0.4, 0.9}, {0, 0.5, 1, 0.5}};
  for (const auto& v : bad) EXPECT_FALSE(frame->set_view(v));
  // A refused view leaves both the stored view and the graphs' mapping at the last accepted one.
  EXPECT_EQ(frame->get_view().x2, 1.9);
  EXPECT_DOUBLE_EQ(shown->wp_to_vp({10, 10}).x, 1.9);
}

TEST(LegendBoxTest, SetAlphaReachesEveryPen) {
  auto frame = plotwick_frame_new();
  PlotwickLegendBox& legend = *frame->legend;
  legend.set_alpha(0.75);
  EXPECT_EQ(legend.alpha, 0.75);
  EXPECT_EQ(legend.line.pen.alpha, 0.75);
  EXPECT_EQ(legend.fill.alpha, 0.75);
  EXPECT_EQ(legend.text_pen.alpha, 0.75);
}

TEST(LegendBoxTest, FrameLinkDoesNotOutliveTheFrame) {
  std::shared_ptr<PlotwickLegendBox> legend;
  {
    auto frame = plotwick_frame_new();
    // This second owner keeps the legend alive when the frame is destroyed at the closing brace.
    legend = frame->legend;
  }
  EXPECT_EQ(legend->frame, nullptr);
}

}  // namespace
