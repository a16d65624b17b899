/*
 * Parses the given text afresh on each call and follows a slash-separated path down the tree; the
 * node it ends on is printed as compact JSON or measured. The parsed root owns the tree and the
 * nodes found in it are only borrowed, so the root must stay alive until the result has been
 * copied out.
 */
#include "tests/support/json_path.h"

#include <json-glib/json-glib.h>

#include <cstdlib>

#include "common/c_ptr.h"

namespace {

// With "data/0/T", takes member data, then element 0, then member T; a null from one step ends the
// loop and is the result.
JsonNode* walk(JsonNode* node, const std::string& path) {
  size_t pos = 0;
  while (node && pos < path.size()) {
    size_t slash = path.find('/', pos);
    std::string part =
        path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    if (JSON_NODE_HOLDS_OBJECT(node)) {
      node = json_object_get_member(json_node_get_object(node), part.c_str());
    } else if (JSON_NODE_HOLDS_ARRAY(node)) {
      JsonArray* array = json_node_get_array(node);
      // "-1" turns into a huge unsigned index, which the length check below rejects.
      guint index = static_cast<guint>(atoi(part.c_str()));
      node = index < json_array_get_length(array) ? json_array_get_element(array, index) : nullptr;
    } else {
      node = nullptr;
    }
  }
  return node;
}

}  // namespace

std::string json_at(const std::string& json, const std::string& path) {
  JsonNodePtr root(json_from_string(json.c_str(), nullptr));
  if (!root) return "<invalid JSON>";
  JsonNode* node = walk(root.get(), path);
  if (!node) return "<missing>";
  GCharPtr text(json_to_string(node, FALSE));
  return text.get();
}

// Invalid JSON, a missing node and a scalar all give -1, while an empty array or object gives 0.
int json_count(const std::string& json, const std::string& path) {
  JsonNodePtr root(json_from_string(json.c_str(), nullptr));
  JsonNode* node = root ? walk(root.get(), path) : nullptr;
  if (node && JSON_NODE_HOLDS_ARRAY(node)) return json_array_get_length(json_node_get_array(node));
  if (node && JSON_NODE_HOLDS_OBJECT(node)) return json_object_get_size(json_node_get_object(node));
  return -1;
}
