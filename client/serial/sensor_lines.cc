#include "client/serial/sensor_lines.h"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "common/c_ptr.h"

namespace {

// Compact, members in the order given, UTF-8 kept as it is; bytes that are not UTF-8 (a name from
// a terminal in another character set) become U+FFFD rather than a line the sensor cannot read.
std::string line_of(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string tervolan_sensor_cmd_line(const std::string& name) {
  return line_of({{"cmd", name}});
}

std::string tervolan_sensor_set_line(const std::string& variable, const std::string& value) {
  return line_of({{"set", variable}, {"value", value}});
}

std::string tervolan_sensor_b64_auth(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(plain.data()), plain.size()));
  return encoded.get();
}
