// A strict check of request bodies against the JSON grammar of RFC 8259. json-glib reads more
// than JSON (octal and hexadecimal numbers, single quotes, comments, text after the value) and
// reads some of it as other values than the sender meant, so bodies are checked before it sees
// them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_depth.h"

// Why a text is not JSON, and the byte offset where that shows.
struct JsonSyntaxError {
  std::size_t offset = 0;
  std::string reason;
  // "Invalid JSON at byte <offset>: <reason>".
  std::string message() const;
};

// The most values (each array, object, string, number and literal counts one) a request body
// may hold. json-glib spends about half a microsecond on each value it builds and frees, all on
// the request loop: a 1 MiB body of 300,000 values held it for some 200 ms. No request needs more
// than a few hundred.
constexpr std::size_t kTervolanJsonMaxValues = 10000;

// Checks that `text` is exactly one JSON value: only JSON whitespace, numbers, strings with
// JSON's escapes and valid UTF-8 and no raw control characters, the literals true, false and
// null, arrays and objects nested at most `max_depth` levels, at most `max_values` values in all.
// Integers (numbers without fraction or exponent) must fit 64 bits, as they are read into 64-bit
// members. Nothing when it is JSON.
std::optional<JsonSyntaxError> json_strict_check(std::string_view text,
                                                 int max_depth = kTervolanJsonMaxNesting,
                                                 std::size_t max_values = kTervolanJsonMaxValues);
