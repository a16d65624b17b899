// json-glib parses nested arrays and objects by recursion, one level per nesting level, so a
// small text nested deeply enough overflows the stack. Texts from the network are checked first.
#pragma once

#include <cstddef>
#include <string_view>

// Nothing we read (requests, the firmware catalogue) needs more than a few levels.
constexpr int kTervolanJsonMaxNesting = 256;

// True when arrays and objects in `text` (outside strings) nest deeper than `limit`.
inline bool tervolan_json_nested_too_deeply(std::string_view text,
                                            int limit = kTervolanJsonMaxNesting) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
