// What the core tells its front end, the window or the command line: domain events, never
// widgets. Every method has a default that does nothing (warnings go to the GLib log), so a front
// end overrides only what it shows.
#pragma once

#include <string>
#include <vector>

#include "client/core/device_list.h"

struct TervolanHistory;

class TervolanCoreListener {
 public:
  virtual ~TervolanCoreListener() = default;

  // A server passed its test; every request now goes to it.
  virtual void server_accepted(const std::string& address, int api_version);
  // The accepted server was forgotten (a LAN scan started).
  virtual void server_lost() {}
  // A LAN scan ended; `found` when it accepted a server.
  virtual void scan_finished(bool found) { (void)found; }
  // The device list arrived; `selected` is the device chosen by the remembered name (0: none).
  virtual void devices_changed(const std::vector<TervolanDeviceEntry>& devices, int selected) {
    (void)devices, (void)selected;
  }
  // The newest measurement of a device.
  virtual void current_data(int device, const TervolanCurrentData& data) {
    (void)device, (void)data;
  }
  // The newest battery record of a device.
  virtual void current_battery(int device, const TervolanCurrentBattery& battery) {
    (void)device, (void)battery;
  }
  // New History data for a device (a newer measurement arrived, or the span changed).
  virtual void history_changed(int device, const TervolanHistory& history) {
    (void)device, (void)history;
  }
  // The server refused the credentials. Returns true when new ones were set, so that the
  // refused request is sent once more; the window opens its connection dialog and returns false.
  virtual bool login_needed() { return false; }
  // A failure worth showing; by default logged as a warning.
  virtual void warning(const std::string& text);
};
