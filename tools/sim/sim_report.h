// SimReport: what the simulator sent and what it got back. It echoes each exchange as one line
// (unless quiet), counts statuses and latencies per kind of request, and prints the summary.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/sim/sim_http.h"

class SimReport {
 public:
  // Lines go to `out`; `quiet` keeps only the summary and the device events.
  explicit SimReport(FILE* out = stdout, bool quiet = false) : out_(out), quiet_(quiet) {}

  // Records one exchange of `kind` ("POST /api/data") from device `mac` with its request body.
  void record(const std::string& kind, const std::string& mac, const std::string& body,
              const SimReply& reply);
  // Prints a device event that is not a request ("applied update_interval = 5").
  void event(const std::string& mac, const std::string& text);

  int requests() const;
  // Requests without a 2xx reply, transport failures included.
  int failures() const;
  // The latencies (ms) of the requests of `kind`, in the order they completed.
  const std::vector<double>& latencies(const std::string& kind) const;
  // The table of requests, statuses and latencies per kind, with the request rate over `seconds`.
  void print_summary(double seconds) const;

  // The `p`-th percentile (0 to 100, nearest rank) of `values`; 0 for none.
  static double percentile(std::vector<double> values, double p);

 private:
  struct Kind {
    int requests = 0;
    int failures = 0;
    std::map<guint, int> statuses;  // 0: transport failure
    std::vector<double> latencies;
  };

  FILE* out_;
  bool quiet_;
  std::map<std::string, Kind> kinds_;
};
