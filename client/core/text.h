// Texts from a server (device names, log messages, a reply that fails to parse) made safe to print
// on a terminal or write into a text file: control characters are escaped, so a name cannot clear
// the screen, move the cursor or fake a line of its own, and a long reply is quoted only in part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` with "\n", "\r" and "\t" for those characters, "\xHH" for the other C0 controls, DEL
// and bytes that are not UTF-8, "\u00HH" for the C1 controls (U+0080..U+009F) and "\\" for a
// backslash; everything else (printable ASCII, valid UTF-8 like "Küche") unchanged.
std::string tervolan_printable(std::string_view text);

// tervolan_printable(text) when that fits in `limit` bytes; otherwise as much of it as fits
// (never cutting a character or an escape) followed by "...(N bytes)" with the size of `text`.
std::string tervolan_quote_bounded(std::string_view text, size_t limit = 200);
