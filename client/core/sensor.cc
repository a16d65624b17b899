/*
 * Writes setup instructions to a sensor as single lines over the serial link, and obtains the
 * login and server address they carry. A login from sensor_login() can be passed to wifi_setup(),
 * which chains the smaller sends so that the first failure ends the sequence. Success means only
 * that the lines were written, as no answer is read here. The link, connection and settings are
 * borrowed.
 */
#include "client/core/sensor.h"

#include "client/core/discovery.h"
#include "client/core/json_reader.h"
#include "client/core/text.h"
#include "client/serial/sensor_lines.h"
#include "common/c_ptr.h"
#include "common/log.h"

bool TervolanSensor::send_cmd(const std::string& name) {
  if (!link_.write(tervolan_sensor_cmd_line(name))) return false;
  // The hook runs only once the line has been written, so a failed connect is not reported as
  // sent.
  if (name == "connect" && connect_sent_) connect_sent_();
  return true;
}

bool TervolanSensor::send_set(const std::string& variable, const std::string& value) {
  return link_.write(tervolan_sensor_set_line(variable, value));
}

bool TervolanSensor::send_auth(const TervolanSensorAuth& auth) {
  if (auth.user.empty()) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "No login to give the sensor: its user is empty\n");
    return false;
  }
  return send_set("b64_auth", tervolan_sensor_b64_auth(auth.user, auth.password));
}

bool TervolanSensor::send_auth() {
  return send_auth(TervolanSensorAuth{connection_.user(), connection_.password()});
}

// The stored user is tested before own_login, so asking for the own login with none stored also
// ends in kNoLogin. Both early branches run done before this method returns; otherwise it moves
// into the request's callback.
void TervolanSensor::sensor_login(bool own_login,
                                  std::function<void(const TervolanSensorLogin& login)> done) {
  using Outcome = TervolanSensorLoginOutcome;
  // Without a login of its own the client can neither make a sensor login nor give one.
  if (connection_.user().empty()) {
    done(TervolanSensorLogin{Outcome::kNoLogin, {}});
    return;
  }
  if (own_login) {
    done(TervolanSensorLogin{Outcome::kOk, {connection_.user(), connection_.password()}});
    return;
  }
  // 404 is passed as an expected status because here it is an answer, reported to the caller as
  // kUnsupported.
  connection_.request_expecting(
      404, "POST", "/api/sensor-logins", std::string("{}"), kTervolanReplySmall,
      [done = std::move(done)](const TervolanResult& result) {
        if (result.status == 404) {
          done(TervolanSensorLogin{Outcome::kUnsupported, {}});
          return;
        }
        if (!result.ok()) {
          // The other refusals were told on the way; a refused login asks the window for a new
          // one instead, and the command line has asked already.
          if (result.outcome == TervolanOutcome::kUnauthorized)
            TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Authentication failed\n");
          done(TervolanSensorLogin{Outcome::kFailed, {}});
          return;
        }
        JsonNodePtr root = tervolan_json_parse(result.body);
        JsonObject* object = tervolan_json_root_object(root.get());
        std::optional<std::string> name = tervolan_json_string(object, "name");
        std::optional<std::string> password = tervolan_json_string(object, "password");
        // A reply with a name but no password ends in kFailed, as does an empty name. The warning
        // below is only for a body that parsed.
        if (!name || name->empty() || !password) {
          if (root)
            TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                         "The server's sensor login has no name or password\n");
          done(TervolanSensorLogin{Outcome::kFailed, {}});
          return;
        }
        TERVOLAN_LOG(G_LOG_LEVEL_INFO, "The sensor gets the sensor login %s\n",
                     tervolan_printable(*name).c_str());
        done(TervolanSensorLogin{Outcome::kOk, {std::move(*name), std::move(*password)}});
      });
}

std::string TervolanSensor::server_address_for_sensor() const {
  const std::string& address = connection_.server_address();
  if (address.empty()) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "No server found yet: the sensor cannot be told where "
                 "to send its readings\n");
    return {};
  }
  GObjectPtr<GInetAddress> server(g_inet_address_new_from_string(address.c_str()));
  if (!server || !g_inet_address_get_is_loopback(server.get())) return address;
  // The server runs on this machine: the sensor reaches it at this machine's LAN address.
  GObjectPtr<GInetAddress> mine(tervolan_get_my_ip());
  if (!mine) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "The server runs on this machine, whose LAN address could not be found\n");
    return {};
  }
  GCharPtr text(g_inet_address_to_string(mine.get()));
  return text.get();
}

bool TervolanSensor::send_server() {
  // The address is settled before anything is written, so without one not even the port goes out.
  std::string address = server_address_for_sensor();
  if (address.empty()) return false;
  // A port that did not go out fails the step: the sensor would post to a port it never got.
  return send_set("server_port", std::to_string(connection_.port())) &&
         send_set("server_ip", address);
}

bool TervolanSensor::wifi_setup(const std::string& ssid, const std::string& password,
                                bool remember_password, const TervolanSensorAuth& auth) {
  if (auth.user.empty()) return send_auth(auth);
  // Stored before the writes, so the network name stays in the settings even when sending fails.
  g_settings_set_string(settings_, "wifi-ssid", ssid.c_str());
  if (remember_password) g_settings_set_string(settings_, "wifi-pass", password.c_str());
  // Each && lets the next step start only after the last one succeeded, and connect comes last so
  // that the sensor has its values before joining. With no server known, the name, password and
  // login go out, then send_server() returns false and connect is withheld.
  return send_set("wifi_ssid", ssid) && send_set("wifi_pass", password) && send_auth(auth) &&
         send_server() && send_cmd("connect");
}
