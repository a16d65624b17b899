// The window's memory: the main window in-process over the core, connected to a real server on
// loopback, first with the History's default hour, then with a week of 10-second readings
// (60,480) in it. The peak resident size (VmHWM) after each is reported. Needs a display;
// without one it runs itself again under xvfb-run.
#include <glib.h>
#include <gtkmm/main.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "bench/bench_db.h"
#include "bench/gui/xvfb_rerun.h"
#include "client/core/http_soup.h"
#include "client/core/settings.h"
#include "client/gui/main_window.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRows = 7 * 24 * 360;  // one week, one reading every 10 s
constexpr const char* kUnderXvfb = "TERVOLAN_WINDOW_MEMORY_BENCH_UNDER_XVFB";

// A field of /proc/self/status in kB ("VmHWM"), or -1.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Runs the main loop until `done` holds or `seconds` passed; whether it holds.
bool run_until(const std::function<bool()>& done, double seconds) {
  gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (!done() && g_get_monotonic_time() < deadline) {
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    g_usleep(2000);
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    if (!g_getenv(kUnderXvfb)) tervolan_rerun_under_xvfb(argv, kUnderXvfb);
    std::printf("window_memory_bench: no display and no xvfb-run: skipped\n");
    return 0;
  }
  Gtk::Main::init_gtkmm_internals();
  TempDir dir;
  // The settings go to a folder of the bench's own, before GLib reads where they live.
  g_setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), TRUE);
  g_setenv("TERVOLAN_LAN_ADDRESS", "127.0.0.1", TRUE);
  std::string db = dir.file("bench.db");
  bench_db_create(db, "bench", "secret");
  ServerProcess server(db);
  if (!server.ready()) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }
  http_request(server.port(), "POST", "/api/data", "bench:secret",
               R"({"mac":"0123456789ab","T":21.5,"P":101325,"H":40})");
  gint64 now = g_get_real_time() / G_USEC_PER_SEC;
  fixture_db_exec(db, "DELETE FROM data");
  fixture_db_exec(db,
                  "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < " +
                      std::to_string(kRows - 1) +
                      ") INSERT INTO data (device_id, timestamp, temperature, pressure, humidity) "
                      "SELECT 1, " +
                      std::to_string(now - 30) +
                      " - i * 10, 21 + (i % 8640) * 0.0005, 101325 + (i % 50), 45 + (i % 40) * 0.1 "
                      "FROM seq");

  GSettings* settings = tervolan_settings_open(TERVOLAN_BIN_DIR);
  if (!settings) return 1;
  g_settings_set_string(settings, "rest-addr", "127.0.0.1");
  g_settings_set_int(settings, "rest-port", server.port());
  g_settings_set_string(settings, "rest-user", "bench");
  g_settings_set_string(settings, "rest-pass", "secret");
  g_settings_set_string(settings, "device-name", "01:23:45:67:89:ab");
  long start = status_kb("VmHWM");
  long hour = -1, week = -1;
  {
    TervolanMainWindow window(TERVOLAN_BIN_DIR);
    window.resize(1200, 800);
    TervolanApplication app(settings, tervolan_http_soup_new(), window);
    window.attach(app);
    auto readings = [&] {
      auto dset = window.history_page().temperature_set().get_dset();
      return dset ? dset->get_column("age")->values().size() : 0;
    };
    if (run_until([&] { return readings() >= 300; }, 30)) {
      run_until([] { return false; }, 1);
      hour = status_kb("VmHWM");
      window.history_page().time_span_combo().set_active_id("604800");
      if (run_until([&] { return readings() >= kRows - 10; }, 60)) {
        run_until([] { return false; }, 2);  // drawn
        week = status_kb("VmHWM");
      }
    }
  }
  if (hour < 0 || week < 0) {
    std::fprintf(stderr, "window_memory_bench: the History never arrived\n");
    return 1;
  }
  std::printf("tervolan window in-process, peak resident size (VmHWM), 1200 x 800\n");
  std::printf("  before the window:                        %6.1f MB\n", start / 1024.0);
  std::printf("  History of the last hour (360 readings):  %6.1f MB\n", hour / 1024.0);
  std::printf("  History of a week (60,480 readings):      %6.1f MB\n", week / 1024.0);
  return 0;
}
