// plotwick-demo: draws a plot like the History view's (temperature, pressure and humidity over a
// time span, date-time x axis, legend) from generated 10-second readings, into a PNG file or,
// with --window, into a PlotwickCanvas on screen.
#include <cairo.h>
#include <gdkmm/pixbuf.h>
#include <glib.h>
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "client/plotwick/canvas.h"
#include "client/plotwick/plot.h"
#include "client/plotwick/renderer.h"
#include "common/c_ptr.h"

namespace {

// Seconds between two generated readings.
constexpr int kStep = 10;

// The tree and the nodes the demo changes after building it.
struct DemoPlot {
  std::shared_ptr<PlotwickPlot> plot;
  std::shared_ptr<PlotwickFrame> frame;
  std::shared_ptr<PlotwickGraph> graph;
  std::shared_ptr<PlotwickAxisGrid> x_grid;
  std::shared_ptr<PlotwickText> x_title;
};

std::shared_ptr<PlotwickSet> add_set(DemoPlot& d, const char* y_column, int color,
                                     const char* legend) {
  auto set = plotwick_xy_set_new("age", y_column, color, 1.5, legend);
  d.graph->add_set(set, false, false);
  return set;
}

// The History view's tree: one frame, one graph, x and y axes without lines, three sets.
DemoPlot build_plot() {
  DemoPlot d;
  d.plot = plotwick_plot_new();
  int red = d.plot->add_color(plotwick_color_init("red", 1, 0, 0));
  int green = d.plot->add_color(plotwick_color_init("green", 0, 0.7, 0));
  int blue = d.plot->add_color(plotwick_color_init("blue", 0, 0, 1.0));

  d.frame = plotwick_frame_new();
  d.frame->legend->char_size = 1.25;
  d.frame->legend->set_alpha(0.75);
  d.plot->add_frame(d.frame);
  d.graph = plotwick_graph_new();
  d.frame->add_graph(d.graph);

  d.x_grid = plotwick_axis_grid_new(PLOTWICK_AXIS_GRID_TYPE_X);
  d.graph->add_axis_grid(d.x_grid);
  auto y_grid = plotwick_axis_grid_new(PLOTWICK_AXIS_GRID_TYPE_Y);
  d.graph->add_axis_grid(y_grid);

  auto x_axis = plotwick_axis_new(PLOTWICK_AXIS_PLACEMENT_NORMAL);
  x_axis->draw_line = false;
  d.x_title = plotwick_text_new("");
  d.x_title->size = 1.25;
  d.x_title->anchor = {0.5, 0};
  d.x_title->placement.offset = {0, -0.01};
  d.x_title->halign = PLOTWICK_HALIGN_CENTER;
  d.x_title->valign = PLOTWICK_VALIGN_TOP;
  x_axis->add_annotation(d.x_title);
  d.x_grid->add_axis(x_axis);
  auto y_axis = plotwick_axis_new(PLOTWICK_AXIS_PLACEMENT_NORMAL);
  y_axis->draw_line = false;
  y_grid->add_axis(y_axis);

  add_set(d, "T", red, "Temperature (°C)");
  add_set(d, "P", green, "Pressure (kPa)");
  add_set(d, "H", blue, "Humidity (%)");
  return d;
}

// Readings every 10 seconds over `span` seconds up to `now`, newest first as the server sends
// them: a daily swing with slow weather and a little noise.
std::shared_ptr<PlotwickDataset> generate(gint64 now, int span) {
  auto dset = plotwick_dataset_new(nullptr);
  auto age = dset->add_column("age");
  auto t = dset->add_column("T");
  auto p = dset->add_column("P");
  auto h = dset->add_column("H");
  GRand* rand = g_rand_new_with_seed(42);
  for (int a = 0; a <= span; a += kStep) {
    double when = static_cast<double>(now - a);
    double day = 2 * G_PI * when / 86400;
    double weather = 2 * G_PI * when / (3.3 * 86400);
    age->append(a);
    t->append(21 + 4 * std::sin(day) + 1.5 * std::sin(weather) +
              g_rand_double_range(rand, -0.2, 0.2));
    p->append(101.3 + 1.2 * std::sin(weather + 1) + g_rand_double_range(rand, -0.02, 0.02));
    h->append(48 - 12 * std::sin(day) + 6 * std::cos(weather) +
              g_rand_double_range(rand, -0.5, 0.5));
  }
  g_rand_free(rand);
  return dset;
}

// What the History view does after a fetch in clock-time mode: x becomes Unix time, the axis
// gets the span's date-time labels, y is rescaled to the visible sets.
void show_data(DemoPlot& d, const std::shared_ptr<PlotwickDataset>& dset, gint64 now, int span) {
  auto age = dset->get_column("age");
  age->scale(-1);
  age->shift(static_cast<double>(now));
  for (const auto& child : d.graph->get_children()) {
    if (auto* set = plotwick_exact_cast<PlotwickSet>(child.get())) set->set_dset(dset);
  }
  PlotwickWorld w = d.graph->get_world();
  w.x1 = static_cast<double>(now - span);
  w.x2 = static_cast<double>(now);
  d.graph->set_world(w);
  d.x_grid->labels.format = PLOTWICK_NUMBER_FORMAT_DATETIME;
  if (span <= 86400) {
    d.x_grid->labels.time_format = "%H:%M";
    d.x_grid->spacing = span <= 3600 ? 600 : 14400;
    d.x_title->text = "Time";
  } else {
    d.x_grid->labels.time_format = span <= 604800 ? "%b-%d" : "%Y-%m-%d";
    d.x_grid->spacing = span <= 604800 ? 86400 : 0;
    d.x_title->text = "Date";
  }
  d.graph->autoscale(false, true);
}

// The History view's "before-draw" handler: a margin of 0.1 along the shorter side.
void fit_view(PlotwickFrame& frame, int width, int height) {
  double r = static_cast<double>(width) / height;
  frame.set_view(r > 1 ? PlotwickViewport{0.1, 0.1, r - 0.1, 0.9}
                       : PlotwickViewport{0.1, 0.1, 0.9, r - 0.1});
}

bool write_png(DemoPlot& d, int width, int height, const char* path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  PlotwickRenderer renderer;
  renderer.set_plot(d.plot);
  fit_view(*d.frame, width, height);
  renderer.render(cr, width, height);
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_write_to_png(surface, path);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    g_printerr("Cannot write %s: %s\n", path, cairo_status_to_string(status));
    return false;
  }
  g_print("Wrote %s (%d x %d)\n", path, width, height);
  return true;
}

// Saves what the X server shows of `window` once it has been drawn.
bool save_screenshot(Gtk::Window& window, const std::string& path) {
  Glib::RefPtr<Gdk::Window> gdk_window = window.get_window();
  if (!gdk_window) return false;
  int x = 0, y = 0;
  gdk_window->get_origin(x, y);
  try {
    auto shot = Gdk::Pixbuf::create(Gdk::Window::get_default_root_window(), x, y,
                                    window.get_width(), window.get_height());
    shot->save(path, "png");
  } catch (const Glib::Error& e) {
    g_printerr("Cannot save screenshot %s: %s\n", path.c_str(), e.what().c_str());
    return false;
  }
  g_print("Saved screenshot %s\n", path.c_str());
  return true;
}

int run_window(DemoPlot& d, int width, int height, const std::string& screenshot) {
  auto app = Gtk::Application::create("org.tervolan.plotwick-demo", Gio::APPLICATION_NON_UNIQUE);
  int status = 0;
  app->signal_activate().connect([&] {
    auto* window = new Gtk::Window();
    window->set_title("plotwick demo");
    window->set_default_size(width, height);
    PlotwickCanvas* canvas = plotwick_canvas_new();
    canvas->set_plot(d.plot);
    canvas->signal_before_draw().connect([&d](int w, int h) { fit_view(*d.frame, w, h); });
    window->add(*canvas);
    app->add_window(*window);
    window->signal_hide().connect([window] { delete window; });
    if (!screenshot.empty()) {
      // Once the canvas has drawn, let the frame reach the X server, then grab it.
      auto drawn = std::make_shared<bool>(false);
      canvas->signal_before_draw().connect([drawn](int, int) { *drawn = true; });
      Glib::signal_timeout().connect(
          [window, drawn, screenshot, &status] {
            if (!*drawn) return true;
            if (!save_screenshot(*window, screenshot)) status = 1;
            window->hide();
            return false;
          },
          300);
    }
    window->show_all();
  });
  int app_status = app->run();
  return status != 0 ? status : app_status;
}

}  // namespace

int main(int argc, char** argv) {
  gchar* output = nullptr;
  gchar* screenshot = nullptr;
  gint width = 1200, height = 800, span = 604800;
  gint64 now = 0;
  gboolean window = FALSE;
  GOptionEntry entries[] = {
      {"output", 'o', 0, G_OPTION_ARG_FILENAME, &output,
       "PNG file to write (default plotwick-demo.png)", "FILE"},
      {"width", 0, 0, G_OPTION_ARG_INT, &width, "Width in pixels (default 1200)", "N"},
      {"height", 0, 0, G_OPTION_ARG_INT, &height, "Height in pixels (default 800)", "N"},
      {"span", 0, 0, G_OPTION_ARG_INT, &span, "Time span in seconds (default 604800, one week)",
       "N"},
      {"now", 0, 0, G_OPTION_ARG_INT64, &now, "Unix time of the newest reading (default: now)",
       "T"},
      {"window", 0, 0, G_OPTION_ARG_NONE, &window, "Show the plot in a window", nullptr},
      {"screenshot", 0, 0, G_OPTION_ARG_FILENAME, &screenshot,
       "With --window: save the drawn window to FILE and quit", "FILE"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContextPtr context(g_option_context_new("- draw a History-like plot"));
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  GError* error = nullptr;
  if (!g_option_context_parse(context.get(), &argc, &argv, &error)) {
    g_printerr("%s\n", error_text(error));
    g_error_free(error);
    return 2;
  }
  GCharPtr output_owner(output), screenshot_owner(screenshot);
  if (width < 1 || height < 1 || span < kStep) {
    g_printerr("Width, height and span must be positive (span at least %d s)\n", kStep);
    return 2;
  }
  if (now == 0) now = g_get_real_time() / G_USEC_PER_SEC;

  DemoPlot d = build_plot();
  show_data(d, generate(now, span), now, span);
  if (window) {
    // GTK reads its own options; ours are gone from argv already.
    return run_window(d, width, height, screenshot ? screenshot : "");
  }
  return write_png(d, width, height, output ? output : "plotwick-demo.png") ? 0 : 1;
}
