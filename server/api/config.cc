// GET and PATCH /api/config (the server's run-time settings and the caller's password) and
// GET /api/logs.
#include <cstdlib>

#include "common/log.h"
#include "server/api/auth.h"
#include "server/api/history.h"
#include "server/core/options.h"
#include "server/core/server.h"

namespace {

// A mail setting from the body: a string sets it, null clears it, absence keeps it.
void read_optional(JsonMembers& members, JsonObject* object, const char* name,
                   std::optional<std::string>& setting) {
  if (!members.has(name)) return;
  JsonNode* node = json_object_get_member(object, name);
  if (JSON_NODE_HOLDS_NULL(node))
    setting.reset();
  else if (std::optional<std::string> text = members.text(name))
    setting = std::move(text);
}

// True when the database file lies inside `root`. Static files need no credentials, so a web
// root there would hand the whole database, password hashes included, to anyone who asks.
bool root_holds_database(const std::string& root) {
  CPtr<char, free> real_root(realpath(root.c_str(), nullptr));
  CPtr<char, free> real_db(realpath(TervolanOptions::db_path.c_str(), nullptr));
  if (!real_root || !real_db) return false;  // a root that does not exist serves nothing
  std::string prefix = real_root.get();
  if (prefix.back() != '/') prefix += '/';
  return std::string_view(real_db.get()).substr(0, prefix.size()) == prefix;
}

}  // namespace

ApiReply get_config(TervolanServer&, const ApiRequest&) {
  JsonWriter out;
  out.begin_object();
  out.key("max-data-age").value(TervolanOptions::max_data_age);
  out.key("cron-interval").value(TervolanOptions::cron_interval);
  out.key("auto-register").value(TervolanOptions::auto_register);
  auto text = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
  out.key("static-root").value(text(TervolanOptions::www_path));
  out.key("verbose").value(TervolanOptions::verbose);
  out.key("smtp-server").value(text(TervolanOptions::smtp_server));
  out.key("email-from").value(text(TervolanOptions::email_from));
  out.key("email-to").value(text(TervolanOptions::email_to));
  out.end_object();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

ApiReply patch_config(TervolanServer& server, const ApiRequest& request) {
  JsonBody body = json_body_parse(request.body);
  if (TervolanOptions::verbose)  // info lines are kept only when verbose
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "%s", json_loggable_body(request.body).c_str());
  if (auto problem = body_problem(body)) return *problem;
  if (!body.object) return ApiReply{};

  // Read and check everything first: a refused request changes nothing.
  JsonMembers members(body.object);
  int max_data_age = members.integer("max-data-age", TervolanOptions::max_data_age);
  int cron_interval = members.integer("cron-interval", TervolanOptions::cron_interval);
  bool auto_register = members.flag("auto-register", TervolanOptions::auto_register);
  std::optional<std::string> www_path = TervolanOptions::www_path;
  if (std::optional<std::string> root = members.text("static-root")) www_path = root;
  bool verbose = members.flag("verbose", TervolanOptions::verbose);
  std::optional<std::string> smtp_server = TervolanOptions::smtp_server;
  std::optional<std::string> email_from = TervolanOptions::email_from;
  std::optional<std::string> email_to = TervolanOptions::email_to;
  read_optional(members, body.object, "smtp-server", smtp_server);
  read_optional(members, body.object, "email-from", email_from);
  read_optional(members, body.object, "email-to", email_to);
  std::optional<std::string> password = members.text("user-password");
  if (auto problem = body_problem(body, &members)) return *problem;
  if (max_data_age < 0)
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, "max-data-age cannot be negative");
  if (cron_interval < 1)
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, "cron-interval must be positive");
  if (www_path != TervolanOptions::www_path && root_holds_database(*www_path))
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, "static-root must not contain the database");
  if (password && password->empty())
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, "Changing password failed");

  TervolanOptions::max_data_age = max_data_age;
  if (cron_interval != TervolanOptions::cron_interval) {
    TervolanOptions::cron_interval = cron_interval;
    if (server.cron_source_id()) server.restart_cron_timer();  // not before the server started
  }
  TervolanOptions::auto_register = auto_register;
  TervolanOptions::www_path = www_path;
  TervolanOptions::verbose = verbose;
  TervolanOptions::smtp_server = smtp_server;
  TervolanOptions::email_from = email_from;
  TervolanOptions::email_to = email_to;
  ApiReply reply;
  if (password && !tervolan_set_password(server, request.user_id, password->c_str()))
    reply = ApiReply::error(SOUP_STATUS_BAD_REQUEST, "Changing password failed");
  server.store_config();
  return reply;
}

ApiReply get_logs(TervolanServer& server, const ApiRequest& request) {
  gint64 now = tervolan_now();
  gint64 levelmask = query_int(request.query, "levelmask", -1);
  TimeWindow window = time_window_from_query(request.query, now);
  sqlite3_stmt* stmt = window_statement(
      server, "SELECT timestamp, level, message FROM server_logs WHERE level & ?", window, 2);
  if (!stmt) return sql_error_reply(server);
  sqlite3_bind_int64(stmt, 1, levelmask);
  return history_reply(
      stmt, now, [&](JsonWriter& out) { out.key("timestamp").value(now); },
      [](JsonWriter& out, sqlite3_stmt* row) {
        out.key("level").value(sqlite3_column_int(row, 1));
        out.key("message").value(reinterpret_cast<const char*>(sqlite3_column_text(row, 2)));
      });
}
