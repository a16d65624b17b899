// Reading request bodies and writing replies: typed member readers over json-glib, and a
// streaming writer that builds large replies without a node tree.
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/c_ptr.h"

// A parsed request body. `object` is null when the root is not an object (such bodies are
// ignored); `error` holds the parser's text when the body is not JSON.
struct JsonBody {
  GObjectPtr<JsonParser> parser;
  JsonObject* object = nullptr;
  std::optional<std::string> error;
};

// Parses a whole request body; a body that is not strict JSON is refused before it is read.
JsonBody json_body_parse(std::string_view body);

// The most bytes of a request body that one log line shows.
constexpr std::size_t kLoggedBodyLimit = 1024;

// A request body as it may be logged: "(not JSON, N bytes)" when it is not JSON, otherwise its
// compact form with every member named "user-password", at any depth, shown as "***", cut to
// kLoggedBodyLimit bytes.
std::string json_loggable_body(std::string_view body);

// Reads members of a request body by type. Numbers convert as json-glib's own getters convert
// them: an integer member takes the integer part of a fraction, a floating-point member takes an
// integer, a flag takes a number (0 is false). A missing member or null gives the fallback; any
// other type (a number sent as text included), a number that is not finite or an integer part
// outside the member's range also gives the fallback and is remembered, so the request can be
// refused instead of storing a wrong value.
class JsonMembers {
 public:
  explicit JsonMembers(JsonObject* object) : object_(object) {}

  bool has(const char* name) const;
  gint64 int64(const char* name, gint64 fallback);
  int integer(const char* name, int fallback);
  double number(const char* name, double fallback);
  bool flag(const char* name, bool fallback);
  // A string member. JSON null reads as absent for every type.
  std::optional<std::string> text(const char* name);
  // The first member whose value did not fit its type, or null.
  const char* bad_member() const { return bad_; }
  // Records a member whose value cannot be used (the first one recorded is reported).
  void mark_bad(const char* name);

 private:
  JsonNode* value_node(const char* name);

  JsonObject* object_;
  const char* bad_ = nullptr;
};

// Appends compact JSON to a string; the caller keeps the structure balanced.
class JsonWriter {
 public:
  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  // The name of the next member (inside an object).
  JsonWriter& key(std::string_view name);
  JsonWriter& value(gint64 number);
  JsonWriter& value(int number) { return value(static_cast<gint64>(number)); }
  JsonWriter& value(long long number) { return value(static_cast<gint64>(number)); }
  // Shortest text that reads back exactly; a value that is not finite is written as 0.
  JsonWriter& value(double number);
  JsonWriter& value(bool flag);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text);  // null writes JSON null
  JsonWriter& null();
  // A parsed tree, members in their order; every member named `masked` (if given) as "***".
  JsonWriter& node(JsonNode* node, const char* masked = nullptr);
  std::string take() { return std::move(out_); }

 private:
  void separate();
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);

  std::string out_;
  bool need_comma_ = false;
};
