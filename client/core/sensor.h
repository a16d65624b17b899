// Setting a sensor up over the serial link: the single commands, the server credentials, where the
// server is, and the WiFi setup that hands over all of it and tells the sensor to join. Every
// instruction is one line (client/serial/sensor_lines.h); the client waits for no answer, and what
// the sensor prints comes back on the console. Each operation tells whether all it wrote went out.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

#include "client/core/connection.h"
#include "client/serial/usb_link.h"

// The login a sensor posts with.
struct TervolanSensorAuth {
  std::string user;
  std::string password;
};

// How getting the sensor's login ended.
enum class TervolanSensorLoginOutcome {
  kOk,
  kNoLogin,      // no login for the server is stored: there is nothing to make one with
  kUnsupported,  // the server answered 404: it is older and cannot make sensor logins
  kFailed,       // any other failure (already told as a warning)
};

struct TervolanSensorLogin {
  TervolanSensorLoginOutcome outcome = TervolanSensorLoginOutcome::kFailed;
  TervolanSensorAuth auth;  // with kOk
};

class TervolanSensor {
 public:
  // All three outlive the sensor.
  TervolanSensor(TervolanUsbLink& link, TervolanConnection& connection, GSettings* settings)
      : link_(link), connection_(connection), settings_(settings) {}

  // {"cmd":NAME}: "save", "reboot", "reset" or "connect".
  bool send_cmd(const std::string& name);
  // {"set":VARIABLE,"value":VALUE}.
  bool send_set(const std::string& variable, const std::string& value);
  // The login to give a sensor: by default a new sensor login of the person's user, made by the
  // server (POST /api/sensor-logins), which may post readings and nothing else; with `own_login`
  // the person's own login. `done` runs once, later or at once (no login stored). The sensor
  // login's password is neither stored nor logged.
  void sensor_login(bool own_login, std::function<void(const TervolanSensorLogin& login)> done);
  // "b64_auth" from `auth`; false, sending nothing, when its user is empty (a sensor posting
  // with an empty user is refused by the server on every post).
  bool send_auth(const TervolanSensorAuth& auth);
  // "b64_auth" from the user and password the client itself uses with the server.
  bool send_auth();
  // "server_port", then "server_ip": the accepted server's address, or this machine's LAN address
  // when the server runs here (the sensor cannot reach a loopback address). Sends nothing and
  // returns false when no server is known or the LAN address cannot be found.
  bool send_server();
  // The WiFi setup: stores the network name in "wifi-ssid" (and the password in "wifi-pass" when
  // `remember_password`; otherwise a stored password stays), then sends the network name, the
  // password, the login `auth` (see sensor_login), the server and "connect", stopping at the
  // first that fails. Nothing is stored or sent when `auth` has no user.
  bool wifi_setup(const std::string& ssid, const std::string& password, bool remember_password,
                  const TervolanSensorAuth& auth);

  // Told each time "connect" went out: the sensor is about to join and post.
  void set_connect_sent(std::function<void()> hook) { connect_sent_ = std::move(hook); }

  // The server address the sensor is given, or "" (logged) when there is none.
  std::string server_address_for_sensor() const;

 private:
  TervolanUsbLink& link_;
  TervolanConnection& connection_;
  GSettings* settings_;
  std::function<void()> connect_sent_;
};
