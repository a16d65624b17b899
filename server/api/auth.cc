#include "server/api/auth.h"

#include <sys/random.h>

#include <string_view>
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

constexpr const char* kChallenge = "Basic realm=\"tervolan REST service\"";

bool is_base64_token(std::string_view token) {
  if (token.empty() || token.size() % 4 != 0) return false;
  size_t end = token.size();
  for (int pad = 0; pad < 2 && end > 0 && token[end - 1] == '='; ++pad) --end;
  for (size_t i = 0; i < end; ++i)
    if (!g_ascii_isalnum(token[i]) && token[i] != '+' && token[i] != '/') return false;
  return true;
}

// Discovery, CORS pre-flight and the files of the web root need no credentials.
bool needs_credentials(SoupServerMessage* msg) {
  if (g_strcmp0(soup_server_message_get_method(msg), "OPTIONS") == 0) return false;
  GUri* uri = soup_server_message_get_uri(msg);
  const char* path = uri ? g_uri_get_path(uri) : nullptr;
  return path && tervolan_api_path(path) && !g_str_has_prefix(path, "/api/helo");
}

void on_got_headers(SoupServerMessage* msg, gpointer data) {
  TervolanLogPeer log_peer(msg);
  // The HTTP layer's own refusal of a malformed request stands, as it always came first.
  if (soup_server_message_get_status(msg) == SOUP_STATUS_BAD_REQUEST || !needs_credentials(msg))
    return;
  auto* auth = static_cast<TervolanAuth*>(data);
  const char* header =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
  int id = 0;
  if (std::optional<TervolanBasicCredentials> credentials =
          header ? tervolan_basic_credentials(header) : std::nullopt) {
    id = auth->authenticate(credentials->name.c_str(), credentials->password.c_str());
    if (id <= 0) {
      // The password never reaches a log line; the name may be any bytes a client sent.
      GCharPtr name(g_utf8_make_valid(credentials->name.c_str(), -1));
      TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Authorization failed: user=%s", name.get());
    }
  }
  if (id > 0) {
    g_object_set_data(G_OBJECT(msg), kTervolanAuthUserKey, GINT_TO_POINTER(id));
    return;
  }
  // A status set now means no handler runs. A client that asked "Expect: 100-continue" gets the
  // answer before it sends its body; otherwise libsoup still reads the body, but none of it is
  // kept. This status also replaces a refusal of the body's size: without credentials a client
  // learns nothing more.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  soup_server_message_set_status(msg, SOUP_STATUS_UNAUTHORIZED, nullptr);
  soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "WWW-Authenticate",
                               kChallenge);
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer auth) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), auth);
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
  GHmac* hmac =
      g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key_.data()), key_.size());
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

std::optional<TervolanBasicCredentials> tervolan_basic_credentials(const char* header) {
  g_return_val_if_fail(header != nullptr, std::nullopt);
  // RFC 7617: the scheme is case-insensitive and followed by one or more spaces.
  std::string_view text(header);
  if (text.size() < 6 || g_ascii_strncasecmp(header, "Basic", 5) != 0 ||
      (text[5] != ' ' && text[5] != '\t'))
    return std::nullopt;
  text.remove_prefix(5);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!is_base64_token(text)) return std::nullopt;
  std::string token(text);
  gsize length = 0;
  CPtr<guchar, g_free> decoded(g_base64_decode(token.c_str(), &length));
  std::string_view plain(reinterpret_cast<const char*>(decoded.get()), length);
  size_t colon = plain.find(':');
  if (colon == std::string_view::npos || plain.find('\0') != std::string_view::npos)
    return std::nullopt;
  return TervolanBasicCredentials{std::string(plain.substr(0, colon)),
                                  std::string(plain.substr(colon + 1))};
}

TervolanAuth& tervolan_auth_install(TervolanServer& server) {
  auto* auth = new TervolanAuth(server);
  g_object_set_data_full(G_OBJECT(server.soup()), "tervolan-auth", auth,
                         [](gpointer p) { delete static_cast<TervolanAuth*>(p); });
  g_signal_connect(server.soup(), "request-started", G_CALLBACK(on_request_started), auth);
  return *auth;
}
