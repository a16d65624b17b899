/*
 * Keeps the load constant by letting a client's reply trigger that client's next post. `sent_` is
 * counted when a request leaves, so 3 clients with a limit of 5 send 3, then 2, then only wait.
 * The run ends once no more may be sent and `in_flight_` is back to 0.
 */
#include "tools/sim/sim_load.h"

SimLoad::SimLoad(SimHttp& http, SimReport& report, std::vector<std::string> macs, int max_requests,
                 unsigned seed)
    : http_(http), report_(report), macs_(std::move(macs)), max_requests_(max_requests) {
  for (size_t i = 0; i < macs_.size(); ++i) sensors_.emplace_back(seed + static_cast<unsigned>(i));
}

void SimLoad::start(std::function<void()> finished) {
  finished_ = std::move(finished);
  for (size_t i = 0; i < macs_.size(); ++i) post(i);
  maybe_finish();
}

void SimLoad::stop() {
  stopped_ = true;
  maybe_finish();
}

void SimLoad::post(size_t client) {
  if (stopped_ || (max_requests_ > 0 && sent_ >= max_requests_)) return;
  ++sent_;
  ++in_flight_;
  SimReadings r = sensors_[client].measure();
  std::string body = sim_data_body(macs_[client], 0, r);
  // The callback uses `this`, so the SimLoad must outlive its requests.
  http_.send("POST", "/api/data", body, [this, client, body](const SimReply& reply) {
    report_.record("POST /api/data", macs_[client], body, reply);
    --in_flight_;
    post(client);
    maybe_finish();
  });
}

void SimLoad::maybe_finish() {
  bool done = stopped_ || (max_requests_ > 0 && sent_ >= max_requests_) || macs_.empty();
  if (done && in_flight_ == 0 && finished_) {
    // Taken out before the call, so a nested or later check cannot run it twice.
    auto finished = std::move(finished_);
    finished_ = nullptr;
    finished();
  }
}
