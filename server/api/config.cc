// GET and PATCH /api/config (the server's run-time settings and the caller's password).
#include <cstdlib>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.h"
#include "server/api/history.h"
#include "server/core/password.h"
#include "server/core/server.h"
#include "server/core/users.h"

namespace {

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
std::optional<std::string> root_problem(const TervolanSettings& settings, const std::string& root) {
  std::optional<std::string> real_root = real_path(root);
  std::optional<std::string> real_db = real_path(settings.db_path);
  if (real_root && real_db && inside(*real_db, *real_root))
    return "static-root must not contain the database";
  std::string start = settings.start_www_path.value_or(kTervolanDefaultWwwPath);
  std::optional<std::string> real_start = real_path(start);
  if (!real_root || !g_file_test(real_root->c_str(), G_FILE_TEST_IS_DIR))
    return "static-root must be an existing directory";
  if (!real_start || !inside(*real_root, *real_start))
    return "static-root must stay inside the web root the server was started with (" + start +
           "); a wider change needs the command line";
  return std::nullopt;
}

}  // namespace

ApiReply get_config(TervolanServer& server, const ApiRequest&) {
  JsonWriter out;
  out.begin_object();
  for (const TervolanSetting& setting : tervolan_settings_table()) {
    if (setting.member.empty()) continue;
    out.key(setting.member);
    TervolanSettingValue value = tervolan_setting_in_force(setting, server.settings());
    if (const gint64* number = std::get_if<gint64>(&value))
      out.value(*number);
    else if (const bool* flag = std::get_if<bool>(&value))
      out.value(*flag);
    else if (const std::string* text = std::get_if<std::string>(&value))
      out.value(std::string_view(*text));
    else
      out.null();
  }
  out.end_object();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

namespace {

// True when the body asks for nothing but the caller's own password.
bool only_password(JsonObject* object) {
  CPtr<GList, g_list_free> names(json_object_get_members(object));
  for (GList* item = names.get(); item; item = item->next)
    if (g_strcmp0(static_cast<const char*>(item->data), "user-password") != 0) return false;
  return true;
}

// The settings the body names, over those in force now, or the reply that refuses them.
std::variant<TervolanSettings, ApiReply> read_patch(const TervolanSettings& old, JsonBody& body) {
  JsonMembers members(body.object);
  TervolanSettings next = old;
  for (const TervolanSetting& setting : tervolan_settings_table()) {
    if (setting.member.empty() || !members.has(setting.member.data())) continue;
    const char* name = setting.member.data();
    TervolanSettingValue now = tervolan_setting_in_force(setting, old);
    switch (setting.kind) {
      case TervolanSettingKind::kInteger: {
        const gint64* current = std::get_if<gint64>(&now);
        setting.set(next, gint64{members.integer(name, current ? static_cast<int>(*current) : 0)});
        break;
      }
      case TervolanSettingKind::kFlag:
        setting.set(next, members.flag(name, std::get_if<bool>(&now) && std::get<bool>(now)));
        break;
      case TervolanSettingKind::kText:
        // Null clears a setting without a default; one with a default keeps its value.
        if (std::optional<std::string> text = members.text(name))
          setting.set(next, std::move(*text));
        else if (std::holds_alternative<std::monostate>(setting.fallback) &&
                 JSON_NODE_HOLDS_NULL(json_object_get_member(body.object, name)))
          setting.set(next, TervolanSettingValue{});
        break;
    }
  }
  if (auto problem = body_problem(body, &members)) return *problem;
  for (const TervolanSetting& setting : tervolan_settings_table()) {
    if (setting.member.empty() || !members.has(setting.member.data())) continue;
    if (auto problem = tervolan_setting_problem(setting, setting.get(next)))
      return ApiReply::error(SOUP_STATUS_BAD_REQUEST, problem->c_str());
  }
  if (next.www_path != old.www_path) {
    if (std::optional<std::string> problem = root_problem(old, next.web_root()))
      return ApiReply::error(SOUP_STATUS_BAD_REQUEST, problem->c_str());
  }
  return next;
}

// Puts the settings in force and stores the rows the body named; the reply.
ApiReply apply_patch(TervolanServer& server, JsonObject* object, const TervolanSettings& next) {
  std::vector<std::string_view> keys;
  for (const TervolanSetting& setting : tervolan_settings_table())
    if (!setting.key.empty() && !setting.member.empty() &&
        json_object_has_member(object, setting.member.data()))
      keys.push_back(setting.key);
  // Stored before anything applies: a change that is not in the file would be lost at the next
  // start. Writes of other requests still waiting in a batch are committed first, so that the
  // store below is a commit of its own and its success means the rows are on disk.
  if (server.batch_open()) server.commit_batch();
  const TervolanSettings old = server.settings();
  server.settings() = next;
  if (!keys.empty() && !server.store_config(keys)) {
    server.settings() = old;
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
  if (server.settings().verbose)  // info lines are kept only when verbose
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "%s", json_loggable_body(request.body).c_str());
  if (auto problem = body_problem(body)) return *problem;
  if (!body.object) return ApiReply{};
  // Anyone but an administrator may change their own password here, and nothing else.
  if (request.role != TervolanRole::kAdmin && !only_password(body.object))
    return tervolan_forbidden(request);

  // Read and check everything first: a refused request changes nothing.
  std::variant<TervolanSettings, ApiReply> patch = read_patch(server.settings(), body);
  if (ApiReply* refused = std::get_if<ApiReply>(&patch)) return std::move(*refused);
  JsonMembers members(body.object);
  std::optional<std::string> password = members.text("user-password");
  if (auto problem = body_problem(body, &members)) return *problem;
  if (password && password->empty())
    return ApiReply::error(SOUP_STATUS_BAD_REQUEST, "An empty password is not allowed");
  if (!password) return apply_patch(server, body.object, std::get<TervolanSettings>(patch));

  // The new password is hashed off the request loop; the settings apply with it, over the values
  // in force by then (a change made meanwhile by another request is kept).
  ApiReply reply;
  reply.later = [&server, login = request.own_login(), password = std::move(*password),
                 text = std::string(request.body)](std::function<void(ApiReply)> answer) mutable {
    tervolan_password_hash_async(
        std::move(password), [&server, login, text = std::move(text),
                              answer = std::move(answer)](std::optional<std::string> hash) {
          JsonBody again = json_body_parse(text);
          std::variant<TervolanSettings, ApiReply> patch = read_patch(server.settings(), again);
          if (ApiReply* refused = std::get_if<ApiReply>(&patch)) return answer(std::move(*refused));
          ApiReply reply = apply_patch(server, again.object, std::get<TervolanSettings>(patch));
          if (reply.status == SOUP_STATUS_OK &&
              (!hash || !tervolan_store_password_hash(server, login, *hash)))
            reply = ApiReply::error(SOUP_STATUS_BAD_REQUEST, "Changing password failed");
          answer(std::move(reply));
        });
  };
  return reply;
}
