// The longest stall of the window's main loop while a week of 10-second readings (60,480) arrives
// in the History page: the reply body parsed (tervolan_history_read), shown (page.show: dataset,
// x axis, y fit) and drawn once, beside one draw of the same plot alone. A high-priority ticker
// runs every millisecond and records the largest gap between two of its ticks: the longest time
// the loop could not run. Goal: the stall at most 1.5 times the render alone (medians).
// Needs a display; without one it runs itself again under xvfb-run.
#include <glibmm/main.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/gui/xvfb_rerun.h"
#include "client/core/history.h"
#include "client/gui/history_page.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadings = 7 * 24 * 360;  // one week, one reading every 10 s
constexpr int kSpan = 604800;
constexpr int kWidth = 1200, kHeight = 800;
constexpr int kRounds = 9;
constexpr double kGoal = 1.5;
constexpr const char* kUnderXvfb = "TERVOLAN_BENCH_UNDER_XVFB";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A GET /api/data reply for one device: oldest first, pascal, numbers as the server writes them.
std::string make_body(gint64 now) {
  std::string body = "{\"meta\":{\"timestamp\":" + std::to_string(now) + "},\"data\":[";
  body.reserve(80 * kReadings);
  char t[G_ASCII_DTOSTR_BUF_SIZE], p[G_ASCII_DTOSTR_BUF_SIZE], h[G_ASCII_DTOSTR_BUF_SIZE];
  char row[160];
  for (int i = 0; i < kReadings; ++i) {
    int age = (kReadings - 1 - i) * 10;
    double day = 2 * G_PI * static_cast<double>(now - age) / 86400;
    g_ascii_formatd(t, sizeof t, "%.2f", 21 + 4 * std::sin(day) + 0.1 * std::sin(i * 0.7));
    g_ascii_formatd(p, sizeof p, "%.0f", 101300 + 800 * std::cos(day / 3) + 5 * std::sin(i * 1.3));
    g_ascii_formatd(h, sizeof h, "%.1f", 48 - 12 * std::sin(day) + 0.4 * std::sin(i * 0.9));
    std::snprintf(row, sizeof row, "%s{\"age\":%d,\"T\":%s,\"P\":%s,\"H\":%s}", i ? "," : "", age,
                  t, p, h);
    body += row;
  }
  body += "]}";
  return body;
}

// Records the largest gap between the ticks of a 1 ms high-priority timeout.
class StallMeter {
 public:
  StallMeter() {
    source_ = Glib::signal_timeout().connect(
        [this] {
          Clock::time_point now = Clock::now();
          double gap = std::chrono::duration<double, std::milli>(now - last_).count();
          largest_ = std::max(largest_, gap);
          last_ = now;
          return true;
        },
        1, Glib::PRIORITY_HIGH);
  }
  ~StallMeter() { source_.disconnect(); }
  void reset() {
    last_ = Clock::now();
    largest_ = 0;
  }
  // The largest gap since reset(), counting the time up to now as a gap too.
  double largest() const { return std::max(largest_, ms_since(last_)); }

 private:
  sigc::connection source_;
  Clock::time_point last_ = Clock::now();
  double largest_ = 0;
};

// Times of one round, in milliseconds.
struct Round {
  double stall = 0;  // largest tick gap from the start of the work until after the draw
  double parse = 0, show = 0, draw = 0;
};

class Bench {
 public:
  explicit Bench(std::string body) : body_(std::move(body)) {
    window_.set_default_size(kWidth, kHeight);
    window_.add(page_);
    page_.time_span_combo().set_active_id(std::to_string(kSpan));
    page_.pressure_toggle().set_active(true);  // all three curves: the most to draw
    PlotwickCanvas& canvas = page_.history_canvas();
    canvas.signal_before_draw().connect([this](int, int) { draw_start_ = Clock::now(); });
    // Connected after the canvas's own handler, so it runs once the plot is drawn.
    canvas.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>&) {
      last_draw_ms_ = ms_since(draw_start_);
      drawn_ = true;
      return false;
    });
    window_.show_all();
  }

  // Waits until the window has been drawn once with data (fonts loaded, sizes settled).
  bool warm_up() {
    auto history = tervolan_history_read(body_, false);
    if (!history) return false;
    page_.show(*history);
    return wait_for_draw();
  }

  // One draw of the plot as it is.
  Round render_alone() {
    Round r;
    meter_.reset();
    page_.history_canvas().queue_draw();
    wait_for_draw();
    r.stall = last_stall_;
    r.draw = last_draw_ms_;
    return r;
  }

  // The reply arriving: parsed and shown in one main-loop callback, as the core's completion and
  // the window's listener run it, then drawn.
  Round reply_arrives() {
    Round r;
    bool ok = true;
    meter_.reset();
    Glib::signal_idle().connect_once([&] {
      Clock::time_point start = Clock::now();
      auto history = tervolan_history_read(body_, false);
      r.parse = ms_since(start);
      if (!history) {
        ok = false;
        return;
      }
      start = Clock::now();
      page_.show(*history);
      r.show = ms_since(start);
    });
    r.stall = wait_for_draw() && ok ? last_stall_ : -1;
    r.draw = last_draw_ms_;
    return r;
  }

 private:
  // Runs the loop until the canvas has drawn, then a few more ticks so that a stall right after
  // the draw is counted too; the meter's figure is taken then.
  bool wait_for_draw() {
    drawn_ = false;
    Clock::time_point start = Clock::now();
    while (!drawn_ && ms_since(start) < 10000) Gtk::Main::iteration(true);
    Clock::time_point after = Clock::now();
    while (ms_since(after) < 20) Gtk::Main::iteration(false);
    last_stall_ = meter_.largest();
    return drawn_;
  }

  StallMeter meter_;
  double last_stall_ = 0;
  std::string body_;
  Gtk::Window window_;
  TervolanHistoryPage page_;
  Clock::time_point draw_start_ = Clock::now();
  double last_draw_ms_ = 0;
  bool drawn_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // The body first, while the C locale still rules number formatting.
  gint64 now = g_get_real_time() / G_USEC_PER_SEC;
  std::string body = make_body(now);
  if (!gtk_init_check(&argc, &argv)) {
    if (!g_getenv(kUnderXvfb)) tervolan_rerun_under_xvfb(argv, kUnderXvfb);
    std::printf("history_bench: no display and no xvfb-run: skipped\n");
    return 0;
  }
  Gtk::Main::init_gtkmm_internals();
  g_setenv("TERVOLAN_LAN_ADDRESS", "127.0.0.1", FALSE);

  Bench bench(body);
  if (!bench.warm_up()) {
    std::printf("history_bench: the page never drew\n");
    return 1;
  }
  // Alternate round by round, so that both see the same machine load.
  std::vector<Round> alone, arrives;
  for (int i = 0; i < kRounds; ++i) {
    alone.push_back(bench.render_alone());
    arrives.push_back(bench.reply_arrives());
    if (arrives.back().stall < 0) {
      std::printf("history_bench: the reply was not shown\n");
      return 1;
    }
  }
  auto col = [](const std::vector<Round>& rounds, double Round::*field) {
    std::vector<double> v;
    for (const Round& r : rounds) v.push_back(r.*field);
    return v;
  };
  auto worst = [](std::vector<double> v) { return *std::max_element(v.begin(), v.end()); };

  double alone_med = median(col(alone, &Round::stall));
  double stall_med = median(col(arrives, &Round::stall));
  std::printf("%d x %d window, a week: %d readings (%.1f MB reply), 3 curves, %d rounds\n", kWidth,
              kHeight, kReadings, body.size() / 1e6, kRounds);
  std::printf("%-40s %10s %10s\n", "ms", "median", "worst");
  std::printf("%-40s %10.1f %10.1f\n", "render alone: longest stall", alone_med,
              worst(col(alone, &Round::stall)));
  std::printf("%-40s %10.1f %10.1f\n", "  of which the canvas draw",
              median(col(alone, &Round::draw)), worst(col(alone, &Round::draw)));
  std::printf("%-40s %10.1f %10.1f\n", "reply parsed, shown, drawn: longest stall", stall_med,
              worst(col(arrives, &Round::stall)));
  std::printf("%-40s %10.1f %10.1f\n", "  parse (tervolan_history_read)",
              median(col(arrives, &Round::parse)), worst(col(arrives, &Round::parse)));
  std::printf("%-40s %10.1f %10.1f\n", "  show (dataset, axis, y fit)",
              median(col(arrives, &Round::show)), worst(col(arrives, &Round::show)));
  std::printf("%-40s %10.1f %10.1f\n", "  the canvas draw", median(col(arrives, &Round::draw)),
              worst(col(arrives, &Round::draw)));
  std::vector<double> block;  // the three steps as if nothing could run between them
  for (const Round& r : arrives) block.push_back(r.parse + r.show + r.draw);
  std::printf("%-40s %10.1f %10.1f\n", "  parse + show + draw, summed", median(block),
              worst(block));
  std::printf("%-40s %9.2fx\n", "ratio (medians)", stall_med / alone_med);
  std::printf("goal: stall at most %.1fx the render alone: %s\n", kGoal,
              stall_med / alone_med <= kGoal ? "met" : "MISSED");
  return 0;
}
