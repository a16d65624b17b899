// The client's application object: it owns the settings, the network, the connection and every
// part of the core (LAN scan, devices, device and server configuration, exports) and the periodic
// timer. It never prints and never ends the process: the command line (client/cli) and the
// window (client/gui) drive it and hear from it through a TervolanCoreListener.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "client/core/connection.h"
#include "client/core/device_config.h"
#include "client/core/device_list.h"
#include "client/core/export.h"
#include "client/core/http.h"
#include "client/core/lan_scan.h"
#include "client/core/listener.h"
#include "client/core/sensor.h"
#include "client/core/server_config.h"
#include "client/serial/serial_port.h"
#include "client/serial/usb_link.h"
#include "common/c_ptr.h"

class TervolanApplication {
 public:
  // Takes the settings (see tervolan_settings_open), the network and the serial ports;
  // `listener` outlives it.
  TervolanApplication(GSettings* settings, std::unique_ptr<TervolanHttp> http,
                      TervolanCoreListener& listener,
                      std::unique_ptr<TervolanSerialPorts> ports = tervolan_system_ports());
  ~TervolanApplication();
  TervolanApplication(const TervolanApplication&) = delete;
  TervolanApplication& operator=(const TervolanApplication&) = delete;

  GSettings* settings() const { return settings_.get(); }
  TervolanConnection& connection() { return connection_; }
  TervolanLanScan& scan() { return scan_; }
  TervolanDevices& devices() { return devices_; }
  TervolanDeviceOps& device_ops() { return device_ops_; }
  TervolanServerConfigOps& server_config() { return server_config_; }
  TervolanExports& exports() { return exports_; }
  TervolanSerialPorts& ports() { return *ports_; }
  TervolanUsbLink& usb() { return usb_; }
  TervolanSensor& sensor() { return sensor_; }

  // Picks the sensor's serial port among `ports` and stores it in "usb-port" of `settings` (see
  // tervolan_choose_usb_port). Start-up runs it once, before anything opens a port.
  static void scan_usb(GSettings* settings, const TervolanSerialPorts& ports);
  // Opens the port named by `name` ("usb-port" when empty) at "usb-baudrate"; false (logged) when
  // it cannot be opened.
  bool open_usb(const std::string& name = {});
  // Closes the held port, if any.
  void close_usb() { usb_.close(); }

  // Finds a server: the configured address first, then, when `scan_on_failure` is set and the
  // address resolved, a LAN scan.
  void find_server(bool scan_on_failure,
                   std::function<void(TervolanConnection::TestOutcome outcome)> done);
  // Fetches the device list whenever a server is accepted (the window keeps its list current).
  void follow_servers() {
    connection_.set_accepted_hook([this] { devices_.update(); });
  }
  // Starts the periodic timer (every "update-interval" seconds): while no server is known it
  // scans the LAN, otherwise it polls the selected device's readings.
  void start_timer();
  // One tick of the timer; always true (the timer keeps running). For a while after a sensor was
  // told to join the network, each tick also looks for new devices in the list.
  bool on_timeout();
  // How long after "connect" the timer looks for the new sensor.
  static constexpr gint64 kLookForNewDevicesUs = 5 * 60 * G_USEC_PER_SEC;

  // The connection dialog's Apply: stores the values, then resolves and tests the address
  // without blocking.
  void apply_connection(const std::string& address, int port, const std::string& user,
                        const std::string& password,
                        std::function<void(TervolanConnection::TestOutcome outcome)> done);

  // Thin forwards under the names the rest of the program knows.
  bool scan_lan(std::function<void(bool found)> done = {}) { return scan_.start(std::move(done)); }
  void update_devices(TervolanDevices::ListDone done = {}) { devices_.update(std::move(done)); }
  bool server_found() const { return connection_.connected(); }
  int api_version() const { return connection_.api_version(); }

 private:
  static void on_settings_changed(GSettings* settings, const char* key, gpointer self);

  GObjectPtr<GSettings> settings_;
  std::unique_ptr<TervolanHttp> http_;
  TervolanConnection connection_;
  TervolanLanScan scan_;
  TervolanDevices devices_;
  TervolanDeviceOps device_ops_;
  TervolanServerConfigOps server_config_;
  TervolanExports exports_;
  std::unique_ptr<TervolanSerialPorts> ports_;
  TervolanUsbLink usb_;
  TervolanSensor sensor_;
  guint timer_ = 0;
  gint64 look_for_new_devices_until_ = 0;  // monotonic time
};
