/*
 * Turns one serial line into a reply and an action, and stored settings into a posting target. A
 * line is parsed as JSON and passed to the command or the setting handler, which edits the
 * caller's working and saved settings in place; nothing is remembered here between calls. Actions
 * are only returned, so connecting or restarting is left to the caller. Credentials stay stored in
 * their Base64 form and are decoded afresh wherever the user or password is needed.
 */
#include "tools/sim/sim_serial_protocol.h"

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include <cstdlib>

#include "common/c_ptr.h"

namespace {

using GInetAddressPtr = GObjectPtr<GInetAddress>;
using JsonParserPtr = GObjectPtr<JsonParser>;

std::string printable(const std::string& text) {
  return sim_serial_printable(text);
}

SimSerialReply error(const std::string& text) {
  return {"error: " + text + "\r\n", SimSerialAction::kNone};
}

SimSerialReply ok(const std::string& text, SimSerialAction action = SimSerialAction::kNone) {
  return {"ok: " + text + "\r\n", action};
}

// A member's text; serial lines carry strings, the message queue also integers.
bool member_text(JsonObject* object, const char* name, std::string& out) {
  JsonNode* node = json_object_get_member(object, name);
  // A missing member, a JSON null, an array and an object all count as absent.
  if (!node || !JSON_NODE_HOLDS_VALUE(node)) return false;
  GType type = json_node_get_value_type(node);
  if (type == G_TYPE_STRING) {
    out = json_node_get_string(node);
    return true;
  }
  // An integer becomes decimal text, so 9090 and "9090" take the same path afterwards; booleans
  // and fractions are refused below.
  if (type == G_TYPE_INT64) {
    out = std::to_string(json_node_get_int(node));
    return true;
  }
  return false;
}

// The user part of Base64 credentials; false when they are not Base64 of "user:password".
bool decode_auth(const std::string& b64, std::string& user, std::string& password) {
  // g_base64_decode skips characters it does not know instead of failing, so the length and
  // alphabet are tested first: "%%%%" has a valid length but stops at the alphabet.
  if (b64.empty() || b64.size() % 4 != 0 ||
      b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
          std::string::npos)
    return false;
  gsize size = 0;
  GCharPtr raw(reinterpret_cast<gchar*>(g_base64_decode(b64.c_str(), &size)));
  // The explicit size keeps NUL bytes inside the string, where the next test can find and refuse
  // them.
  std::string pair(raw.get(), size);
  size_t colon = pair.find(':');
  if (colon == std::string::npos || pair.find('\0') != std::string::npos) return false;
  // Splits at the first colon, so a password may itself contain colons: "a:b:c" gives user "a" and
  // password "b:c".
  user = pair.substr(0, colon);
  password = pair.substr(colon + 1);
  return true;
}

SimSerialReply handle_set(const std::string& name, const std::string& value,
                          SimSerialSettings& working) {
  if (name == "wifi_ssid") {
    working.wifi_ssid = value;
    return ok("wifi_ssid \"" + printable(value) + "\"");
  }
  if (name == "wifi_pass") {
    working.wifi_pass = value;
    // Counts UTF-8 characters, not bytes: "pässword" is 8 although it takes 9 bytes.
    return ok("wifi_pass set (" + std::to_string(g_utf8_strlen(value.c_str(), -1)) +
              " characters)");
  }
  if (name == "b64_auth") {
    std::string user, password;
    if (!decode_auth(value, user, password))
      return error("b64_auth is not Base64 of user:password");
    working.b64_auth = value;
    return ok("b64_auth set for user \"" + user + "\"");
  }
  if (name == "server_ip") {
    // Accepts only a literal address, since no host name is looked up. Any IPv4 or IPv6 address
    // passes here; the loopback rule is applied in sim_serial_target.
    GInetAddressPtr address(g_inet_address_new_from_string(value.c_str()));
    if (!address) return error("server_ip \"" + value + "\" is not an IP address");
    working.server_ip = value;
    return ok("server_ip " + value);
  }
  if (name == "server_port") {
    char* end = nullptr;
    // An empty value becomes port 0, so the range test below refuses it before `end`, still null,
    // is dereferenced.
    long port = value.empty() ? 0 : std::strtol(value.c_str(), &end, 10);
    if (port < 1 || port > 65535 || *end != '\0')
      return error("server_port \"" + printable(value) + "\" is not a port number");
    // Stores the parsed number rather than the text received, so "080" is kept as "80".
    working.server_port = std::to_string(port);
    return ok("server_port " + working.server_port);
  }
  return error("unknown setting \"" + printable(name) + "\"");
}

SimSerialReply handle_cmd(const std::string& name, SimSerialSettings& working,
                          SimSerialSettings& saved) {
  if (name == "save") {
    saved = working;
    return ok("configuration saved");
  }
  if (name == "reboot") return ok("rebooting", SimSerialAction::kReboot);
  if (name == "reset") {
    // Both copies are emptied before the action is returned, so a restart finds no saved settings
    // to bring back.
    working = saved = SimSerialSettings{};
    return ok("factory reset, rebooting", SimSerialAction::kReset);
  }
  if (name == "connect")
    return ok("connecting to \"" + printable(working.wifi_ssid) + "\"", SimSerialAction::kConnect);
  // The text is empty because the status dump is not made here; the action asks the caller for it.
  if (name == "status") return {"", SimSerialAction::kStatus};
  return error("unknown command \"" + printable(name) + "\"");
}

}  // namespace

std::string sim_serial_printable(const std::string& text) {
  std::string out = text;
  // The cast matters where char is signed: bytes of a UTF-8 character would be negative, compare
  // below 0x20 and turn into '?'.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

SimSerialReply sim_serial_handle(const std::string& line, SimSerialSettings& working,
                                 SimSerialSettings& saved) {
  JsonParserPtr parser(json_parser_new());
  GError* gerror = nullptr;
  if (!json_parser_load_from_data(parser.get(), line.data(), static_cast<gssize>(line.size()),
                                  &gerror)) {
    // Takes ownership of the parser's error so that it is freed on return.
    GErrorPtr owned(gerror);
    return error("not JSON");
  }
  JsonNode* root = json_parser_get_root(parser.get());
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return error("not a JSON object");
  JsonObject* object = json_node_get_object(root);
  std::string name, value;
  // "cmd" is looked up first, so a line holding both members runs the command and its "set" is
  // ignored.
  if (member_text(object, "cmd", name)) return handle_cmd(name, working, saved);
  if (member_text(object, "set", name)) {
    if (!member_text(object, "value", value)) return error("\"" + name + "\" without a value");
    return handle_set(name, value, working);
  }
  return error("neither \"cmd\" nor \"set\"");
}

bool sim_serial_target(const SimSerialSettings& settings, SimSerialTarget& target,
                       std::string& why) {
  if (settings.wifi_ssid.empty()) {
    why = "no wifi_ssid";
    return false;
  }
  if (settings.server_ip.empty() || settings.server_port.empty()) {
    why = "no server_ip or server_port";
    return false;
  }
  // Fills in the user and password before the address is checked, so `target` may be partly
  // written when this function returns false.
  if (!decode_auth(settings.b64_auth, target.user, target.password)) {
    why = "no b64_auth";
    return false;
  }
  GInetAddressPtr address(g_inet_address_new_from_string(settings.server_ip.c_str()));
  // A simulator posts only to this machine, whatever it is told.
  if (!address || !g_inet_address_get_is_loopback(address.get())) {
    why = "refusing to post to " + settings.server_ip +
          ": the simulator only posts to loopback (127.0.0.0/8 or ::1)";
    return false;
  }
  // An IPv6 address needs brackets in a URL to keep its own colons apart from the one before the
  // port.
  bool v6 = g_inet_address_get_family(address.get()) == G_SOCKET_FAMILY_IPV6;
  target.base_url = "http://" + (v6 ? "[" + settings.server_ip + "]" : settings.server_ip) + ":" +
                    settings.server_port;
  return true;
}

std::string sim_serial_describe(const SimSerialSettings& settings) {
  std::string user, password;
  // Credentials that do not decode are shown as "(not set)", the same as empty ones.
  std::string auth = decode_auth(settings.b64_auth, user, password) ? "user \"" + user + "\""
                                                                    : std::string("(not set)");
  return "wifi_ssid: \"" + printable(settings.wifi_ssid) + "\"\r\n" +
         "wifi_pass: " + (settings.wifi_pass.empty() ? "(not set)" : "(set)") + "\r\n" +
         "b64_auth: " + auth + "\r\n" +
         "server: " + (settings.server_ip.empty() ? "(not set)" : settings.server_ip) + " port " +
         (settings.server_port.empty() ? "(not set)" : settings.server_port) + "\r\n";
}
