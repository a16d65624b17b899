/*
 * Turns JSON request bodies into typed values and builds JSON text. A body has to pass a strict
 * syntax check before json-glib parses it; the members of its object are then read through getters
 * that return a fallback for what is absent or unusable and remember the first unusable name.
 * Output goes the other way, appended to one string, where a single flag carried from call to call
 * decides about commas, so calls must follow the document's order. The copy of a body for the log
 * uses both halves: it is parsed, then written out again with the password masked.
 */
#include "server/api/json_io.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "server/api/json_strict.h"
#include "server/api/log_excerpt.h"

// There are three outcomes: an error; no error and no object, as for `[1]`; or an object. The
// object belongs to the parser's tree, so it may be used only while the parser in the result
// lives.
JsonBody json_body_parse(std::string_view body) {
  JsonBody parsed;
  if (std::optional<JsonSyntaxError> syntax = json_strict_check(body)) {
    parsed.error = syntax->message();
    return parsed;
  }
  parsed.parser.reset(json_parser_new());
  GError* error = nullptr;
  // The length is passed along because a string_view need not end in a zero byte.
  if (!json_parser_load_from_data(parsed.parser.get(), body.data(),
                                  static_cast<gssize>(body.size()), &error)) {
    parsed.error = error ? error->message : "Invalid JSON";
    g_clear_error(&error);
    return parsed;
  }
  JsonNode* root = json_parser_get_root(parsed.parser.get());
  if (root && JSON_NODE_HOLDS_OBJECT(root)) parsed.object = json_node_get_object(root);
  return parsed;
}

// A body that can't be parsed is logged by its size alone, since a password in it could not be
// found and masked. Masking comes before the cut to the log's limit, on the whole document.
std::string json_loggable_body(std::string_view body) {
  JsonBody parsed = json_body_parse(body);
  // A body that fails the strict check comes back before a parser is made.
  JsonNode* root = parsed.parser ? json_parser_get_root(parsed.parser.get()) : nullptr;
  if (parsed.error || !root) return "(not JSON, " + std::to_string(body.size()) + " bytes)";
  JsonWriter out;
  out.node(root, "user-password");
  return log_excerpt(out.take(), kLoggedBodyLimit);
}

// True for a member holding null as well, which the getters treat as absent.
bool JsonMembers::has(const char* name) const {
  return object_ && json_object_has_member(object_, name);
}

JsonNode* JsonMembers::value_node(const char* name) {
  JsonNode* node = object_ ? json_object_get_member(object_, name) : nullptr;
  if (!node || JSON_NODE_HOLDS_NULL(node)) return nullptr;  // null reads as absent
  if (JSON_NODE_HOLDS_VALUE(node)) return node;
  mark_bad(name);  // an object or array where a plain value belongs
  return nullptr;
}

// Keeps the first name only. Getters go on with their fallback after a bad member, so the caller
// has to look at the mark itself.
void JsonMembers::mark_bad(const char* name) {
  if (!bad_) bad_ = name;
}

// Sensors in the field send 30.5 for integers and 1 for flags: numbers convert as json-glib's
// getters would convert them, text never does.
gint64 JsonMembers::int64(const char* name, gint64 fallback) {
  JsonNode* node = value_node(name);
  if (!node) return fallback;
  GType type = json_node_get_value_type(node);
  if (type == G_TYPE_INT64) return json_node_get_int(node);
  if (type == G_TYPE_DOUBLE) {
    // The integer part, if it fits: 30.9 is 30 and -0.5 is 0; 1e300 and 1e400 fit nothing.
    double whole = std::trunc(json_node_get_double(node));
    // -2^63 is a valid gint64 but 2^63 is one too many, hence the uneven bounds; casting a double
    // outside them is undefined.
    if (std::isfinite(whole) && whole >= -0x1p63 && whole < 0x1p63)
      return static_cast<gint64>(whole);
  }
  mark_bad(name);
  return fallback;
}

// 3000000000 passes int64() but not the range here, so it is marked and the fallback returned.
int JsonMembers::integer(const char* name, int fallback) {
  gint64 v = int64(name, fallback);
  if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
    return static_cast<int>(v);
  mark_bad(name);
  return fallback;
}

double JsonMembers::number(const char* name, double fallback) {
  JsonNode* node = value_node(name);
  if (!node) return fallback;
  GType type = json_node_get_value_type(node);
  if (type == G_TYPE_INT64) return static_cast<double>(json_node_get_int(node));
  if (type == G_TYPE_DOUBLE && std::isfinite(json_node_get_double(node)))
    return json_node_get_double(node);
  mark_bad(name);
  return fallback;
}

// Any number but zero is true, 0.5 included; the text "true" is marked bad.
bool JsonMembers::flag(const char* name, bool fallback) {
  JsonNode* node = value_node(name);
  if (!node) return fallback;
  GType type = json_node_get_value_type(node);
  if (type == G_TYPE_BOOLEAN) return json_node_get_boolean(node);
  if (type == G_TYPE_INT64) return json_node_get_int(node) != 0;
  if (type == G_TYPE_DOUBLE) return json_node_get_double(node) != 0;
  mark_bad(name);
  return fallback;
}

std::optional<std::string> JsonMembers::text(const char* name) {
  JsonNode* node = value_node(name);
  if (!node) return std::nullopt;
  if (json_node_get_value_type(node) == G_TYPE_STRING)
    return std::string(json_node_get_string(node));
  mark_bad(name);
  return std::nullopt;
}

// Recurses with the same mask, so a masked name is caught at any depth and its value replaced
// whatever its type. The parameter hides the method's name, hence `this->node`.
JsonWriter& JsonWriter::node(JsonNode* node, const char* masked) {
  switch (JSON_NODE_TYPE(node)) {
    case JSON_NODE_OBJECT: {
      begin_object();
      JsonObjectIter iter;
      const char* name = nullptr;
      JsonNode* member = nullptr;
      json_object_iter_init_ordered(&iter, json_node_get_object(node));
      while (json_object_iter_next_ordered(&iter, &name, &member)) {
        key(name);
        if (masked && g_strcmp0(name, masked) == 0)
          value("***");
        else
          this->node(member, masked);
      }
      end_object();
      break;
    }
    case JSON_NODE_ARRAY: {
      begin_array();
      JsonArray* array = json_node_get_array(node);
      for (guint i = 0; i < json_array_get_length(array); ++i)
        this->node(json_array_get_element(array, i), masked);
      end_array();
      break;
    }
    case JSON_NODE_NULL:
      null();
      break;
    case JSON_NODE_VALUE:
      switch (json_node_get_value_type(node)) {
        case G_TYPE_INT64:
          value(static_cast<gint64>(json_node_get_int(node)));
          break;
        case G_TYPE_DOUBLE:
          value(json_node_get_double(node));
          break;
        case G_TYPE_BOOLEAN:
          // gboolean is an int, which without the cast would fit several overloads equally well.
          value(static_cast<bool>(json_node_get_boolean(node)));
          break;
        default:
          value(json_node_get_string(node));
          break;
      }
      break;
  }
  return *this;
}

// After `{` no comma is due; key "a" and its colon clear the flag again, the value 1 sets it, so
// key "b" begins with a comma: `{"a":1,"b":`.
void JsonWriter::separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

JsonWriter& JsonWriter::open(char bracket) {
  separate();
  out_ += bracket;
  need_comma_ = false;
  return *this;
}

// Writes no comma of its own, and counts the closed container as a finished value of its parent.
JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  value(name);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::value(gint64 number) {
  separate();
  // The longest gint64 takes 20 characters, so the conversion can't fail.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(number)) number = 0;
  // Whole numbers read best written out ("100000", not the shorter "1e+05").
  if (number == std::trunc(number) && std::fabs(number) < 1e15)
    return value(static_cast<gint64>(number));
  separate();
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  static const char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // JSON is UTF-8: a byte that does not start a valid character becomes U+FFFD.
      const char* start = text.data() + i;
      gunichar ch = g_utf8_get_char_validated(start, static_cast<gssize>(text.size() - i));
      if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2)) {
        out_ += "\xef\xbf\xbd";
      } else {
        size_t length = static_cast<size_t>(g_utf8_next_char(start) - start);
        out_.append(start, length);
        // The loop's own ++i steps over the remaining byte; an invalid byte is skipped alone.
        i += length - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 15];
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
  return *this;
}

// The explicit string_view keeps this overload from calling itself.
JsonWriter& JsonWriter::value(const char* text) {
  return text ? value(std::string_view(text)) : null();
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}
