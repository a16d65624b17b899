#include "server/api/auth.h"

#include <sys/random.h>

#include <vector>

#include "common/c_ptr.h"
#include "common/log.h"
#include "server/api/dispatcher.h"
#include "server/core/log_handler.h"
#include "server/core/password.h"
#include "server/core/server.h"

namespace {

struct UserRow {
  int id;
  std::string stored;
};

gboolean auth_callback(SoupAuthDomain*, SoupServerMessage* msg, const char* user,
                       const char* password, gpointer data) {
  TervolanLogPeer log_peer(msg);
  auto* auth = static_cast<TervolanAuth*>(data);
  int id = auth->authenticate(user, password);
  if (id <= 0) {
    // The password never reaches a log line; the name may be any bytes a client sent.
    GCharPtr name(g_utf8_make_valid(user, -1));
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Authorization failed: user=%s", name.get());
    return FALSE;
  }
  g_object_set_data(G_OBJECT(msg), kTervolanAuthUserKey, GINT_TO_POINTER(id));
  return TRUE;
}

gboolean auth_filter(SoupAuthDomain*, SoupServerMessage* msg, gpointer) {
  if (g_strcmp0(soup_server_message_get_method(msg), "OPTIONS") == 0) return FALSE;
  const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
  // The domain covers every path that begins with "/api"; files such as /apidoc.html need none.
  return tervolan_api_path(path) && !g_str_has_prefix(path, "/api/helo");
}

}  // namespace

TervolanAuth::TervolanAuth(TervolanServer& server) : server_(server), key_(32, '\0') {
  if (getrandom(key_.data(), key_.size(), 0) != static_cast<ssize_t>(key_.size())) {
    // Without a secret key the cache could be probed offline; verify every request instead.
    cache_enabled_ = false;
  }
}

void TervolanAuth::set_cache_enabled(bool enabled) {
  cache_enabled_ = enabled;
  cache_.clear();
}

std::string TervolanAuth::tag_of(const char* name, const char* password) const {
  GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key_.data()),
                           key_.size());
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(name), strlen(name) + 1);
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(password), -1);
  std::string tag = g_hmac_get_string(hmac);
  g_hmac_unref(hmac);
  return tag;
}

int TervolanAuth::authenticate(const char* name, const char* password) {
  std::vector<UserRow> rows;
  sqlite3_stmt* stmt = server_.statement(TervolanStmt::kAuth);
  sqlite3_bind_text(stmt, 1, name, -1, SQLITE_TRANSIENT);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* stored = sqlite3_column_text(stmt, 1);
    int id = sqlite3_column_int(stmt, 0);
    if (id >= 1 && stored) rows.push_back({id, reinterpret_cast<const char*>(stored)});
  }
  sqlite3_reset(stmt);

  std::string tag = cache_enabled_ ? tag_of(name, password) : std::string();
  for (UserRow& row : rows) {
    if (cache_enabled_) {
      auto hit = cache_.find(name);
      if (hit != cache_.end() && hit->second.stored == row.stored &&
          tervolan_equal_constant_time(hit->second.tag, tag))
        return row.id;
    }
    TervolanPasswordCheck check = tervolan_password_check(password, row.stored.c_str());
    if (check == TervolanPasswordCheck::kMismatch) continue;
    if (check == TervolanPasswordCheck::kLegacyMatch) {
      if (std::optional<std::string> hash = tervolan_set_password(server_, row.id, password))
        row.stored = std::move(*hash);
    }
    if (cache_enabled_) cache_[name] = CacheEntry{row.stored, tag};
    return row.id;
  }
  return 0;
}

std::optional<std::string> tervolan_set_password(TervolanServer& server, int user_id,
                                                 const char* password) {
  std::optional<std::string> hash = tervolan_password_hash(password);
  if (!hash) return std::nullopt;
  sqlite3_stmt* stmt = server.statement(TervolanStmt::kUpdatePass);
  sqlite3_bind_text(stmt, 1, hash->c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 2, user_id);
  if (!server.step_done(stmt)) return std::nullopt;
  return hash;
}

TervolanAuth& tervolan_auth_install(TervolanServer& server) {
  auto* auth = new TervolanAuth(server);
  GObjectPtr<SoupAuthDomain> domain(soup_auth_domain_basic_new(
      "realm", "tervolan REST service", "auth-callback", auth_callback, "auth-data", auth, nullptr));
  g_object_set_data_full(G_OBJECT(domain.get()), "tervolan-auth", auth,
                         [](gpointer p) { delete static_cast<TervolanAuth*>(p); });
  soup_auth_domain_add_path(domain.get(), "/api");
  soup_auth_domain_set_filter(domain.get(), auth_filter, nullptr, nullptr);
  soup_server_add_auth_domain(server.soup(), domain.get());
  return *auth;
}
