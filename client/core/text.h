// Texts from a server (device names, log messages, a reply that fails to parse) made safe to print
// on a terminal or write into a text file: control characters and the characters that reorder
// text are escaped, so a name cannot clear the screen, move the cursor, fake a line of its own or
// show itself (and what follows it) backwards, and a long reply is quoted only in part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` with "\n", "\r" and "\t" for those characters, "\xHH" for the other C0 controls, DEL
// and bytes that are not UTF-8, "\u00HH" for the C1 controls (U+0080..U+009F), "\uHHHH" for the
// bidirectional marks, overrides and isolates (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) and "\\" for a backslash; everything else (printable ASCII, valid UTF-8 like
// "Küche") unchanged.
std::string tervolan_printable(std::string_view text);

// tervolan_printable(text) when that fits in `limit` bytes; otherwise as much of it as fits
// (never cutting a character or an escape) followed by "...(N bytes)" with the size of `text`.
std::string tervolan_quote_bounded(std::string_view text, size_t limit = 200);
