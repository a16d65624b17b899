// The server's JSON readers and writer. The input is a request body: it is parsed as the endpoints
// parse it, every member is read as every type, and the parsed tree is written back through the
// reply writer, whose output must be UTF-8 JSON that reads back to the same strings and numbers.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/api/json_io.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "fuzz: %s\n%s\n", what, detail.c_str());
  abort();
}

JsonNodePtr parse_written(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    fail("writer output is not UTF-8", text);
  GError* error = nullptr;
  JsonNodePtr node(json_from_string(text.c_str(), &error));
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    fail("writer output is not JSON", message + "\n" + text);
  }
  return node;
}

// A string read back must equal what was written when it was proper UTF-8 without NUL.
void check_string(std::string_view text) {
  JsonWriter out;
  out.begin_array().value(text).end_array();
  std::string written = out.take();
  JsonNodePtr back = parse_written(written);
  const char* read = json_array_get_string_element(json_node_get_array(back.get()), 0);
  bool clean = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
               text.find('\0') == std::string_view::npos;
  if (clean && text != read) fail("string does not read back", written);
}

// A finite number must read back exactly; one that is not finite is written as 0.
void check_number(double number) {
  JsonWriter out;
  out.value(number);
  std::string written = out.take();
  parse_written("[" + written + "]");
  double read = g_ascii_strtod(written.c_str(), nullptr);
  double expected = std::isfinite(number) ? number : 0;
  if (read != expected) fail("number does not read back", written);
}

void read_members(JsonObject* object) {
  JsonMembers shared(object);
  JsonObjectIter iter;
  const char* name = nullptr;
  JsonNode* node = nullptr;
  json_object_iter_init(&iter, object);
  while (json_object_iter_next(&iter, &name, &node)) {
    JsonMembers each(object);
    if (!each.has(name)) fail("member missing", name);
    gint64 i64 = each.int64(name, -7);
    int i = each.integer(name, -7);
    double d = each.number(name, -7.5);
    each.flag(name, false);
    std::optional<std::string> text = each.text(name);
    if (!std::isfinite(d)) fail("number() gave a value that is not finite", name);
    // integer() is int64() narrowed: it keeps the value when it fits, else the fallback.
    if (i64 >= INT_MIN && i64 <= INT_MAX && i != static_cast<int>(i64))
      fail("integer() and int64() disagree", name);
    if (text) check_string(*text);
    shared.int64(name, 0);
    shared.text(name);
  }
  // Absent members give the fallback and are not bad.
  JsonMembers absent(object);
  if (absent.int64("\x01missing", 5) != 5 || absent.bad_member()) fail("absent member", "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_log_policy();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  JsonBody parsed = json_body_parse(body);
  if (parsed.error) return 0;
  JsonNode* root = json_parser_get_root(parsed.parser.get());
  if (parsed.object) read_members(parsed.object);
  if (root) {
    JsonWriter out;
    out.node(root);
    parse_written(out.take());
  }
  // The writer alone, on the raw bytes as a string and as a number.
  check_string(body);
  double number = 0;
  memcpy(&number, data, std::min(size, sizeof number));
  check_number(number);
  return 0;
}
