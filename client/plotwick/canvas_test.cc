#include "client/plotwick/canvas.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>

#include <utility>
#include <vector>

#include "client/plotwick/test_support.h"

namespace {

// GTK needs a display. Without one these tests skip; ctest also runs them under Xvfb.
bool have_display() {
  static const bool ok = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    Gtk::Main::init_gtkmm_internals();
    return true;
  }();
  return ok;
}

// A plot with one frame, set up as the History view does it: the frame's view follows the
// canvas size through "before-draw".
class CanvasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display";
    canvas = plotwick_canvas_new();
    plot->add_frame(frame);
    frame->line.width = 10;
    frame->fill.color =
        plot->add_color(plotwick_color_init("grey", 128 / 255.0, 128 / 255.0, 128 / 255.0));
  }

  void TearDown() override {
    // A canvas that was never packed is still floating; sinking and dropping it frees it.
    if (canvas) delete canvas;
  }

  // The History view's handler: a frame with a margin of 0.1 along the shorter side.
  void follow_size() {
    canvas->signal_before_draw().connect([this](int w, int h) {
      double r = static_cast<double>(w) / h;
      frame->set_view(r > 1 ? PlotwickViewport{0.1, 0.1, r - 0.1, 0.9}
                            : PlotwickViewport{0.1, 0.1, 0.9, r - 0.1});
    });
  }

  PlotwickCanvas* canvas = nullptr;
  std::shared_ptr<PlotwickPlot> plot = plotwick_plot_new();
  std::shared_ptr<PlotwickFrame> frame = plotwick_frame_new();
};

// An image surface of width x height with a cairo context on it.
struct Surface {
  Surface(int w, int h)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)), cr(cairo_create(surface)) {}
  ~Surface() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  cairo_surface_t* surface;
  cairo_t* cr;
};

TEST_F(CanvasTest, BeforeDrawIsEmittedAlsoWithoutPlot) {
  std::vector<std::pair<int, int>> sizes;
  canvas->signal_before_draw().connect([&](int w, int h) { sizes.emplace_back(w, h); });
  Surface s(300, 200);
  canvas->render(s.cr, 300, 200);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], std::make_pair(300, 200));
  EXPECT_EQ(alpha_at(s.surface, 150, 100), 0) << "nothing painted";
  EXPECT_EQ(canvas->renderer().mapping().scale, 1.0);
}

TEST_F(CanvasTest, WideAndTallAreas) {
  follow_size();
  canvas->set_plot(plot);
  struct Case {
    const char* name;
    int width, height;
    double scale;
    int left, right, top, bottom;  // the frame's edges in pixels
  } cases[] = {
      // Wide: the frame fills the area with a margin of a tenth of the height.
      {"canvas_wide", 800, 400, 400, 40, 760, 40, 360},
      // Tall: viewport y 0 lies at row 400 (the width); the frame is (r - 0.2) * w high and
      // its bottom is 0.9 * w below the top.
      {"canvas_tall", 400, 800, 400, 40, 360, 240, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s(c.width, c.height);
    canvas->render(s.cr, c.width, c.height);
    save_artifact(s.surface, c.name);
    EXPECT_EQ(canvas->renderer().mapping().scale, c.scale);
    int mid_x = (c.left + c.right) / 2, mid_y = (c.top + c.bottom) / 2;
    EXPECT_EQ(pixel(s.surface, c.left, mid_y), kBlack);
    EXPECT_EQ(pixel(s.surface, c.right, mid_y), kBlack);
    EXPECT_EQ(pixel(s.surface, mid_x, c.top), kBlack);
    EXPECT_EQ(pixel(s.surface, mid_x, c.bottom), kBlack);
    EXPECT_EQ(pixel(s.surface, mid_x, mid_y), (Rgb{128, 128, 128}));
    EXPECT_EQ(pixel(s.surface, mid_x, c.bottom + 10), kWhite);
    EXPECT_EQ(pixel(s.surface, c.width - 1, c.height - 1), kWhite);
  }
}

TEST_F(CanvasTest, PlotPropertyNotifiesOnlyOnChange) {
  int notified = 0;
  canvas->property_plot().signal_changed().connect([&] { ++notified; });
  EXPECT_EQ(canvas->get_plot(), nullptr);
  canvas->set_plot(plot);
  EXPECT_EQ(notified, 1);
  canvas->set_plot(plot);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(canvas->get_plot(), plot);
  EXPECT_EQ(canvas->renderer().get_plot(), plot);
  // Setting the property directly reaches the renderer too.
  auto other = plotwick_plot_new();
  canvas->property_plot() = other;
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(canvas->renderer().get_plot(), other);
  canvas->set_plot(nullptr);
  EXPECT_EQ(canvas->renderer().get_plot(), nullptr);
}

TEST_F(CanvasTest, WidgetDrawsItsPlotWhenShown) {
  follow_size();
  canvas->set_plot(plot);
  std::vector<std::pair<int, int>> sizes;
  canvas->signal_before_draw().connect([&](int w, int h) { sizes.emplace_back(w, h); });
  Gtk::OffscreenWindow window;
  canvas->set_size_request(300, 200);
  window.add(*canvas);
  PlotwickCanvas* shown = std::exchange(canvas, nullptr);  // the window owns it now
  window.show_all();
  for (int i = 0; i < 200 && sizes.empty(); ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(5000);
  }
  ASSERT_FALSE(sizes.empty()) << "the canvas was never drawn";
  EXPECT_EQ(sizes.back(), std::make_pair(300, 200));
  Glib::RefPtr<Gdk::Pixbuf> shot = window.get_pixbuf();
  ASSERT_TRUE(shot);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 200);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_pixbuf(cr, shot->gobj(), 0, 0);
  cairo_paint(cr);
  save_artifact(surface, "canvas_widget");
  // Frame over pixels 20..280 x 20..180: outline, grey inside, white around.
  EXPECT_EQ(pixel(surface, 20, 100), kBlack);
  EXPECT_EQ(pixel(surface, 150, 100), (Rgb{128, 128, 128}));
  EXPECT_EQ(pixel(surface, 5, 5), kWhite);
  EXPECT_EQ(shown->renderer().mapping().scale, 200);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

}  // namespace
