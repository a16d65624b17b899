/*
 * Vets a proposed login name check by check, and passes login lookups and password hash updates
 * straight to the server's storage.
 */
#include "server/core/users.h"

#include <glib.h>

#include "server/core/server.h"

std::optional<std::string> tervolan_login_name_problem(std::string_view name) {
  if (name.empty()) return "a login name must not be empty";
  if (name.size() > 64) return "a login name has at most 64 bytes";
  // Has to come before the loop: the GLib calls there assume valid UTF-8, and a sequence cut off
  // at the end would be read past the view, which need not be NUL-terminated.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
    return "a login name must be valid UTF-8";
  for (const char* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == ':') return "a login name must not contain ':' (it could never log in)";
    if (g_unichar_iscntrl(c) || g_unichar_type(c) == G_UNICODE_FORMAT)
      return "a login name must not contain control or format characters";
  }
  return std::nullopt;
}

std::optional<TervolanLogin> tervolan_login_lookup(TervolanServer& server, int id) {
  return server.storage().login(id);
}

bool tervolan_store_password_hash(TervolanServer& server, int login_id, const std::string& hash) {
  return static_cast<bool>(server.storage().set_password_hash(login_id, hash));
}
