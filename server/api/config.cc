// GET and PATCH /api/config (the server's run-time settings and the caller's password).
#include <cstdlib>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.h"
#include "server/api/history.h"
#include "server/core/options.h"
#include "server/core/password.h"
#include "server/core/server.h"
#include "server/core/users.h"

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

// The real path of `path` (symbolic links and ".." resolved), or nothing when it does not exist.
std::optional<std::string> real_path(const std::string& path) {
  CPtr<char, free> real(realpath(path.c_str(), nullptr));
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// True when `path` is `dir` or lies below it (both real paths).
bool inside(const std::string& path, const std::string& dir) {
  std::string prefix = dir;
  if (prefix.back() != '/') prefix += '/';
  return path == dir || path.compare(0, prefix.size(), prefix) == 0;
}

// Why the web root may not move to `root`, or nothing when it may. Static files need no
// credentials: through the API the root may only move within the one the server was started
// with, never to a directory around the database (that would hand out the whole file,
// password hashes included); anything wider takes the command line.
std::optional<std::string> root_problem(const std::string& root) {
  std::optional<std::string> real_root = real_path(root);
  std::optional<std::string> real_db = real_path(TervolanOptions::db_path);
  if (real_root && real_db && inside(*real_db, *real_root))
    return "static-root must not contain the database";
  std::string start = TervolanOptions::start_www_path.value_or(kTervolanDefaultWwwPath);
  std::optional<std::string> real_start = real_path(start);
  if (!real_root || !g_file_test(real_root->c_str(), G_FILE_TEST_IS_DIR))
    return "static-root must be an existing directory";
  if (!real_start || !inside(*real_root, *real_start))
    return "static-root must stay inside the web root the server was started with (" + start +
           "); a wider change needs the command line";
  return std::nullopt;
}

// The settings a PATCH may change. The new values are put in place only while they are stored,
// and taken back when that fails, so memory and file never disagree.
struct ConfigValues {
  int max_data_age = TervolanOptions::max_data_age;
  std::optional<int> max_summary_age = TervolanOptions::max_summary_age;
  int cron_interval = TervolanOptions::cron_interval;
  bool auto_register = TervolanOptions::auto_register;
  std::optional<std::string> www_path = TervolanOptions::www_path;
  bool verbose = TervolanOptions::verbose;
  std::optional<std::string> smtp_server = TervolanOptions::smtp_server;
  std::optional<std::string> email_from = TervolanOptions::email_from;
  std::optional<std::string> email_to = TervolanOptions::email_to;

  void apply() const {
    TervolanOptions::max_data_age = max_data_age;
    TervolanOptions::max_summary_age = max_summary_age;
    TervolanOptions::cron_interval = cron_interval;
    TervolanOptions::auto_register = auto_register;
    TervolanOptions::www_path = www_path;
    TervolanOptions::verbose = verbose;
    TervolanOptions::smtp_server = smtp_server;
    TervolanOptions::email_from = email_from;
    TervolanOptions::email_to = email_to;
  }
};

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
  out.key("max-summary-age").value(tervolan_max_summary_age());
  out.end_object();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

namespace {

// Stored under these keys; "auto-register" lasts until the next start and is never stored.
constexpr std::pair<const char*, std::string_view> kStoredMembers[] = {
    {"max-data-age", "max-data-age"},
    {"max-summary-age", "max-summary-age"},
    {"cron-interval", "cron-interval"},
    {"static-root", "rest-static-root"},
    {"verbose", "verbose"},
    {"smtp-server", "smtp-server"},
    {"email-from", "email-from"},
    {"email-to", "email-to"},
};

// True when the body asks for nothing but the caller's own password.
bool only_password(JsonObject* object) {
  CPtr<GList, g_list_free> names(json_object_get_members(object));
  for (GList* item = names.get(); item; item = item->next)
    if (g_strcmp0(static_cast<const char*>(item->data), "user-password") != 0) return false;
  return true;
}

// The settings the body names, over those in force now, or the reply that refuses them.
std::variant<ConfigValues, ApiReply> read_patch(JsonBody& body) {
  JsonMembers members(body.object);
  const ConfigValues old;
  ConfigValues next;
  next.max_data_age = members.integer("max-data-age", old.max_data_age);
  if (members.has("max-summary-age"))
    next.max_summary_age = members.integer("max-summary-age", tervolan_max_summary_age());
  next.cron_interval = members.integer("cron-interval", old.cron_interval);
  next.auto_register = members.flag("auto-register", old.auto_register);
  if (std::optional<std::string> root = members.text("static-root")) next.www_path = root;
  next.verbose = members.flag("verbose", old.verbose);
  read_optional(members, body.object, "smtp-server", next.smtp_server);
  read_optional(members, body.object, "email-from", next.email_from);
  read_optional(members, body.object, "email-to", next.email_to);
  if (auto problem = body_problem(body, &members)) return *problem;
  if (next.max_data_age < 0)
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, "max-data-age cannot be negative");
  if (next.max_summary_age && *next.max_summary_age < 0)
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, "max-summary-age cannot be negative");
  if (next.cron_interval < 1)
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, "cron-interval must be positive");
  if (next.www_path != old.www_path) {
    if (std::optional<std::string> problem = root_problem(*next.www_path))
      return ApiReply::error(SOUP_STATUS_BAD_REQUEST, problem->c_str());
  }
  return next;
}

// Puts the settings in force and stores the rows the body named; the reply.
ApiReply apply_patch(TervolanServer& server, JsonObject* object, const ConfigValues& next) {
  std::vector<std::string_view> keys;
  for (const auto& [member, key] : kStoredMembers)
    if (json_object_has_member(object, member)) keys.push_back(key);
  // Stored before anything applies: a change that is not in the file would be lost at the next
  // start. Writes of other requests still waiting in a batch are committed first, so that the
  // store below is a commit of its own and its success means the rows are on disk.
  if (server.batch_open()) server.commit_batch();
  const ConfigValues old;
  next.apply();
  if (!keys.empty() && !server.store_config(keys)) {
    old.apply();
    return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR,
                           "The settings could not be stored; nothing was changed");
  }
  // Not before the server started (no timer yet).
  if (next.cron_interval != old.cron_interval && server.cron_source_id())
    server.restart_cron_timer();
  return ApiReply{};
}

}  // namespace

ApiReply patch_config(TervolanServer& server, const ApiRequest& request) {
  JsonBody body = json_body_parse(request.body);
  if (TervolanOptions::verbose)  // info lines are kept only when verbose
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "%s", json_loggable_body(request.body).c_str());
  if (auto problem = body_problem(body)) return *problem;
  if (!body.object) return ApiReply{};
  // Anyone but an administrator may change their own password here, and nothing else.
  if (request.role != TervolanRole::kAdmin && !only_password(body.object))
    return tervolan_forbidden(request);

  // Read and check everything first: a refused request changes nothing.
  std::variant<ConfigValues, ApiReply> patch = read_patch(body);
  if (ApiReply* refused = std::get_if<ApiReply>(&patch)) return std::move(*refused);
  JsonMembers members(body.object);
  std::optional<std::string> password = members.text("user-password");
  if (auto problem = body_problem(body, &members)) return *problem;
  if (password && password->empty())
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, "An empty password is not allowed");
  if (!password) return apply_patch(server, body.object, std::get<ConfigValues>(patch));

  // The new password is hashed off the request loop; the settings apply with it, over the values
  // in force by then (a change made meanwhile by another request is kept).
  ApiReply reply;
  reply.later = [&server, login = request.own_login(), password = std::move(*password),
                 text = std::string(request.body)](std::function<void(ApiReply)> answer) mutable {
    tervolan_password_hash_async(
        std::move(password), [&server, login, text = std::move(text),
                              answer = std::move(answer)](std::optional<std::string> hash) {
          JsonBody again = json_body_parse(text);
          std::variant<ConfigValues, ApiReply> patch = read_patch(again);
          if (ApiReply* refused = std::get_if<ApiReply>(&patch)) return answer(std::move(*refused));
          ApiReply reply = apply_patch(server, again.object, std::get<ConfigValues>(patch));
          if (reply.status == SOUP_STATUS_OK &&
              (!hash || !tervolan_store_password_hash(server, login, *hash)))
            reply = ApiReply::error(SOUP_STATUS_BAD_REQUEST, "Changing password failed");
          answer(std::move(reply));
        });
  };
  return reply;
}
