// tervolan-sim: simulates sensor devices of one user against a tervoland server, as a test
// peer and as a load generator.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "common/c_ptr.h"
#include "tools/sim/sim_device.h"
#include "tools/sim/sim_load.h"
#include "tools/sim/sim_options.h"
#include "tools/sim/sim_serial.h"

namespace {

// How long requests still queued at the end may take before they are cancelled.
constexpr guint kGraceMs = 5000;

// The end of a run: once `settled` holds (checked every 20 ms) the loop quits; what is still open
// after the grace period is cancelled and the run counts as aborted.
struct RunEnd {
  // Borrowed: the GMainLoopPtr in main or run_serial owns the loop and outlives this struct.
  GMainLoop* loop;
  std::function<bool()> settled;
  std::function<void()> cancel;
  // Set by the first finish and not reset, so a run ends once however many triggers fire.
  bool stopping = false;
  // Set only by the grace timer; it turns the exit code into 1 even if no request failed.
  bool aborted = false;
};

// Waits for the last replies, then ends the loop; false when the end had begun already.
bool finish(RunEnd& end) {
  // The duration timer, a signal and the request limit can each ask for the end; only the first
  // may install the two timers below.
  if (end.stopping) return false;
  end.stopping = true;
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* e = static_cast<RunEnd*>(data);
        if (!e->settled()) return G_SOURCE_CONTINUE;
        g_main_loop_quit(e->loop);
        return G_SOURCE_REMOVE;
      },
      &end);
  // This timer does not quit the loop itself. Cancelling empties the queues and makes open
  // requests fail, and the 20 ms check above then finds the run settled. Both timers keep a
  // pointer to `end`, so it must live until the loop has returned.
  g_timeout_add(
      kGraceMs,
      [](gpointer data) -> gboolean {
        auto* e = static_cast<RunEnd*>(data);
        e->aborted = true;
        e->cancel();
        return G_SOURCE_REMOVE;
      },
      &end);
  return true;
}

// Bundles what the GLib callbacks need, since they get a single pointer. It owns nothing: the
// pointers lead to locals of main. `load` stays null without flood mode, and `report` stays null
// without a request limit.
struct Run {
  SimHttp* http;
  std::vector<std::unique_ptr<SimDevice>>* devices;
  SimLoad* load;
  RunEnd end;
  SimReport* report = nullptr;
  int max_requests = 0;
};

// In flood mode the device list is empty, so the count of requests in flight decides alone.
bool settled(const Run& run) {
  if (run.http->in_flight() > 0) return false;
  for (const auto& device : *run.devices)
    if (!device->idle()) return false;
  return true;
}

// Stopping a device ends only its timers, so requests already queued still go out, and finish
// waits for them up to the grace period.
void begin_stop(Run& run) {
  if (!finish(run.end)) return;
  for (const auto& device : *run.devices) device->stop();
  if (run.load) run.load->stop();
}

// One sensor on a serial line: it posts only once it has been told where and as whom, so the
// run has no server of its own.
struct SerialRun {
  SimSerialSensor* sensor;
  RunEnd end;
};

void begin_serial_stop(SerialRun& run) {
  if (finish(run.end)) run.sensor->stop();
}

// Calls `Stop` on `run` when `duration` seconds have passed (when positive), and on every
// SIGINT or SIGTERM.
template <typename R, void (*Stop)(R&)>
void stop_on_time_or_signal(double duration, R& run) {
  // With a duration of zero or less there is no timer, and the run lasts until a signal or another
  // trigger ends it. A duration of 2.5 gives 2500 ms.
  if (duration > 0)
    g_timeout_add(
        static_cast<guint>(duration * 1000),
        [](gpointer data) -> gboolean {
          Stop(*static_cast<R*>(data));
          return G_SOURCE_REMOVE;
        },
        &run);
  // The source stays installed, so a second Ctrl-C during the grace period reaches `Stop` again
  // and is ignored through the `stopping` flag.
  auto on_signal = [](gpointer data) -> gboolean {
    Stop(*static_cast<R*>(data));
    return G_SOURCE_CONTINUE;
  };
  // GLib calls the handler from the main loop, not in signal context, so `Stop` may allocate
  // memory and change the devices.
  g_unix_signal_add(SIGINT, on_signal, &run);
  g_unix_signal_add(SIGTERM, on_signal, &run);
}

int run_serial(const SimOptions& options) {
  // Line buffering lets a reader on a pipe see each line at once; it has to be set before the
  // first output.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  SimReport report(stdout, options.quiet);
  SimSerialSensor sensor(
      report, {options.mac_base, options.intervals, options.firmware, options.seed, options.rate});
  std::string error;
  if (!sensor.open(options.serial, error)) {
    fprintf(stderr, "tervolan-sim: %s\n", error.c_str());
    return 1;
  }
  printf("tervolan-sim: one sensor %s on a serial line\nserial: %s\n", options.mac_base.c_str(),
         sensor.client_name().c_str());
  GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  // The lambdas hold the sensor by reference, which works because it is declared before the loop
  // and outlives it.
  SerialRun run{&sensor,
                {loop.get(), [&sensor] { return sensor.idle(); }, [&sensor] { sensor.cancel(); }}};
  gint64 started = g_get_monotonic_time();
  stop_on_time_or_signal<SerialRun, begin_serial_stop>(options.duration, run);
  g_main_loop_run(loop.get());
  report.print_summary((g_get_monotonic_time() - started) / 1e6);
  if (run.end.aborted) printf("requests still open after %u ms were cancelled\n", kGraceMs);
  return report.failures() > 0 || run.end.aborted ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  std::string error;
  // Bad options and a bad server URL exit with 2; a run with failures or cancelled requests exits
  // with 1.
  if (!sim_options_parse(argc, argv, options, error)) {
    fprintf(stderr, "tervolan-sim: %s\nRun '%s --help' for a list of available options.\n",
            error.c_str(), argc > 0 ? argv[0] : "tervolan-sim");
    return 2;
  }
  // Branches off before SimHttp is built, so a serial run does not check the server URL.
  if (!options.serial.empty()) return run_serial(options);
  SimHttp http(options.server, options.user, options.password);
  if (!http.valid()) {
    fprintf(stderr, "tervolan-sim: not an http URL: %s\n", options.server.c_str());
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  SimReport report(stdout, options.quiet);
  SimEnv env{http, report, options.rate};
  GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  // Declared after http, report, env and loop, so the devices are destroyed before them and can
  // still remove their timers and use their references.
  std::vector<std::unique_ptr<SimDevice>> devices;
  std::unique_ptr<SimLoad> load;
  // The two callables start out empty because they capture `run` itself; they are filled in before
  // anything can call them.
  Run run{&http, &devices, nullptr, {loop.get(), nullptr, nullptr}};
  run.end.settled = [&run] { return settled(run); };
  // Devices are cancelled before the session is aborted. The other way round, the failed reply of
  // an aborted request could make its device send the next one in its queue.
  run.end.cancel = [&run] {
    for (const auto& device : *run.devices) device->cancel();
    run.http->abort();
  };

  printf("tervolan-sim: %d device%s from %s as user %s against %s%s\n", options.devices,
         options.devices == 1 ? "" : "s", sim_mac(options.mac_base, 0).c_str(),
         options.user.c_str(), options.server.c_str(), options.flood ? " (flood)" : "");
  gint64 started = g_get_monotonic_time();
  if (options.flood) {
    std::vector<std::string> macs;
    for (int i = 0; i < options.devices; ++i) macs.push_back(sim_mac(options.mac_base, i));
    load = std::make_unique<SimLoad>(http, report, macs, options.requests, options.seed);
    // Has to be set before start, because begin_stop, which start receives as its callback,
    // reaches the load through this pointer.
    run.load = load.get();
    load->start([&run] { begin_stop(run); });
  } else {
    // Each device gets its own seed, so their readings differ: seed 7 with three devices gives 7,
    // 8 and 9.
    for (int i = 0; i < options.devices; ++i)
      devices.push_back(std::make_unique<SimDevice>(env, sim_mac(options.mac_base, i),
                                                    options.intervals, options.firmware,
                                                    options.seed + static_cast<unsigned>(i)));
    for (const auto& device : devices) device->start();
    // The limit is a threshold, not a cap. It is checked every 10 ms, and requests queued by then
    // still go out, so the total can end above it.
    if (options.requests > 0) {
      run.max_requests = options.requests;
      run.report = &report;
      g_timeout_add(
          10,
          [](gpointer data) -> gboolean {
            auto* r = static_cast<Run*>(data);
            if (r->report->requests() < r->max_requests) return G_SOURCE_CONTINUE;
            begin_stop(*r);
            return G_SOURCE_REMOVE;
          },
          &run);
    }
  }
  stop_on_time_or_signal<Run, begin_stop>(options.duration, run);
  g_main_loop_run(loop.get());
  double seconds = (g_get_monotonic_time() - started) / 1e6;

  report.print_summary(seconds);
  // These values can differ from the options, since devices apply the interval and firmware
  // messages they fetch.
  for (const auto& device : devices)
    printf("%s: update_interval %d, measure_interval %d, rescan_interval %d, firmware %d\n",
           device->mac().c_str(), device->intervals().update, device->intervals().measure,
           device->intervals().rescan, device->firmware());
  if (run.end.aborted) printf("requests still open after %u ms were cancelled\n", kGraceMs);
  return report.failures() > 0 || run.end.aborted ? 1 : 0;
}
