// The lines a sensor reads on its serial port: one compact JSON object per line, with string
// members only, ended by a line feed. A command is {"cmd":NAME}; a setting is
// {"set":VARIABLE,"value":TEXT}. Texts are escaped as JSON strings and sent as UTF-8.
#pragma once

#include <string>

// {"cmd":"<name>"} and a line feed.
std::string tervolan_sensor_cmd_line(const std::string& name);
// {"set":"<variable>","value":"<value>"} and a line feed.
std::string tervolan_sensor_set_line(const std::string& variable, const std::string& value);
// The "b64_auth" value: standard Base64 with padding of "<user>:<password>", the same credentials
// the client's own Basic authorization header carries.
std::string tervolan_sensor_b64_auth(const std::string& user, const std::string& password);
