/*
 * Runs a server process on a newly created database and lets tests reach it in two ways: by HTTP
 * under a given login, and by SQL on the database file. The users and the setup SQL are written
 * before the process starts. Log checks use the SQL way, since log lines are table rows.
 */
#include "tests/integration/api_fixture.h"

#include <glib.h>

#include "server/core/password.h"

ApiServer* ApiTest::server_ = nullptr;

long long unix_now() {
  return g_get_real_time() / G_USEC_PER_SEC;
}

ApiServer::ApiServer(std::vector<std::string> extra, int version, const std::string& setup_sql) {
  db_ = dir_.file("api.db");
  fixture_db_create(db_, version);
  // Older schemas have no roles: their upgrade makes every login an administrator.
  std::string roles = version >= 7 ? ", role" : "";
  // From schema 7 on, the inserted piece closes the password literal and opens one for the role,
  // so the same closing quote ends either form.
  fixture_db_exec(db_, "INSERT INTO users (id, name, pass" + roles + ") VALUES (1, 'alice', '" +
                           *tervolan_password_hash("wonder") + (version >= 7 ? "', 'admin" : "") +
                           "'), (2, 'bob', '" + *tervolan_password_hash("builder") +
                           (version >= 7 ? "', 'user" : "") + "')");
  if (!setup_sql.empty()) fixture_db_exec(db_, setup_sql);
  // The suites read the log for lines that many of their requests cause, all from one address:
  // the limit on lines per peer would hide them.
  server_ = std::make_unique<ServerProcess>(db_, std::move(extra),
                                            std::vector<std::string>{"TERVOLAN_LOG_BURST=1000000"});
}

HttpReply ApiServer::get(const std::string& target, const std::string& user) const {
  return http_request(server_->port(), "GET", target, user);
}

HttpReply ApiServer::send(const std::string& method, const std::string& target,
                          const std::string& body, const std::string& user) const {
  return http_request(server_->port(), method, target, user, body);
}

// Both extra texts are appended as they are, so each must begin with a comma, as in ", name" with
// ", 'Cellar'".
std::string ApiServer::add_device(const std::string& mac, int user_id, const std::string& columns,
                                  const std::string& values) const {
  exec("INSERT INTO devices (user_id, mac" + columns + ") VALUES (" + std::to_string(user_id) +
       ", '" + mac + "'" + values + ")");
  return query("SELECT id FROM devices WHERE mac = '" + mac + "'");
}

// Single quotes are doubled to keep the SQL literal whole, and instr matches plain text without
// wildcards.
std::string ApiServer::logged(const std::string& text) const {
  std::string escaped;
  for (char c : text) escaped += c == '\'' ? std::string("''") : std::string(1, c);
  return fixture_db_query(db_, "SELECT message FROM server_logs WHERE instr(message, '" + escaped +
                                   "') > 0 ORDER BY id");
}
