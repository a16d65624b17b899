// SimLoad: the simulator as a load generator. Each device is a client that posts measurements
// back to back (the next one leaves as soon as the previous reply is in), so the number of
// devices is the number of requests in flight. One request per connection, as sensors send them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/sim/sim_http.h"
#include "tools/sim/sim_report.h"
#include "tools/sim/sim_values.h"

class SimLoad {
 public:
  // One client per MAC; at most `max_requests` in all (0: until stopped).
  SimLoad(SimHttp& http, SimReport& report, std::vector<std::string> macs, int max_requests,
          unsigned seed);

  // Starts every client; `finished` runs on the main context when the last reply is in.
  void start(std::function<void()> finished);
  // Sends nothing more; requests in flight still complete.
  void stop();
  int sent() const { return sent_; }

 private:
  void post(size_t client);
  void maybe_finish();

  SimHttp& http_;
  SimReport& report_;
  std::vector<std::string> macs_;
  std::vector<SimSensor> sensors_;
  int max_requests_;
  int sent_ = 0;
  int in_flight_ = 0;
  bool stopped_ = false;
  std::function<void()> finished_;
};
