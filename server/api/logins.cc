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
  if (request.role == TervolanRole::kSensor) owner = server.storage().login(request.user_id);
  JsonWriter out;
  out.begin_object();
  out.key("name").value(request.login_name);
  out.key("role").value(tervolan_role_name(request.role));
  out.key("owner").value(owner ? owner->name.c_str() : nullptr);
  out.end_object();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

ApiReply list_sensor_logins(TervolanServer& server, const ApiRequest& request) {
  TervolanStored<std::vector<std::string>> names = server.storage().sensor_logins(request.user_id);
  if (!names) return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "DB error");
  JsonWriter out;
  out.begin_array();
  for (const std::string& name : *names) {
    out.begin_object();
    out.key("name").value(name);
    out.end_object();
  }
  out.end_array();
  return ApiReply{SOUP_STATUS_OK, out.take()};
}

ApiReply add_sensor_login(TervolanServer& server, const ApiRequest& request) {
  JsonBody body = json_body_parse(request.body);
  JsonMembers members(body.object);
  std::optional<std::string> name = members.text("name");
  if (auto problem = body_problem(body, &members)) return *problem;
  TervolanStorage& storage = server.storage();
  if (name) {
    if (std::optional<std::string> problem = tervolan_login_name_problem(*name))
      return ApiReply::error(SOUP_STATUS_BAD_REQUEST, problem->c_str());
    TervolanStored<std::optional<TervolanLoginEntry>> existing = storage.login_named(*name);
    if (!existing) return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "DB error");
    if (*existing)
      return ApiReply::error(SOUP_STATUS_CONFLICT, "A login of that name exists already");
  } else {
    // "<owner>-sensor-<n>" with the lowest free n.
    TervolanStored<std::string> free =
        storage.free_login_name(std::string(request.login_name) + "-sensor-");
    if (!free) return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "DB error");
    name = std::move(*free);
  }
  TervolanStored<int> owned = storage.count_sensor_logins(request.user_id);
  if (!owned) return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "DB error");
  if (*owned >= kMaxSensorLogins)
    return ApiReply::error(SOUP_STATUS_CONFLICT,
                           "Too many sensor logins: remove some that are no longer used");
  std::optional<std::string> password = random_password();
  if (!password)
    return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "No password could be made");
  ApiReply reply;
  reply.later = [&server, owner = request.user_id, name = std::move(*name),
                 password = std::move(*password)](std::function<void(ApiReply)> answer) {
    tervolan_password_hash_async(password, [&server, owner, name, password,
                                            answer = std::move(answer)](
                                               std::optional<std::string> hash) {
      if (!hash)
        return answer(ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "Hashing failed"));
      // Its own commit, so that the reply can say the login is stored.
      if (server.batch_open()) server.commit_batch();
      TervolanStored<> added =
          server.storage().add_login({name, *hash, TervolanRole::kSensor, owner});
      if (added.conflict())  // the name was taken while the password was hashed
        return answer(ApiReply::error(SOUP_STATUS_CONFLICT, "A login of that name exists already"));
      if (!added) return answer(ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "DB error"));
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
  TervolanStored<bool> deleted = server.storage().delete_sensor_login(request.user_id, name);
  if (!deleted) return ApiReply::error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "DB error");
  if (!*deleted) return ApiReply::error(SOUP_STATUS_NOT_FOUND, "No such sensor login");
  return ApiReply{};
}
