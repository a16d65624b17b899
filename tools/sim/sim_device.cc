/*
 * Runs one simulated sensor from two one-shot timers that re-arm themselves: one fills a buffer
 * with measurements, the other turns that buffer, a battery report and a message fetch into
 * requests. They all pass through one first-in, first-out queue, and the next leaves only when the
 * reply to the last has arrived. Fetched messages can change the intervals, restart the timers and
 * queue further requests behind those already waiting. Callbacks hold a bare pointer to the
 * device, so it must outlive its request in flight.
 */
#include "tools/sim/sim_device.h"

#include <algorithm>
#include <cmath>

namespace {

// Measurements kept while the server is out of reach; older ones are dropped.
constexpr size_t kMaxBuffered = 1000;

}  // namespace

SimDevice::SimDevice(SimEnv& env, std::string mac, SimIntervals intervals, int firmware,
                     unsigned seed)
    : env_(env), mac_(std::move(mac)), intervals_(intervals), firmware_(firmware), sensor_(seed) {}

// Removes the timers, whose callbacks would otherwise run on a destroyed device.
SimDevice::~SimDevice() {
  stop();
}

void SimDevice::start() {
  running_ = true;
  self_report();
  // Measuring before the timer starts means even the earliest upload has a reading to send.
  measure();
  measure_id_ = arm(intervals_.measure, 1.0, on_measure);
  // Devices switched on together still spread their uploads over the interval.
  double offset = 0.1 + 0.9 * g_random_double();
  // With an interval of 30 s at rate 1, the first upload comes between 3 and 30 s after the start.
  // The offset comes from GLib's global generator, not from the device's seed.
  upload_id_ = arm(intervals_.update, offset, on_upload);
}

void SimDevice::stop() {
  running_ = false;
  if (measure_id_) g_source_remove(measure_id_);
  if (upload_id_) g_source_remove(upload_id_);
  // Zeroed ids make a repeated stop harmless, as when the destructor follows cancel.
  measure_id_ = upload_id_ = 0;
}

// Converts device seconds to real milliseconds: 30 s at rate 10 gives 3000 ms. The lower bound of
// 1 ms keeps a zero interval from firing without pause, and the upper bound keeps the value within
// guint.
guint SimDevice::arm(int seconds, double fraction, GSourceFunc callback) {
  double ms = std::max(1.0, seconds * fraction * 1000.0 / env_.rate);
  return g_timeout_add(static_cast<guint>(std::min(ms, 1e9)), callback, this);
}

gboolean SimDevice::on_measure(gpointer self) {
  auto* device = static_cast<SimDevice*>(self);
  device->measure();
  // Arming a new timer each time, instead of repeating the old one, picks up the current interval.
  device->measure_id_ = device->arm(device->intervals_.measure, 1.0, on_measure);
  return G_SOURCE_REMOVE;
}

gboolean SimDevice::on_upload(gpointer self) {
  auto* device = static_cast<SimDevice*>(self);
  device->upload();
  device->upload_id_ = device->arm(device->intervals_.update, 1.0, on_upload);
  return G_SOURCE_REMOVE;
}

// Scales real time by the rate, so a reading taken 2 real seconds ago at rate 10 is 20 s old.
gint64 SimDevice::age_of(gint64 taken_us) const {
  double seconds = (g_get_monotonic_time() - taken_us) / 1e6 * env_.rate;
  return static_cast<gint64>(std::llround(seconds));
}

// Final for this device: enqueue refuses everything from now on, including follow-ups from a reply
// still to come. The device is not idle until that reply arrives.
void SimDevice::cancel() {
  stop();
  cancelled_ = true;
  queue_.clear();
}

void SimDevice::enqueue(Request request) {
  if (cancelled_) return;
  queue_.push_back(std::move(request));
  pump();
}

void SimDevice::pump() {
  if (sending_ || queue_.empty()) return;
  sending_ = true;
  Request request = std::move(queue_.front());
  queue_.pop_front();
  // The body is built only now, so time spent in the queue counts towards a measurement's age.
  std::string body = request.body ? request.body() : "";
  // Dropping the query groups requests in the report: "/api/messages?mac=..." becomes "GET
  // /api/messages". Without a '?' the whole target is kept.
  std::string kind =
      std::string(request.method) + " " + request.target.substr(0, request.target.find('?'));
  if (kind.rfind("GET /fw/", 0) == 0) kind = "GET /fw";
  auto then = std::move(request.then);
  env_.http.send(request.method, request.target, body,
                 [this, kind, body, then](const SimReply& reply) {
                   env_.report.record(kind, mac_, body, reply);
                   // Cleared before `then` runs, so a request queued there can start the next send
                   // at once; the pump below then finds `sending_` set and does nothing.
                   sending_ = false;
                   if (then) then(reply);
                   pump();
                 });
}

void SimDevice::measure() {
  if (buffered_.size() >= kMaxBuffered) buffered_.pop_front();
  buffered_.push_back({g_get_monotonic_time(), sensor_.measure()});
}

// Each measurement becomes its own request. Measuring every 10 s and uploading every 30 s gives
// about three data posts per round, then the battery, then the message fetch.
void SimDevice::upload() {
  while (!buffered_.empty()) {
    Measurement m = buffered_.front();
    buffered_.pop_front();
    enqueue({"POST", "/api/data",
             [this, m] { return sim_data_body(mac_, age_of(m.taken_us), m.readings); }, nullptr});
  }
  SimBattery battery = sensor_.battery();
  enqueue({"POST", "/api/power",
           [this, battery] {
             return "{\"mac\":\"" + mac_ + "\",\"V\":" + sim_number(battery.voltage) +
                    ",\"p\":" + sim_number(battery.percent) +
                    ",\"alert\":" + (battery.alert ? "true" : "false") + "}";
           },
           nullptr});
  enqueue({"GET", "/api/messages?mac=" + mac_, nullptr,
           [this](const SimReply& reply) { handle_messages(reply); }});
}

// The fields are read when the request leaves, so a report that waited in the queue carries the
// latest intervals and firmware.
void SimDevice::self_report() {
  enqueue({"PATCH", "/api/devices",
           [this] {
             return "{\"mac\":\"" + mac_ +
                    "\",\"update_interval\":" + std::to_string(intervals_.update) +
                    ",\"measure_interval\":" + std::to_string(intervals_.measure) +
                    ",\"rescan_interval\":" + std::to_string(intervals_.rescan) +
                    ",\"firmware\":" + std::to_string(firmware_) + "}";
           },
           nullptr});
}

void SimDevice::handle_messages(const SimReply& reply) {
  // After a failed fetch nothing is acknowledged; the next upload asks again.
  if (!reply.ok()) return;
  bool changed = false;
  for (const SimQueued& queued : sim_queued_from_reply(reply.body)) {
    SimMessage message = sim_message_parse(queued.text);
    if (message.kind == SimMessage::Kind::kOta) {
      // The image comes from the server's static root; only a delivered image counts.
      int id = queued.id, version = message.firmware;
      // The acknowledgement waits for the download. On success the new firmware number is queued
      // first, so it goes out ahead of the acknowledgement.
      enqueue({"GET", "/fw/" + message.file, nullptr, [this, id, version](const SimReply& image) {
                 bool ok = image.ok() && !image.body.empty();
                 if (ok) {
                   firmware_ = version;
                   env_.report.event(mac_, "upgraded to firmware " + std::to_string(version));
                   self_report();
                 }
                 acknowledge(id, ok);
               }});
      continue;
    }
    bool ok = apply(queued);
    changed = changed || (ok && message.kind == SimMessage::Kind::kSetInterval);
    acknowledge(queued.id, ok);
  }
  // One report covers all interval changes in the reply: two changes give two acknowledgements and
  // a single report.
  if (changed) self_report();
}

bool SimDevice::apply(const SimQueued& queued) {
  SimMessage message = sim_message_parse(queued.text);
  switch (message.kind) {
    case SimMessage::Kind::kSetInterval: {
      // Any name other than the first two selects the rescan interval, which has no timer to
      // restart.
      int* field = message.interval == "update_interval"    ? &intervals_.update
                   : message.interval == "measure_interval" ? &intervals_.measure
                                                            : &intervals_.rescan;
      *field = message.seconds;
      // The new schedule starts now, not after the old period has run out.
      if (running_ && field == &intervals_.update) {
        // `running_` tells that the timer id is live; after stop only the stored interval changes.
        g_source_remove(upload_id_);
        upload_id_ = arm(intervals_.update, 1.0, on_upload);
      }
      if (running_ && field == &intervals_.measure) {
        g_source_remove(measure_id_);
        measure_id_ = arm(intervals_.measure, 1.0, on_measure);
      }
      env_.report.event(mac_,
                        "applied " + message.interval + " = " + std::to_string(message.seconds));
      return true;
    }
    case SimMessage::Kind::kSave:
      env_.report.event(mac_, "saved settings");
      return true;
    case SimMessage::Kind::kIdentify:
      env_.report.event(mac_, "identifying for " + std::to_string(message.seconds) + " s");
      return true;
    // handle_messages deals with firmware messages before calling apply, so here they are refused
    // like unknown ones.
    case SimMessage::Kind::kOta:
    case SimMessage::Kind::kUnknown:
      break;
  }
  env_.report.event(mac_, "refused message " + queued.text);
  return false;
}

void SimDevice::acknowledge(int id, bool ok) {
  std::string body = "{\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") + "}";
  enqueue({"PUT", "/api/messages", [body] { return body; }, nullptr});
}
