// The search for a server on this machine's /24 network: every address from .1 to .254 is tested
// without blocking the loop, a bounded number at once, each with a short time-out, and the lowest
// address that passes wins, as a scan in ascending order would have it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/connection.h"

class TervolanLanScan {
 public:
  // Tests at once; a silent /24 then takes 254 / kParallel time-outs.
  static constexpr int kParallel = 64;
  static constexpr guint kProbeDeadlineMs = 1000;

  TervolanLanScan(TervolanConnection& connection, TervolanCoreListener& listener);
  ~TervolanLanScan();

  // Starts a scan; false when one is running already or this machine has no LAN address (after
  // the warning). `done` runs when the scan ends, with whether it accepted a server.
  bool start(std::function<void(bool found)> done = {});
  bool running() const { return state_ != nullptr; }
  // The addresses the last scan covered ("192.168.1.1-254"), for messages.
  const std::string& range() const { return range_; }

 private:
  struct State;
  void launch();
  void probed(int octet, std::optional<int> api);
  void finish(std::optional<int> found_octet, std::optional<int> api);

  TervolanConnection& connection_;
  TervolanCoreListener& listener_;
  std::shared_ptr<State> state_;
  std::string range_;
};
