/*
 * Turns reply text into a json-glib tree and reads single members from it. tervolan_json_load()
 * does the parsing and tervolan_json_parse() adds the warnings; the caller then takes the root
 * object and hands it to the readers below. Objects and arrays come back as borrowed pointers into
 * the tree, so the root node has to outlive them; strings are copied.
 */
#include "client/core/json_reader.h"

#include "common/json_depth.h"
#include "common/log.h"

namespace {

// The member's value node, or nullptr when it is missing or null.
JsonNode* value(JsonObject* object, const char* name) {
  if (!object) return nullptr;
  JsonNode* node = json_object_get_member(object, name);
  // Object and array nodes are turned away too, so the callers can ask the result for its value
  // type.
  if (!node || JSON_NODE_TYPE(node) != JSON_NODE_VALUE) return nullptr;
  return node;
}

}  // namespace

std::optional<JsonNodePtr> tervolan_json_load(std::string_view text, std::string* error) {
  // Replies may come from any host on the network (the LAN scan asks all of them), and
  // json-glib recurses once per nesting level.
  if (tervolan_json_nested_too_deeply(text)) {
    if (error) *error = "JSON nested too deeply";
    return std::nullopt;
  }
  GObjectPtr<JsonParser> parser(json_parser_new_immutable());
  GError* raw = nullptr;
  // The length goes along because a string_view need not end in a null byte.
  if (!json_parser_load_from_data(parser.get(), text.data(), static_cast<gssize>(text.size()),
                                  &raw)) {
    GErrorPtr owned(raw);
    if (error) *error = error_text(raw);
    return std::nullopt;
  }
  JsonNode* root = json_parser_get_root(parser.get());
  // The parser owns the root and is released on return, so the result takes its own reference.
  // Text without a value is still a success: a filled optional around a null node.
  return JsonNodePtr(root ? json_node_ref(root) : nullptr);
}

JsonNodePtr tervolan_json_parse(std::string_view text) {
  std::string error;
  std::optional<JsonNodePtr> root = tervolan_json_load(text, &error);
  if (!root) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to parse data: %s\n", error.c_str());
    return nullptr;
  }
  if (!*root) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to parse data: %s\n", "empty reply");
    return nullptr;
  }
  return std::move(*root);
}

JsonObject* tervolan_json_root_object(JsonNode* root) {
  return root && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
}

gint64 tervolan_json_int(JsonObject* object, const char* name, gint64 fallback) {
  JsonNode* node = value(object, name);
  if (!node) return fallback;
  GType type = json_node_get_value_type(node);
  // A fraction is cut off, so 2.9 reads as 2, and true reads as 1; a number in quotes gives the
  // fallback.
  if (type == G_TYPE_INT64 || type == G_TYPE_DOUBLE || type == G_TYPE_BOOLEAN)
    return json_node_get_int(node);
  return fallback;
}

double tervolan_json_double(JsonObject* object, const char* name, double fallback) {
  JsonNode* node = value(object, name);
  if (!node) return fallback;
  GType type = json_node_get_value_type(node);
  if (type == G_TYPE_INT64 || type == G_TYPE_DOUBLE) return json_node_get_double(node);
  return fallback;
}

bool tervolan_json_bool(JsonObject* object, const char* name, bool fallback) {
  JsonNode* node = value(object, name);
  if (!node) return fallback;
  GType type = json_node_get_value_type(node);
  // An integer counts as true unless it is 0; a fraction such as 1.0 gives the fallback.
  if (type == G_TYPE_BOOLEAN || type == G_TYPE_INT64) return json_node_get_boolean(node);
  return fallback;
}

std::optional<std::string> tervolan_json_string(JsonObject* object, const char* name) {
  JsonNode* node = value(object, name);
  if (!node || json_node_get_value_type(node) != G_TYPE_STRING) return std::nullopt;
  return std::string(json_node_get_string(node));
}

JsonObject* tervolan_json_object(JsonObject* object, const char* name) {
  if (!object) return nullptr;
  // value() is no help here, since it rejects nodes that hold an object.
  JsonNode* node = json_object_get_member(object, name);
  return node && JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node) : nullptr;
}

JsonArray* tervolan_json_array(JsonObject* object, const char* name) {
  if (!object) return nullptr;
  JsonNode* node = json_object_get_member(object, name);
  return node && JSON_NODE_HOLDS_ARRAY(node) ? json_node_get_array(node) : nullptr;
}
