#include "server/api/json_io.h"

#include <cerrno>
#include <cstring>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/json_depth.h"

namespace {

// json-glib reads an integer literal beyond 64 bits modulo 2^64 without an error, so such a
// literal would arrive as some unrelated small number. Finds one outside strings.
bool has_oversized_integer(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (!g_ascii_isdigit(c)) continue;
    size_t end = i;
    while (end < text.size() && g_ascii_isdigit(text[end])) ++end;
    bool integral = end == text.size() || (text[end] != '.' && text[end] != 'e' && text[end] != 'E');
    if (integral && end - i >= 19) {
      bool negative = i > 0 && text[i - 1] == '-';
      std::string literal = (negative ? "-" : "") + std::string(text.substr(i, end - i));
      errno = 0;
      g_ascii_strtoll(literal.c_str(), nullptr, 10);
      if (errno == ERANGE) return true;
    }
    i = end;
    // Skip the rest of a number (fraction and exponent digits are no integers).
    while (i < text.size() && (g_ascii_isdigit(text[i]) || strchr(".eE+-", text[i]))) ++i;
    if (i < text.size()) --i;
  }
  return false;
}

}  // namespace

JsonBody json_body_parse(std::string_view body) {
  JsonBody parsed;
  if (tervolan_json_nested_too_deeply(body)) {
    parsed.error = "JSON nested too deeply";
    return parsed;
  }
  parsed.parser.reset(json_parser_new());
  GError* error = nullptr;
  if (!json_parser_load_from_data(parsed.parser.get(), body.data(),
                                  static_cast<gssize>(body.size()), &error)) {
    parsed.error = error ? error->message : "Invalid JSON";
    g_clear_error(&error);
    return parsed;
  }
  if (has_oversized_integer(body)) {
    parsed.error = "Integer out of range";
    return parsed;
  }
  JsonNode* root = json_parser_get_root(parsed.parser.get());
  if (root && JSON_NODE_HOLDS_OBJECT(root)) parsed.object = json_node_get_object(root);
  return parsed;
}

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

void JsonMembers::mark_bad(const char* name) {
  if (!bad_) bad_ = name;
}

gint64 JsonMembers::int64(const char* name, gint64 fallback) {
  JsonNode* node = value_node(name);
  if (!node) return fallback;
  GType type = json_node_get_value_type(node);
  if (type == G_TYPE_INT64) return json_node_get_int(node);
  if (type == G_TYPE_DOUBLE) {
    // 30.0 is a fine integer; 30.5, 1e300 and 1e400 are not.
    double d = json_node_get_double(node);
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
      return static_cast<gint64>(d);
  }
  mark_bad(name);
  return fallback;
}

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

bool JsonMembers::flag(const char* name, bool fallback) {
  JsonNode* node = value_node(name);
  if (!node) return fallback;
  if (json_node_get_value_type(node) == G_TYPE_BOOLEAN) return json_node_get_boolean(node);
  mark_bad(name);
  return fallback;
}

std::optional<std::string> JsonMembers::text(const char* name) {
  JsonNode* node = value_node(name);
  if (!node) return std::nullopt;
  if (json_node_get_value_type(node) == G_TYPE_STRING) return std::string(json_node_get_string(node));
  mark_bad(name);
  return std::nullopt;
}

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
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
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
        i += length - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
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

JsonWriter& JsonWriter::value(const char* text) {
  return text ? value(std::string_view(text)) : null();
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}
