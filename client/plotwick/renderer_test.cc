#include "client/plotwick/renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/plotwick/test_support.h"

namespace {

constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kGrey{128, 128, 128};

// A plot with one frame over (0.1, 0.1, 0.9, 0.9) and one graph over the world (0, 0, 10, 10),
// drawn on a 400 x 400 image surface: one viewport unit is 400 pixels, the frame spans pixels
// 40..360 both ways and one world unit is 32 pixels.
class RenderTest : public ::testing::Test {
 protected:
  static constexpr int kRedId = 2, kGreenId = 3, kBlueId = 4, kGreyId = 5;

  RenderTest() {
    plot->add_color(plotwick_color_init("red", 1, 0, 0));
    plot->add_color(plotwick_color_init("green", 0, 1, 0));
    plot->add_color(plotwick_color_init("blue", 0, 0, 1));
    plot->add_color(plotwick_color_init("grey", 128 / 255.0, 128 / 255.0, 128 / 255.0));
    plot->add_frame(frame);
    frame->set_view({0.1, 0.1, 0.9, 0.9});
    frame->add_graph(graph);
    graph->set_world({0, 0, 10, 10});
    renderer.set_plot(plot);
  }

  ~RenderTest() override {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }

  // A set of `color` over the points (x[i], y[i]) with line width `width`, added to the graph.
  std::shared_ptr<PlotwickSet> add_set(std::vector<double> x, std::vector<double> y, int color,
                                       double width = 5) {
    auto s = xy_set(std::move(x), std::move(y));
    s->set_color(color);
    s->line.width = width;
    graph->add_set(s, false, false);
    return s;
  }

  // An axis grid of `type` with one axis of `placement` and ticks wide enough to test pixels.
  std::shared_ptr<PlotwickAxis> add_axis(PlotwickAxisGridType type,
                                         PlotwickAxisPlacement placement) {
    auto grid = plotwick_axis_grid_new(type);
    grid->line.width = 4;
    grid->major.line.width = 4;
    grid->minor.line.width = 4;
    auto axis = plotwick_axis_new(placement);
    grid->add_axis(axis);
    graph->add_axis_grid(grid);
    return axis;
  }

  // Draws the plot and saves the picture as the artifact `name`.
  void draw(const std::string& name) {
    renderer.render(cr, 400, 400);
    save_artifact(surface, name);
  }

  Rgb at(int x, int y) { return pixel(surface, x, y); }

  // Number of dark pixels in [x1, x2) x [y1, y2).
  int dark_in(int x1, int y1, int x2, int y2) {
    return count_pixels(surface, x1, y1, x2, y2, dark);
  }

  std::shared_ptr<PlotwickPlot> plot = plotwick_plot_new();
  std::shared_ptr<PlotwickFrame> frame = plotwick_frame_new();
  std::shared_ptr<PlotwickGraph> graph = plotwick_graph_new();
  PlotwickRenderer renderer;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 400);
  cairo_t* cr = cairo_create(surface);
};

TEST_F(RenderTest, BackgroundFrameFillAndOutline) {
  plot->background.color = kBlueId;
  frame->fill.color = kGreyId;
  frame->line.width = 10;  // 6 pixels
  draw("frame");
  EXPECT_EQ(at(10, 10), kBlue);
  EXPECT_EQ(at(390, 200), kBlue);
  EXPECT_EQ(at(200, 200), kGrey);
  EXPECT_EQ(at(80, 300), kGrey);
  // The outline is centred on the view's edges.
  for (auto [x, y] : {std::pair{40, 200}, {360, 200}, {200, 40}, {200, 359}, {38, 41}}) {
    EXPECT_EQ(at(x, y), kBlack) << x << "," << y;
  }
  EXPECT_EQ(at(45, 200), kGrey);
  EXPECT_EQ(at(35, 200), kBlue);
}

TEST_F(RenderTest, SetLineFollowsItsPathAndIsClippedAtTheFrame) {
  // From the frame's left edge at y = 5 to x = 20, far right of the world.
  add_set({0, 5, 20}, {5, 5, 5}, kRedId);
  // A diagonal that leaves the frame through its top.
  add_set({0, 15}, {0, 15}, kBlueId);
  draw("set_clip");
  EXPECT_EQ(at(100, 200), kRed);
  EXPECT_EQ(at(300, 200), kRed);
  EXPECT_EQ(at(355, 200), kRed);
  // Right of the frame's outline the line is cut off.
  EXPECT_EQ(at(370, 200), kWhite);
  EXPECT_EQ(at(395, 200), kWhite);
  // The diagonal: world (2.5, 2.5) is pixel (120, 280), and it stops at the top edge.
  EXPECT_EQ(at(120, 280), kBlue);
  EXPECT_EQ(at(330, 70), kBlue);
  EXPECT_EQ(at(375, 25), kWhite);
  EXPECT_EQ(at(390, 10), kWhite);
}

TEST_F(RenderTest, CircleMarkersAtEveryPoint) {
  auto s = add_set({2, 5, 8}, {2, 8, 2}, kRedId, 3);
  s->symbol.type = PLOTWICK_SYMBOL_TYPE_CIRCLE;
  s->symbol.size = 2;  // radius 0.02 viewport units: 8 pixels
  s->symbol.fill.color = kBlueId;
  s->symbol.line.width = 5;  // 3 pixels, centred on the radius
  draw("markers");
  // Points at pixels (104, 296), (200, 104), (296, 296).
  for (auto [x, y] : {std::pair{104, 296}, {200, 104}, {296, 296}}) {
    EXPECT_EQ(at(x, y - 3), kBlue) << "inside the marker at " << x << "," << y;
    EXPECT_EQ(at(x, y + 8), kRed) << "on the marker's rim at " << x << "," << y;
    EXPECT_EQ(at(x - 8, y), kRed) << "on the marker's rim at " << x << "," << y;
    EXPECT_EQ(at(x, y + 12), kWhite) << "outside the marker at " << x << "," << y;
  }
  // The markers lie over the line: the line's path through a marker's centre is covered.
  EXPECT_EQ(at(104 + 3, 296 - 5), kBlue);
}

TEST_F(RenderTest, SetsThatCannotBeDrawnLeaveTheFrameEmpty) {
  auto unequal = add_set({1, 2, 3}, {1, 2}, kRedId);
  auto empty = add_set({}, {}, kRedId);
  auto unmapped = add_set({1, 9}, {1, 9}, kRedId);
  unmapped->map_column(PLOTWICK_SET_COLUMN_ID_Y, "nothing");
  auto hidden = add_set({1, 9}, {1, 9}, kRedId);
  hidden->hidden = true;
  draw("undrawable_sets");
  EXPECT_EQ(count_pixels(surface, 0, 0, 400, 400, [](const Rgb& c) { return c == kRed; }), 0);
}

TEST_F(RenderTest, AxisTicksPointIntoTheDataAndLabelsSitOutside) {
  auto x_axis = add_axis(PLOTWICK_AXIS_GRID_TYPE_X, PLOTWICK_AXIS_PLACEMENT_NORMAL);
  auto y_axis = add_axis(PLOTWICK_AXIS_GRID_TYPE_Y, PLOTWICK_AXIS_PLACEMENT_OPPOSITE);
  frame->line.width = 0;
  draw("axes");
  // x axis along the bottom edge (row 360): majors every 2 (64 pixels), 8 pixels up; minors
  // between them, 4 pixels up.
  EXPECT_TRUE(dark(at(104, 355))) << "major tick at 2";
  EXPECT_FALSE(dark(at(104, 348))) << "major tick longer than 8 pixels";
  EXPECT_TRUE(dark(at(72, 358))) << "minor tick at 1";
  EXPECT_FALSE(dark(at(72, 353))) << "minor tick longer than 4 pixels";
  EXPECT_FALSE(dark(at(88, 355))) << "no tick between slots";
  // Labels "0" .. "10" centred under the majors, below the axis.
  for (int x : {40, 104, 168, 232, 296, 360}) EXPECT_GT(dark_in(x - 8, 362, x + 9, 380), 0) << x;
  EXPECT_EQ(dark_in(120, 362, 152, 385), 0) << "no label under a minor tick";
  // The opposite y axis on the right edge: ticks point left, labels sit right of it.
  EXPECT_TRUE(dark(at(355, 104)));
  EXPECT_FALSE(dark(at(348, 104)));
  EXPECT_GT(dark_in(362, 96, 400, 112), 0);

  // Each axis's box covers its line, ticks and labels.
  PlotwickARectangle xb = x_axis->get_bbox();
  EXPECT_NEAR(xb.y2, 0.1 + 0.02, 1e-9);
  EXPECT_LT(xb.y1, 0.1 - 0.01 - 0.01);
  EXPECT_LT(xb.x1, 0.1);
  EXPECT_GT(xb.x2, 0.9);
  PlotwickARectangle yb = y_axis->get_bbox();
  EXPECT_NEAR(yb.x1, 0.9 - 0.02, 1e-9);
  EXPECT_GT(yb.x2, 0.9 + 0.01);
}

TEST_F(RenderTest, AxisOffsetMovesTheAxisAwayFromTheData) {
  auto axis = add_axis(PLOTWICK_AXIS_GRID_TYPE_Y, PLOTWICK_AXIS_PLACEMENT_NORMAL);
  axis->offset = 0.05;  // 20 pixels left of the frame
  axis->draw_labels = false;
  frame->line.width = 0;
  draw("axis_offset");
  EXPECT_TRUE(dark(at(20, 200))) << "axis line";
  EXPECT_TRUE(dark(at(26, 104))) << "major tick pointing right";
  EXPECT_FALSE(dark(at(40, 104)));
  PlotwickARectangle b = axis->get_bbox();
  EXPECT_NEAR(b.x1, 0.05, 1e-9);
  EXPECT_NEAR(b.x2, 0.07, 1e-9);
}

TEST_F(RenderTest, ZeroPlacedAxisOutsideTheWorldIsNotDrawn) {
  struct Case {
    const char* name;
    PlotwickWorld world;
    bool drawn;
  } cases[] = {
      {"zero_axis_absent", {0, 10, 10, 20}, false},
      {"zero_axis_present", {0, -10, 10, 10}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = plotwick_graph_new();
    frame->set_children({});
    frame->add_graph(g);
    g->set_world(c.world);
    auto grid = plotwick_axis_grid_new(PLOTWICK_AXIS_GRID_TYPE_X);
    grid->line.width = 4;
    auto axis = plotwick_axis_new(PLOTWICK_AXIS_PLACEMENT_ZERO);
    auto title = plotwick_text_new("Title");
    title->anchor = {0.5, 0};
    title->valign = PLOTWICK_VALIGN_TOP;
    axis->add_annotation(title);
    grid->add_axis(axis);
    g->add_axis_grid(grid);
    frame->line.width = 0;
    draw(c.name);
    // Nothing dark anywhere: no line, no ticks, no labels, no title.
    int dark_pixels = dark_in(0, 0, 400, 400);
    if (c.drawn) {
      EXPECT_GT(dark_pixels, 0);
      EXPECT_TRUE(dark(at(200, 200))) << "the line at world y = 0";
    } else {
      EXPECT_EQ(dark_pixels, 0);
      EXPECT_TRUE(axis->get_bbox().empty());
    }
  }
}

TEST_F(RenderTest, AxisTitleSitsUnderTheLabels) {
  auto axis = add_axis(PLOTWICK_AXIS_GRID_TYPE_X, PLOTWICK_AXIS_PLACEMENT_NORMAL);
  axis->draw_line = false;
  auto title = plotwick_text_new("TITLE");
  title->size = 1.25;
  title->anchor = {0.5, 0};
  title->placement.offset = {0, -0.01};
  title->halign = PLOTWICK_HALIGN_CENTER;
  title->valign = PLOTWICK_VALIGN_TOP;
  axis->add_annotation(title);
  frame->line.width = 0;
  draw("axis_title");
  PlotwickARectangle b = axis->get_bbox();
  // The title's top is 0.01 below the box; its ink lies in the rows beneath.
  int top = static_cast<int>(400 * (1 - (b.y1 - 0.01)));
  EXPECT_EQ(dark_in(150, top - 3, 250, top - 1), 0);
  EXPECT_GT(dark_in(150, top + 1, 250, top + 12), 0);
  // A text directly under a graph is never drawn.
  auto stray = plotwick_text_new("STRAY");
  stray->anchor = {0.5, 0.5};
  graph->add(stray);
  draw("axis_title_stray");
  EXPECT_EQ(dark_in(41, 41, 359, 340), 0);
}

TEST_F(RenderTest, AxisWithoutTicksAndLabelsAnchorsItsTitleOnTheLine) {
  auto axis = add_axis(PLOTWICK_AXIS_GRID_TYPE_X, PLOTWICK_AXIS_PLACEMENT_NORMAL);
  axis->draw_ticks = false;
  axis->draw_labels = false;
  auto title = plotwick_text_new("TITLE");
  title->anchor = {0.5, 0};
  title->halign = PLOTWICK_HALIGN_CENTER;
  title->valign = PLOTWICK_VALIGN_TOP;
  axis->add_annotation(title);
  frame->line.width = 0;
  draw("axis_line_only");
  PlotwickARectangle b = axis->get_bbox();
  EXPECT_NEAR(b.x1, 0.1, 1e-12);
  EXPECT_NEAR(b.x2, 0.9, 1e-12);
  EXPECT_NEAR(b.y1, 0.1, 1e-12);
  EXPECT_NEAR(b.y2, 0.1, 1e-12);
  EXPECT_TRUE(dark(at(200, 360)));
  EXPECT_EQ(dark_in(41, 300, 359, 358), 0) << "no ticks";
  // The title's top touches the line: its ink starts right below row 360.
  EXPECT_GT(dark_in(180, 362, 220, 372), 0);
  EXPECT_EQ(dark_in(41, 375, 359, 400), 0) << "nothing further down: no labels";
}

TEST_F(RenderTest, LabelsThatCannotBeFormattedAreLeftOut) {
  // Date-times this far out have no calendar date; the ticks are still drawn.
  graph->set_world({1e12, 0, 1e12 + 10, 10});
  auto axis = add_axis(PLOTWICK_AXIS_GRID_TYPE_X, PLOTWICK_AXIS_PLACEMENT_NORMAL);
  auto grid = static_cast<PlotwickAxisGrid*>(axis->parent());
  grid->labels.format = PLOTWICK_NUMBER_FORMAT_DATETIME;
  frame->line.width = 0;
  draw("axis_unformattable");
  EXPECT_TRUE(dark(at(104, 355))) << "major tick";
  EXPECT_EQ(dark_in(0, 362, 400, 400), 0) << "no labels";
  EXPECT_NEAR(axis->get_bbox().y1, 0.1, 1e-12);
}

TEST_F(RenderTest, FrameTextIsAnchoredOnTheView) {
  auto text = plotwick_text_new("HEADING");
  text->anchor = {0.5, 1};
  text->halign = PLOTWICK_HALIGN_CENTER;
  text->valign = PLOTWICK_VALIGN_BOTTOM;
  text->placement.offset = {0, 0.01};
  text->pen.color = kRedId;
  frame->add_annotation(text);
  draw("frame_text");
  auto red = [](const Rgb& c) { return c.r > 200 && c.g < 80 && c.b < 80; };
  // Above the frame's top edge (row 40), centred on column 200, baseline 4 pixels higher.
  EXPECT_GT(count_pixels(surface, 150, 20, 250, 36, red), 0);
  EXPECT_EQ(count_pixels(surface, 0, 37, 400, 400, red), 0);
  EXPECT_EQ(count_pixels(surface, 0, 0, 120, 40, red), 0);
  EXPECT_EQ(count_pixels(surface, 280, 0, 400, 40, red), 0);
}

TEST_F(RenderTest, LegendHasOneRowPerVisibleSetWithText) {
  auto with_data = add_set({0, 10}, {2, 2}, kRedId);
  with_data->legend = "Temperature";
  auto without_data = plotwick_set_new(PLOTWICK_SET_TYPE_XY);  // no dataset: a row, no line
  without_data->set_color(kBlueId);
  without_data->line.width = 5;
  without_data->legend = "Pressure";
  graph->add_set(without_data, false, false);
  auto hidden = add_set({0, 10}, {4, 4}, kGreenId);
  hidden->legend = "Humidity";
  hidden->hidden = true;
  auto unnamed = add_set({0, 10}, {6, 6}, kGreenId);  // drawn, but no row
  frame->legend->fill.color = kGreyId;
  frame->legend->line.width = 5;
  draw("legend");

  ASSERT_EQ(frame->legend->sets.size(), 2u);
  EXPECT_EQ(frame->legend->sets[0], with_data);
  EXPECT_EQ(frame->legend->sets[1], without_data);
  // Sample lines from x 0.15 to 0.19 (pixels 60..76), rows at y 0.85, 0.82 (pixels 60, 72).
  EXPECT_EQ(at(68, 60), kRed);
  EXPECT_EQ(at(68, 72), kBlue);
  EXPECT_EQ(at(68, 84), kWhite) << "no third row";
  // Texts from x 0.20 (pixel 80), baselines 4 pixels below the samples.
  EXPECT_GT(dark_in(80, 50, 200, 64), 20);
  EXPECT_GT(dark_in(80, 68, 200, 76), 20);
  // The box: grey fill with a dark outline 0.01 outside the rows; the unnamed set's green line
  // (world y 6, pixel row 168) runs outside it.
  PlotwickARectangle b = frame->legend->get_bbox();
  EXPECT_NEAR(b.x1, 0.15, 1e-9);
  EXPECT_GE(b.y2, 0.85);
  int left = static_cast<int>(400 * (b.x1 - 0.01) + 0.5);
  int bottom = static_cast<int>(400 * (1 - (b.y1 - 0.01)) + 0.5);
  EXPECT_TRUE(dark(at(left, 66))) << "outline, left";
  EXPECT_TRUE(dark(at(100, bottom))) << "outline, bottom";
  EXPECT_EQ(at(left + 4, bottom - 4), kGrey);
  EXPECT_EQ(at(100, bottom + 5), kWhite);
  EXPECT_EQ(at(200, 168), kGreen);
}

TEST_F(RenderTest, NoLegendWithoutEntries) {
  add_set({0, 10}, {2, 2}, kRedId);  // no legend text
  auto hidden = add_set({0, 10}, {4, 4}, kRedId);
  hidden->legend = "Hidden";
  hidden->hidden = true;
  draw("legend_none");
  EXPECT_TRUE(frame->legend->sets.empty());
  EXPECT_EQ(dark_in(45, 45, 355, 355), 0);
  // A hidden legend is not drawn either.
  hidden->hidden = false;
  frame->legend->hidden = true;
  draw("legend_hidden");
  EXPECT_EQ(frame->legend->sets.size(), 1u);
  EXPECT_EQ(dark_in(45, 45, 355, 355), 0);
}

TEST_F(RenderTest, LegendSamplesUseTheLegendAlpha) {
  auto s = add_set({0, 10}, {2, 2}, kRedId);
  s->legend = "Faint";
  frame->legend->set_alpha(0.5);
  draw("legend_alpha");
  // Half red over the half-opaque box, twice (the measuring pass strokes the sample too).
  Rgb sample = at(68, 60);
  EXPECT_EQ(sample.r, 255);
  EXPECT_LT(sample.g, 200);
  EXPECT_GT(sample.g, 0);
}

TEST_F(RenderTest, ShowTextAlignsTheInkOnTheAnchor) {
  renderer.update_transform(400, 400);
  cairo_set_source_rgb(cr, 0, 0, 0);
  struct Case {
    PlotwickHAlign halign;
    PlotwickVAlign valign;
  } cases[] = {
      {PLOTWICK_HALIGN_LEFT, PLOTWICK_VALIGN_BLINE},
      {PLOTWICK_HALIGN_RIGHT, PLOTWICK_VALIGN_TOP},
      {PLOTWICK_HALIGN_CENTER, PLOTWICK_VALIGN_MIDDLE},
      {PLOTWICK_HALIGN_CENTER, PLOTWICK_VALIGN_BOTTOM},
  };
  const PlotwickVPoint anchor{0.5, 0.5};
  const double px = 1.0 / 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.halign << "/" << c.valign);
    PlotwickARectangle measured =
        renderer.show_text(cr, anchor, "HEH", 2, c.halign, c.valign, true);
    PlotwickARectangle drawn = renderer.show_text(cr, anchor, "HEH", 2, c.halign, c.valign, false);
    EXPECT_EQ(measured.x1, drawn.x1);
    EXPECT_EQ(measured.y1, drawn.y1);
    EXPECT_EQ(measured.x2, drawn.x2);
    EXPECT_EQ(measured.y2, drawn.y2);
    ASSERT_TRUE(measured.legitimate());
    switch (c.halign) {
      case PLOTWICK_HALIGN_LEFT:
        EXPECT_NEAR(measured.x1, 0.5, px);
        break;
      case PLOTWICK_HALIGN_RIGHT:
        EXPECT_NEAR(measured.x2, 0.5, px);
        break;
      case PLOTWICK_HALIGN_CENTER:
        EXPECT_NEAR(measured.x1 + measured.x2, 1.0, px);
        break;
    }
    // Capitals have no descent: the baseline is the ink's bottom.
    switch (c.valign) {
      case PLOTWICK_VALIGN_BLINE:
      case PLOTWICK_VALIGN_BOTTOM:
        EXPECT_NEAR(measured.y1, 0.5, px);
        break;
      case PLOTWICK_VALIGN_TOP:
        EXPECT_NEAR(measured.y2, 0.5, px);
        break;
      case PLOTWICK_VALIGN_MIDDLE:
        EXPECT_NEAR(measured.y1 + measured.y2, 1.0, px);
        break;
    }
    // Character size 2 is 2 * 0.027 viewport units.
    EXPECT_LT(measured.y2 - measured.y1, 2 * 0.027);
    EXPECT_GT(measured.y2 - measured.y1, 0.027);
  }
}

TEST_F(RenderTest, MeasuringDrawsNothing) {
  renderer.update_transform(400, 400);
  cairo_set_source_rgb(cr, 0, 0, 0);
  renderer.show_text(cr, {0.5, 0.5}, "Nothing", 3, PLOTWICK_HALIGN_CENTER, PLOTWICK_VALIGN_MIDDLE,
                     true);
  int painted = 0;
  for (int y = 0; y < 400; ++y) {
    for (int x = 0; x < 400; ++x) painted += alpha_at(surface, x, y) != 0;
  }
  EXPECT_EQ(painted, 0);
}

TEST_F(RenderTest, WithoutPlotNothingIsPainted) {
  renderer.set_plot(nullptr);
  renderer.render(cr, 400, 400);
  int painted = 0;
  for (int y = 0; y < 400; y += 7) {
    for (int x = 0; x < 400; x += 7) painted += alpha_at(surface, x, y) != 0;
  }
  EXPECT_EQ(painted, 0);
  EXPECT_EQ(renderer.mapping().scale, 1.0);
}

TEST_F(RenderTest, ZeroSizeKeepsThePreviousScale) {
  renderer.render(cr, 400, 300);
  EXPECT_EQ(renderer.mapping().scale, 300);
  renderer.render(cr, 0, 300);
  EXPECT_EQ(renderer.mapping().scale, 300);
}

TEST_F(RenderTest, WideAreaStretchesViewportX) {
  // 800 x 400: the viewport's x runs to 2, so a frame over (0.1, 0.1, 1.9, 0.9) fills the width.
  cairo_surface_t* wide = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 800, 400);
  cairo_t* wcr = cairo_create(wide);
  frame->set_view({0.1, 0.1, 1.9, 0.9});
  frame->line.width = 10;
  add_set({0, 10}, {0, 10}, kRedId);
  renderer.render(wcr, 800, 400);
  save_artifact(wide, "wide");
  EXPECT_EQ(renderer.mapping().scale, 400);
  EXPECT_EQ(pixel(wide, 760, 200), kBlack) << "right edge of the frame";
  EXPECT_EQ(pixel(wide, 400, 200), kRed) << "the diagonal's middle";
  cairo_destroy(wcr);
  cairo_surface_destroy(wide);
}

TEST_F(RenderTest, MissingArgumentsAreReported) {
  LogCatcher log;
  renderer.render(nullptr, 10, 10);
  renderer.set_pen(nullptr, plotwick_pen_init(1, 1, 1));
  EXPECT_TRUE(log.saw("cr != NULL"));
}

}  // namespace
