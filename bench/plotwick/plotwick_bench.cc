// Time to render one week of 10-second readings (60,480 points in each of three sets) as the
// History view shows them, at 1200 x 800 into an image surface, beside the time cairo alone
// takes to stroke the same three polylines on the same surface. Goal: at most twice the
// baseline. Usage: plotwick_bench [PNG file of the measured picture]
#include <cairo.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/bench_stats.h"
#include "client/plotwick/plot.h"
#include "client/plotwick/renderer.h"

namespace {

constexpr int kWidth = 1200, kHeight = 800;
constexpr int kPoints = 60480;  // one week, every 10 seconds
constexpr double kNow = 1700000000;
constexpr int kRounds = 9;
constexpr double kGoal = 2.0;

struct Series {
  const char* column;
  const char* legend;
  double red, green, blue;
};
constexpr Series kSeries[] = {
    {"T", "Temperature (°C)", 1, 0, 0},
    {"P", "Pressure (kPa)", 0, 0.7, 0},
    {"H", "Humidity (%)", 0, 0, 1},
};

// The readings: x is Unix time, y a daily swing with noise around each quantity's level.
std::shared_ptr<PlotwickDataset> make_data() {
  auto dset = plotwick_dataset_new(nullptr);
  auto x = dset->add_column("time");
  std::vector<std::shared_ptr<PlotwickDataColumn>> y;
  for (const auto& s : kSeries) y.push_back(dset->add_column(s.column));
  GRand* rand = g_rand_new_with_seed(7);
  for (int i = 0; i < kPoints; ++i) {
    double t = kNow - 10.0 * i;
    double day = 2 * G_PI * t / 86400;
    x->append(t);
    y[0]->append(21 + 4 * std::sin(day) + g_rand_double_range(rand, -0.2, 0.2));
    y[1]->append(101.3 + std::sin(day / 3) + g_rand_double_range(rand, -0.02, 0.02));
    y[2]->append(48 - 12 * std::sin(day) + g_rand_double_range(rand, -0.5, 0.5));
  }
  g_rand_free(rand);
  return dset;
}

// The History view's tree over the week, with its frame fitted to 1200 x 800.
std::shared_ptr<PlotwickPlot> make_plot(const std::shared_ptr<PlotwickDataset>& dset,
                                        std::shared_ptr<PlotwickGraph>& graph) {
  auto plot = plotwick_plot_new();
  auto frame = plotwick_frame_new();
  frame->legend->char_size = 1.25;
  frame->legend->set_alpha(0.75);
  plot->add_frame(frame);
  double r = static_cast<double>(kWidth) / kHeight;
  frame->set_view({0.1, 0.1, r - 0.1, 0.9});
  graph = plotwick_graph_new();
  frame->add_graph(graph);
  auto x_grid = plotwick_axis_grid_new(PLOTWICK_AXIS_GRID_TYPE_X);
  x_grid->labels.format = PLOTWICK_NUMBER_FORMAT_DATETIME;
  x_grid->labels.time_format = "%b-%d";
  x_grid->spacing = 86400;
  auto y_grid = plotwick_axis_grid_new(PLOTWICK_AXIS_GRID_TYPE_Y);
  graph->add_axis_grid(x_grid);
  graph->add_axis_grid(y_grid);
  auto x_axis = plotwick_axis_new(PLOTWICK_AXIS_PLACEMENT_NORMAL);
  x_axis->draw_line = false;
  auto title = plotwick_text_new("Date");
  title->size = 1.25;
  title->anchor = {0.5, 0};
  title->placement.offset = {0, -0.01};
  title->halign = PLOTWICK_HALIGN_CENTER;
  title->valign = PLOTWICK_VALIGN_TOP;
  x_axis->add_annotation(title);
  x_grid->add_axis(x_axis);
  auto y_axis = plotwick_axis_new(PLOTWICK_AXIS_PLACEMENT_NORMAL);
  y_axis->draw_line = false;
  y_grid->add_axis(y_axis);
  for (const auto& s : kSeries) {
    auto set = plotwick_set_new(PLOTWICK_SET_TYPE_XY);
    set->map_column(PLOTWICK_SET_COLUMN_ID_X, "time");
    set->map_column(PLOTWICK_SET_COLUMN_ID_Y, s.column);
    set->set_color(plot->add_color(plotwick_color_init(s.legend, s.red, s.green, s.blue)));
    set->line.width = 1.5;
    set->legend = s.legend;
    set->set_dset(dset);
    graph->add_set(set, false, false);
  }
  graph->set_world({kNow - 604800, 0, kNow, 1});
  graph->autoscale(false, true);
  return plot;
}

// The device coordinates of one set, as the renderer computes them, for the baseline.
std::vector<double> device_path(const PlotwickDataset& dset, const char* column,
                                const PlotwickGraph& graph, const PlotwickRenderer& renderer) {
  const auto& x = dset.get_column("time")->values();
  const auto& y = dset.get_column(column)->values();
  std::vector<double> xy;
  xy.reserve(2 * x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    PlotwickCanvasDPoint d = renderer.vp_to_dp(graph.wp_to_vp({x[i], y[i]}));
    xy.push_back(d.x);
    xy.push_back(d.y);
  }
  return xy;
}

// Milliseconds one call of `draw` takes.
template <typename F>
double time_ms(F&& draw) {
  auto start = std::chrono::steady_clock::now();
  draw();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  auto dset = make_data();
  std::shared_ptr<PlotwickGraph> graph;
  auto plot = make_plot(dset, graph);
  PlotwickRenderer renderer;
  renderer.set_plot(plot);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  // One draw first: loads the font and fixes the scale the baseline's coordinates need.
  renderer.render(cr, kWidth, kHeight);
  // An optional argument names a PNG file for a look at what is measured.
  if (argc > 1) cairo_surface_write_to_png(surface, argv[1]);

  std::vector<std::vector<double>> paths;
  for (const auto& s : kSeries) paths.push_back(device_path(*dset, s.column, *graph, renderer));
  const double width = 1.5 * renderer.line_width_factor * renderer.mapping().scale;

  auto baseline = [&] {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_line_width(cr, width);
    for (std::size_t k = 0; k < paths.size(); ++k) {
      const std::vector<double>& xy = paths[k];
      cairo_move_to(cr, xy[0], xy[1]);
      for (std::size_t i = 2; i < xy.size(); i += 2) cairo_line_to(cr, xy[i], xy[i + 1]);
      cairo_set_source_rgb(cr, kSeries[k].red, kSeries[k].green, kSeries[k].blue);
      cairo_stroke(cr);
    }
    cairo_surface_flush(surface);
  };
  auto plotwick = [&] {
    renderer.render(cr, kWidth, kHeight);
    cairo_surface_flush(surface);
  };

  // Alternate draw by draw, so that both see the same machine load.
  std::vector<double> cairo_ms, plotwick_ms;
  for (int i = 0; i < kRounds; ++i) {
    cairo_ms.push_back(time_ms(baseline));
    plotwick_ms.push_back(time_ms(plotwick));
  }
  double c_med = median(cairo_ms), p_med = median(plotwick_ms);
  double c_min = *std::min_element(cairo_ms.begin(), cairo_ms.end());
  double p_min = *std::min_element(plotwick_ms.begin(), plotwick_ms.end());
  std::printf("%d x %d, 3 sets x %d points, %d draws each, alternating\n", kWidth, kHeight, kPoints,
              kRounds);
  std::printf("%-26s %12s %12s\n", "ms per draw", "median", "min");
  std::printf("%-26s %12.1f %12.1f\n", "cairo stroke (baseline)", c_med, c_min);
  std::printf("%-26s %12.1f %12.1f\n", "plotwick render", p_med, p_min);
  std::printf("%-26s %11.2fx %11.2fx\n", "ratio", p_med / c_med, p_min / c_min);
  std::printf("goal: plotwick at most %.1fx the baseline (median): %s\n", kGoal,
              p_med / c_med <= kGoal ? "met" : "MISSED");

  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return 0;
}
