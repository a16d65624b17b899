// Bounded excerpts of client-supplied text (request paths and bodies) for log lines, so that
// nobody can fill the log table by sending long requests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` as valid UTF-8 (bad bytes become U+FFFD), cut on a character boundary to at most
// `limit` bytes and then marked "… (N bytes)" with the length of the whole text.
std::string log_excerpt(std::string_view text, std::size_t limit);
