#include "server/core/users.h"

#include <glib.h>

#include "server/core/server.h"

const char* tervolan_role_name(TervolanRole role) {
  switch (role) {
    case TervolanRole::kAdmin:
      return "admin";
    case TervolanRole::kUser:
      return "user";
    case TervolanRole::kSensor:
      return "sensor";
  }
  return "user";
}

std::optional<TervolanRole> tervolan_role_parse(std::string_view name) {
  for (TervolanRole role : {TervolanRole::kAdmin, TervolanRole::kUser, TervolanRole::kSensor})
    if (name == tervolan_role_name(role)) return role;
  return std::nullopt;
}

std::optional<std::string> tervolan_login_name_problem(std::string_view name) {
  if (name.empty()) return "a login name must not be empty";
  if (name.size() > 64) return "a login name has at most 64 bytes";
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
  sqlite3_stmt* stmt =
      server.cached_statement("SELECT name, role, owner_id FROM users WHERE id = ?");
  if (!stmt) return std::nullopt;
  sqlite3_bind_int(stmt, 1, id);
  std::optional<TervolanLogin> login;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const char* role = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    std::optional<TervolanRole> parsed = tervolan_role_parse(role ? role : "");
    int owner = sqlite3_column_int(stmt, 2);
    if (parsed && (*parsed != TervolanRole::kSensor || owner > 0))
      login = TervolanLogin{id, name ? name : "", *parsed,
                            *parsed == TervolanRole::kSensor ? owner : id};
  }
  sqlite3_reset(stmt);
  return login;
}

bool tervolan_store_password_hash(TervolanServer& server, int login_id, const std::string& hash) {
  sqlite3_stmt* stmt = server.statement(TervolanStmt::kUpdatePass);
  sqlite3_bind_text(stmt, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 2, login_id);
  return server.step_done(stmt);
}
