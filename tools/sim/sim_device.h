// SimDevice: one simulated sensor. It measures on its own schedule, uploads its buffered
// measurements with their ages, reports its battery, fetches and acknowledges its queued
// messages (applying interval changes to its schedule) and reports its intervals and firmware.
// Like the real firmware it has one request in flight at a time.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <string>

#include "tools/sim/sim_http.h"
#include "tools/sim/sim_messages.h"
#include "tools/sim/sim_report.h"
#include "tools/sim/sim_values.h"

// What all devices of a run share.
struct SimEnv {
  SimHttp& http;
  SimReport& report;
  double rate = 1;  // device seconds per real second
};

// A device's schedule in (device) seconds.
struct SimIntervals {
  int update = 30;   // between uploads (measurements, battery, messages)
  int measure = 10;  // between measurements
  int rescan = 300;  // between WiFi scans; only reported
};

class SimDevice {
 public:
  SimDevice(SimEnv& env, std::string mac, SimIntervals intervals, int firmware, unsigned seed);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Reports the device's settings, takes a first measurement and starts the schedule.
  void start();
  // Ends the schedule; what is already queued still goes out.
  void stop();
  // Drops everything queued and sends nothing more.
  void cancel();
  // Nothing queued and nothing in flight.
  bool idle() const { return !sending_ && queue_.empty(); }

  const std::string& mac() const { return mac_; }
  const SimIntervals& intervals() const { return intervals_; }
  int firmware() const { return firmware_; }

 private:
  struct Request {
    const char* method;
    std::string target;
    std::function<std::string()> body;  // made when the request leaves, so ages are current
    std::function<void(const SimReply&)> then;
  };
  struct Measurement {
    gint64 taken_us;  // monotonic
    SimReadings readings;
  };

  void enqueue(Request request);
  void pump();
  guint arm(int seconds, double fraction, GSourceFunc callback);
  static gboolean on_measure(gpointer self);
  static gboolean on_upload(gpointer self);
  void measure();
  void upload();
  void self_report();
  void handle_messages(const SimReply& reply);
  // Acts on one message; false when the device cannot (the message stays pending).
  bool apply(const SimQueued& queued);
  void acknowledge(int id, bool ok);
  // Seconds of device time since `taken_us`.
  gint64 age_of(gint64 taken_us) const;

  SimEnv& env_;
  std::string mac_;
  SimIntervals intervals_;
  int firmware_;
  SimSensor sensor_;
  std::deque<Measurement> buffered_;
  std::deque<Request> queue_;
  bool sending_ = false;
  bool running_ = false;
  bool cancelled_ = false;
  guint measure_id_ = 0;
  guint upload_id_ = 0;
};
