// What the console shows of a chunk the sensor sent. Chunks are shown as they arrive: no lines are
// assembled and nothing is parsed, so a chunk may end inside a line or a multi-byte character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text of one received chunk: the bytes up to the first NUL, invalid UTF-8 replaced by
// U+FFFD, every carriage return removed.
std::string tervolan_receive_text(std::string_view chunk);
