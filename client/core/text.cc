#include "client/core/text.h"

#include <glib.h>

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends "<prefix>HH" for the byte `value`.
void append_hex(std::string& out, const char* prefix, unsigned char value) {
  out += prefix;
  out += kHex[value >> 4];
  out += kHex[value & 0xf];
}

// The marks, embeddings, overrides and isolates that reorder text: a name holding U+202E shows
// its tail backwards (and whatever follows it on the line), so "exe.txt" can pass for "txt.exe".
bool is_bidi_control(gunichar c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The next character of `text` from `at` as it is shown, appended to `out`; the number of input
// bytes it takes.
size_t next_piece(std::string_view text, size_t at, std::string& out) {
  auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    switch (byte) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f)
          append_hex(out, "\\x", byte);
        else
          out += static_cast<char>(byte);
    }
    return 1;
  }
  // GLib refuses overlong forms, surrogates and code points past U+10FFFF as well as cut
  // sequences, so each byte of those is shown on its own.
  const char* start = text.data() + at;
  gunichar c = g_utf8_get_char_validated(start, static_cast<gssize>(text.size() - at));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    append_hex(out, "\\x", byte);
    return 1;
  }
  size_t length = static_cast<size_t>(g_utf8_next_char(start) - start);
  if (c <= 0x9f) {
    // A C1 control: some terminals act on these as they do on ESC sequences.
    append_hex(out, "\\u00", static_cast<unsigned char>(c));
  } else if (is_bidi_control(c)) {
    append_hex(out, "\\u", static_cast<unsigned char>(c >> 8));
    append_hex(out, "", static_cast<unsigned char>(c & 0xff));
  } else {
    out.append(start, length);
  }
  return length;
}

}  // namespace

std::string tervolan_printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) at += next_piece(text, at, out);
  return out;
}

std::string tervolan_quote_bounded(std::string_view text, size_t limit) {
  std::string out;
  std::string piece;
  size_t at = 0;
  while (at < text.size()) {
    piece.clear();
    size_t taken = next_piece(text, at, piece);
    if (out.size() + piece.size() > limit) break;
    out += piece;
    at += taken;
  }
  if (at < text.size()) {
    out += "...(";
    out += std::to_string(text.size());
    out += " bytes)";
  }
  return out;
}
