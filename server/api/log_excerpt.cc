#include "server/api/log_excerpt.h"

#include <glib.h>

#include <algorithm>

#include "common/c_ptr.h"

std::string log_excerpt(std::string_view text, std::size_t limit) {
  // Only the first `limit` bytes can be shown, so only they are made valid (a bad byte becomes
  // three, which the cut below takes care of).
  std::string_view head = text.substr(0, limit);
  GCharPtr valid(g_utf8_make_valid(head.data(), static_cast<gssize>(head.size())));
  std::string shown = valid.get();
  if (shown.size() <= limit && text.size() <= limit) return shown;
  std::size_t cut = std::min(limit, shown.size());
  while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80) --cut;
  shown.resize(cut);
  return shown + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}
