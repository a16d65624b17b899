/*
 * Probes the 254 addresses through a sliding window. start() fixes the prefix and launch() fills
 * the window; each answer reaches probed(), which records it and either ends the scan through
 * finish() or calls launch() to refill the free slot. The progress lives in one State object, and
 * state_ is set only while a scan runs.
 */
#include "client/core/lan_scan.h"

#include "client/core/discovery.h"
#include "common/c_ptr.h"
#include "common/log.h"

struct TervolanLanScan::State {
  std::string prefix;  // "192.168.1."
  int next = 1;        // the next last octet to probe
  int in_flight = 0;
  // For each last octet 1..254: not yet known, failed, or the negotiated version.
  std::vector<std::optional<std::optional<int>>> results =
      std::vector<std::optional<std::optional<int>>>(255);
  int decided = 1;  // every octet below this one failed
  std::function<void(bool found)> done;
};

TervolanLanScan::TervolanLanScan(TervolanConnection& connection, TervolanCoreListener& listener)
    : connection_(connection), listener_(listener) {}

TervolanLanScan::~TervolanLanScan() = default;

bool TervolanLanScan::start(std::function<void(bool found)> done) {
  if (state_) return false;
  GObjectPtr<GInetAddress> mine(tervolan_get_my_ip());
  if (!mine) {
    listener_.warning("Cannot determine the local IPv4 address");
    return false;
  }
  // Comes after the address check, so a scan that cannot start leaves the current server in place.
  connection_.forget();
  GCharPtr text(g_inet_address_to_string(mine.get()));
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "My IP is %s\n", text.get());
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Scanning for server...\n");
  const guint8* octets = g_inet_address_to_bytes(mine.get());
  state_ = std::make_shared<State>();
  state_->prefix = std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
                   std::to_string(octets[2]) + ".";
  state_->done = std::move(done);
  range_ = state_->prefix + "1-254";
  launch();
  return true;
}

void TervolanLanScan::launch() {
  std::shared_ptr<State> state = state_;
  while (state->in_flight < kParallel && state->next <= 254) {
    int octet = state->next++;
    ++state->in_flight;
    // A probe that answers after its scan ended (or after the next scan began) is ignored.
    std::weak_ptr<State> weak = state;
    connection_.probe(state->prefix + std::to_string(octet), kProbeDeadlineMs,
                      [this, weak, octet](std::optional<int> api) {
                        std::shared_ptr<State> alive = weak.lock();
                        if (alive && alive == state_) probed(octet, api);
                      });
  }
}

void TervolanLanScan::probed(int octet, std::optional<int> api) {
  State& state = *state_;
  --state.in_flight;
  // A failed probe fills the outer optional with an empty inner one, which tells it from a probe
  // still under way.
  state.results[octet] = api;
  // Accept the lowest passing address once every lower one has failed.
  while (state.decided <= 254 && state.results[state.decided]) {
    if (*state.results[state.decided]) {
      // finish() lets go of the State behind `state`, so it must not be used afterwards.
      finish(state.decided, **state.results[state.decided]);
      return;
    }
    ++state.decided;
  }
  if (state.decided > 254) {
    finish(std::nullopt, std::nullopt);
    return;
  }
  launch();
}

void TervolanLanScan::finish(std::optional<int> found_octet, std::optional<int> api) {
  // Emptied before the callbacks run, so that `done` can start a new scan; the local pointer keeps
  // the prefix and `done` alive until the end.
  std::shared_ptr<State> state = std::move(state_);
  if (found_octet) connection_.accept(state->prefix + std::to_string(*found_octet), *api);
  listener_.scan_finished(found_octet.has_value());
  if (state->done) state->done(found_octet.has_value());
}
