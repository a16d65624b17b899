// GET /api/me (who the caller is) and /api/sensor-logins: a user makes, lists and removes the
// sensor logins that post for their devices, so that a sensor never holds its owner's password.
#include <sys/random.h>

#include "common/log.h"
#include "server/api/endpoints.h"
#include "server/core/password.h"
#include "server/core/server.h"
#include "server/core/users.h"

namespace {

// Sensor logins one user may have: enough for any house or lab, and a bound on the hashing a
// user can ask for.
constexpr int kMaxSensorLogins = 1000;

bool login_exists(TervolanServer& server, const std::string& name) {
  sqlite3_stmt* stmt = server.cached_statement("SELECT 1 FROM users WHERE name = ?");
  if (!stmt) return true;
  sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  bool exists = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_reset(stmt);
  return exists;
}

int sensor_login_count(TervolanServer& server, int owner) {
  sqlite3_stmt* stmt =
      server.cached_statement("SELECT count(*) FROM users WHERE owner_id = ? AND role = 'sensor'");
  if (!stmt) return kMaxSensorLogins;
  sqlite3_bind_int(stmt, 1, owner);
  int count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : kMaxSensorLogins;
  sqlite3_reset(stmt);
  return count;
}

// A name for a new sensor login of `owner`: "<owner>-sensor-<n>" with the lowest free n.
std::string free_name(TervolanServer& server, std::string_view owner) {
  for (int n = 1;; ++n) {
    std::string name = std::string(owner) + "-sensor-" + std::to_string(n);
    if (!login_exists(server, name)) return name;
  }
}

// 18 random bytes as URL-safe base64: 24 characters a sensor can store and send as they are.
std::optional<std::string> random_password() {
  guchar bytes[18];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  CPtr<gchar, g_free> text(g_base64_encode(bytes, sizeof bytes));
  std::string password(text.get());
  for (char& c : password) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return password;
}

}  // namespace

ApiReply get_me(TervolanServer& server, const ApiRequest& request) {
  std::optional<TervolanLogin> owner;
  if (request.role == TervolanRole::kSensor) owner = tervolan_login_lookup(server, request.user_id);
  JsonWriter out;
  out.begin_object();
  out.key("name").value(request.login_name);
  out.key("role").value(tervolan_role_name(request.role));
  out.key("owner").value(owner ? owner->name.c_str() : nullptr);
  out.end_object();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

ApiReply list_sensor_logins(TervolanServer& server, const ApiRequest& request) {
  sqlite3_stmt* stmt = server.cached_statement(
      "SELECT name FROM users WHERE owner_id = ? AND role = 'sensor' ORDER BY name");
  if (!stmt) return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "DB error");
  sqlite3_bind_int(stmt, 1, request.user_id);
  JsonWriter out;
  out.begin_array();
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    out.begin_object();
    out.key("name").value(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    out.end_object();
  }
  sqlite3_reset(stmt);
  out.end_array();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

ApiReply add_sensor_login(TervolanServer& server, const ApiRequest& request) {
  JsonBody body = json_body_parse(request.body);
  JsonMembers members(body.object);
  std::optional<std::string> name = members.text("name");
  if (auto problem = body_problem(body, &members)) return *problem;
  if (name) {
    if (std::optional<std::string> problem = tervolan_login_name_problem(*name))
      return ApiReply::error(SOUP_STATUS_BAD_REQUEST, problem->c_str());
  } else {
    name = free_name(server, request.login_name);
  }
  if (login_exists(server, *name))
    return ApiReply::error(SOUP_STATUS_CONFLICT, "A login of that name exists already");
  if (sensor_login_count(server, request.user_id) >= kMaxSensorLogins)
    return ApiReply::error(SOUP_STATUS_CONFLICT,
                           "Too many sensor logins: remove some that are no longer used");
  std::optional<std::string> password = random_password();
  if (!password)
    return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "No password could be made");
  ApiReply reply;
  reply.later = [&server, owner = request.user_id, owner_name = std::string(request.login_name),
                 name = std::move(*name),
                 password = std::move(*password)](std::function<void(ApiReply)> answer) {
    tervolan_password_hash_async(password, [&server, owner, owner_name, name, password,
                                            answer = std::move(answer)](
                                               std::optional<std::string> hash) {
      if (!hash)
        return answer(ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "Hashing failed"));
      // Its own commit, so that the reply can say the login is stored.
      if (server.batch_open()) server.commit_batch();
      sqlite3_stmt* stmt = server.cached_statement(
          "INSERT INTO users (name, pass, role, owner_id) VALUES (?, ?, 'sensor', ?)");
      if (!stmt) return answer(ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "DB error"));
      sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, hash->c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(stmt, 3, owner);
      int rc = sqlite3_step(stmt);
      sqlite3_reset(stmt);
      if (rc == SQLITE_CONSTRAINT)  // the name was taken while the password was hashed
        return answer(ApiReply::error(SOUP_STATUS_CONFLICT, "A login of that name exists already"));
      if (rc != SQLITE_DONE) {
        server.warn_sql_error();
        return answer(ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "DB error"));
      }
      TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "Sensor login %s added for user %d", name.c_str(), owner);
      JsonWriter out;
      out.begin_object();
      out.key("name").value(name);
      out.key("password").value(password);
      out.end_object();
      answer(ApiReply{SOUP_STATUS_OK, out.take()});
    });
  };
  return reply;
}

ApiReply delete_sensor_login(TervolanServer& server, const ApiRequest& request) {
  const char* name = static_cast<const char*>(g_hash_table_lookup(request.query, "name"));
  if (!name) return ApiReply::error(SOUP_STATUS_BAD_REQUEST, "Which sensor login? (name=...)");
  sqlite3_stmt* stmt = server.cached_statement(
      "DELETE FROM users WHERE name = ? AND owner_id = ? AND role = 'sensor'");
  if (!stmt) return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "DB error");
  sqlite3_bind_text(stmt, 1, name, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 2, request.user_id);
  if (!server.step_done(stmt))
    return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "DB error");
  if (sqlite3_changes(server.db()) == 0)
    return ApiReply::error(SOUP_STATUS_NOT_FOUND, "No such sensor login");
  return ApiReply{};
}
