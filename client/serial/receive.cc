// The receive text rule.
#include "client/serial/receive.h"

#include <glib.h>

#include <algorithm>

#include "common/c_ptr.h"

std::string tervolan_receive_text(std::string_view chunk) {
  // Firmware that prints from a zero-filled buffer ends its text with a NUL; what follows is
  // not text.
  std::size_t end = chunk.find('\0');
  if (end != std::string_view::npos) chunk = chunk.substr(0, end);
  GCharPtr valid(g_utf8_make_valid(chunk.data(), static_cast<gssize>(chunk.size())));
  std::string text(valid.get());
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}
