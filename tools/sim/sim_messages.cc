/*
 * Turns the server's JSON into plain structs in two stages: the queue reply is split into ids and
 * message texts, and a message text is then parsed on its own into a command. Both stages check a
 * node's type before reading it, so malformed input ends as a skipped entry or as kUnknown, not as
 * an error. Strings are copied into the results before the parser that owns them goes away.
 */
#include "tools/sim/sim_messages.h"

#include <json-glib/json-glib.h>

#include <cstdlib>

#include "common/c_ptr.h"

namespace {

// The longest interval a device accepts: one week.
constexpr gint64 kMaxSeconds = 7 * 24 * 3600;

// Null when the text is not JSON. The parser owns the whole tree, so callers keep it alive for as
// long as they use nodes or strings from it.
GObjectPtr<JsonParser> parse(const std::string& text) {
  GObjectPtr<JsonParser> parser(json_parser_new());
  if (!json_parser_load_from_data(parser.get(), text.data(), static_cast<gssize>(text.size()),
                                  nullptr))
    return nullptr;
  return parser;
}

// A member holding a positive whole number of seconds, or 0.
int seconds_member(JsonObject* object, const char* name) {
  JsonNode* node = json_object_get_member(object, name);
  if (!node || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64)
    return 0;
  gint64 value = json_node_get_int(node);
  // The range is checked on the 64-bit value, before narrowing to int: 604800 passes, while 604801
  // gives 0.
  return value > 0 && value <= kMaxSeconds ? static_cast<int>(value) : 0;
}

// Null when the member is missing or not a string. The pointer belongs to the JSON tree and must
// not outlive its parser.
const char* string_member(JsonObject* object, const char* name) {
  JsonNode* node = json_object_get_member(object, name);
  if (!node || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING)
    return nullptr;
  return json_node_get_string(node);
}

// The version of a firmware file "<decimal>.bin", or 0.
int firmware_of(const std::string& file) {
  const std::string suffix = ".bin";
  if (file.size() <= suffix.size() || file.compare(file.size() - 4, 4, suffix) != 0) return 0;
  std::string digits = file.substr(0, file.size() - 4);
  // At most nine digits, so the largest value, 999999999, fits an int and atoi cannot overflow.
  // The digits-only test also refuses signs and paths: "12.bin" gives 12, "../x.bin" gives 0.
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(digits.c_str());
}

}  // namespace

std::vector<SimQueued> sim_queued_from_reply(const std::string& body) {
  std::vector<SimQueued> queued;
  GObjectPtr<JsonParser> parser = parse(body);
  JsonNode* root = parser ? json_parser_get_root(parser.get()) : nullptr;
  if (!root || !JSON_NODE_HOLDS_ARRAY(root)) return queued;
  JsonArray* array = json_node_get_array(root);
  for (guint i = 0; i < json_array_get_length(array); ++i) {
    JsonNode* element = json_array_get_element(array, i);
    if (!JSON_NODE_HOLDS_OBJECT(element)) continue;
    JsonObject* object = json_node_get_object(element);
    JsonNode* id = json_object_get_member(object, "id");
    const char* text = string_member(object, "message");
    if (!id || !JSON_NODE_HOLDS_VALUE(id) || json_node_get_value_type(id) != G_TYPE_INT64 || !text)
      continue;
    queued.push_back({static_cast<int>(json_node_get_int(id)), text});
  }
  return queued;
}

SimMessage sim_message_parse(const std::string& text) {
  SimMessage message;
  GObjectPtr<JsonParser> parser = parse(text);
  JsonNode* root = parser ? json_parser_get_root(parser.get()) : nullptr;
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return message;
  JsonObject* object = json_node_get_object(root);
  const char* cmd = string_member(object, "cmd");
  const char* set = string_member(object, "set");
  std::string name = set ? set : "";
  // "save" counts only without a string "set" member; with both present, "set" decides.
  if (cmd && std::string(cmd) == "save" && !set) {
    message.kind = SimMessage::Kind::kSave;
  } else if (name == "update_interval" || name == "measure_interval" || name == "rescan_interval") {
    // `kind` changes only after the value proves usable, so a known name with a bad value stays
    // kUnknown.
    message.seconds = seconds_member(object, "value");
    if (message.seconds > 0) {
      message.kind = SimMessage::Kind::kSetInterval;
      message.interval = name;
    }
  } else if (name == "identify") {
    message.seconds = seconds_member(object, "value");
    if (message.seconds > 0) message.kind = SimMessage::Kind::kIdentify;
  } else if (name == "ota") {
    const char* file = string_member(object, "value");
    message.firmware = file ? firmware_of(file) : 0;
    if (message.firmware > 0) {
      message.kind = SimMessage::Kind::kOta;
      message.file = file;
    }
  }
  return message;
}
