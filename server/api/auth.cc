/*
 * Decides, once a request's headers are in, whether it carries a valid Basic login. The
 * request-started hook attaches on_got_headers() to the message; it decodes the header and calls
 * authenticate_async(), which tries the cache, then the throttle, then a check already running for
 * the same credentials, and last the hash pool. A cached login goes on at once, a pending one is
 * paused until its callback accepts or refuses it, and a throttled or busy one is refused. The
 * pool thread runs verify() on copies; the cache, the throttle and the map of running checks are
 * touched on the main loop.
 */
#include "server/api/auth.h"

#include <sys/random.h>

#include <string_view>
#include <vector>

#include "common/c_ptr.h"
#include "common/log.h"
#include "server/api/dispatcher.h"
#include "server/core/connections.h"
#include "server/core/hash_pool.h"
#include "server/core/log_handler.h"
#include "server/core/password.h"
#include "server/core/request_limits.h"
#include "server/core/server.h"
#include "server/core/users.h"

namespace {

constexpr const char* kChallenge = "Basic realm=\"tervolan REST service\"";
// RFC 6585; libsoup has the number but not this phrase in every version.
constexpr guint kStatusTooManyRequests = 429;

// Checks the alphabet and padding up front, because g_base64_decode() skips characters it does not
// know instead of reporting them.
bool is_base64_token(std::string_view token) {
  if (token.empty() || token.size() % 4 != 0) return false;
  size_t end = token.size();
  // Takes off at most two '='. "YQ==" leaves "YQ" to check; "Y===" leaves "Y=", whose '=' then
  // fails the loop below.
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

// 401 with the challenge, before the body; the password never reaches a log line, and the
// name may be any bytes a client sent.
void refuse_login(SoupServerMessage* msg, const TervolanBasicCredentials* credentials) {
  if (credentials) {
    GCharPtr name(g_utf8_make_valid(credentials->name.c_str(), -1));
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Authorization failed: user=%s", name.get());
  }
  tervolan_refuse_request(msg, SOUP_STATUS_UNAUTHORIZED, "Unauthorized",
                          {{"WWW-Authenticate", kChallenge}}, "");
}

// The address under which failed logins are counted. Peers that are not on an IP socket share the
// empty string.
std::string client_address(SoupServerMessage* msg) {
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  if (!G_IS_INET_SOCKET_ADDRESS(remote)) return std::string();
  return TervolanLoginThrottle::address_key(
      g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
}

void on_got_headers(SoupServerMessage* msg, gpointer data) {
  TervolanLogPeer log_peer(msg);
  // A malformed request refused by the HTTP layer or the request limits stays refused, as that
  // always came first.
  guint status = soup_server_message_get_status(msg);
  if (status == SOUP_STATUS_BAD_REQUEST || status == 431 || !needs_credentials(msg)) return;
  auto* auth = static_cast<TervolanAuth*>(data);
  const char* header =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
  std::optional<TervolanBasicCredentials> credentials =
      header ? tervolan_basic_credentials(header) : std::nullopt;
  if (!credentials) {
    refuse_login(msg, nullptr);
    return;
  }
  int id = 0;
  gint64 wait_us = 0;
  // The request waits here, its body unread, until the pool has checked the password. (A status
  // set already, a body too large, stands once the login is good; a bad login replaces it, so
  // a client without credentials learns nothing more.)
  std::shared_ptr<SoupServerMessage> held(SOUP_SERVER_MESSAGE(g_object_ref(msg)), g_object_unref);
  // Runs on a later turn of the main loop, when the locals of on_got_headers() are gone. It
  // therefore owns a reference to the message and a copy of the credentials, whose name a refusal
  // logs.
  auto done = [held, credentials = *credentials](int id) {
    SoupServerMessage* msg = held.get();
    TervolanLogPeer log_peer(msg);
    if (id > 0) {
      g_object_set_data(G_OBJECT(msg), kTervolanAuthUserKey, GINT_TO_POINTER(id));
      tervolan_connection_resume(msg);
    } else {
      refuse_login(msg, &credentials);
    }
    // Needed after a refusal too: a paused message sends no reply until it is unpaused.
    soup_server_message_unpause(msg);
  };
  switch (auth->authenticate_async(credentials->name, credentials->password, client_address(msg),
                                   &id, &wait_us, std::move(done))) {
    case TervolanAuth::Outcome::kAccepted:
      g_object_set_data(G_OBJECT(msg), kTervolanAuthUserKey, GINT_TO_POINTER(id));
      break;
    case TervolanAuth::Outcome::kPending:
      // Pausing after the call is early enough, since the callback never runs on this turn of the
      // loop.
      soup_server_message_pause(msg);
      tervolan_connection_hold(msg);
      break;
    case TervolanAuth::Outcome::kThrottled: {
      // Rounds up, so that a client obeying Retry-After does not come back too early: 1 us gives 1
      // second, 1500000 us gives 2.
      gint64 seconds = (wait_us + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC;
      tervolan_refuse_request(msg, kStatusTooManyRequests, "Too Many Requests",
                              {{"Retry-After", std::to_string(seconds)}},
                              "{\"message\":\"Too many failed logins, try again later\"}");
      break;
    }
    case TervolanAuth::Outcome::kBusy:
      tervolan_refuse_request(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "Service Unavailable",
                              {{"Retry-After", "1"}},
                              "{\"message\":\"Too many logins being checked, try again later\"}");
      break;
  }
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

TervolanAuth::~TervolanAuth() = default;

void TervolanAuth::set_cache_enabled(bool enabled) {
  cache_enabled_ = enabled;
  cache_.clear();
}

// HMAC of name and password under key_, so the cache holds no plain password from the request. The
// name goes in with its final NUL as a separator: otherwise "ab" with "c" and "a" with "bc" would
// give the same tag.
std::string TervolanAuth::tag_of(const char* name, const char* password) const {
  GHmac* hmac =
      g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key_.data()), key_.size());
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(name), strlen(name) + 1);
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(password), -1);
  std::string tag = g_hmac_get_string(hmac);
  g_hmac_unref(hmac);
  return tag;
}

// A failed read looks like a name without rows: cached() finds nothing and verify() ends with id
// 0.
std::vector<TervolanStoredPassword> TervolanAuth::rows_of(const std::string& name) {
  std::optional<std::vector<TervolanStoredPassword>> rows =
      server_.storage().stored_passwords(name);
  return rows ? std::move(*rows) : std::vector<TervolanStoredPassword>();
}

// A hit needs the tag to match and the stored password to be the one seen at verification. The
// rows are read afresh for each login, so a password changed or a user deleted in the database
// ends the cached login without any invalidation.
int TervolanAuth::cached(const std::string& name, const std::vector<TervolanStoredPassword>& rows,
                         const std::string& tag) {
  if (!cache_enabled_) return 0;
  auto hit = cache_.find(name);
  if (hit == cache_.end()) return 0;
  for (const TervolanStoredPassword& row : rows)
    if (hit->second.stored == row.stored && tervolan_equal_constant_time(hit->second.tag, tag))
      return row.login_id;
  return 0;
}

// Several rows may share a name; the first that matches wins. A legacy match also computes the new
// hash here, off the main loop when run by the pool, and leaves storing it to finish().
TervolanAuth::Verdict TervolanAuth::verify(const std::vector<TervolanStoredPassword>& rows,
                                           const std::string& password) {
  Verdict verdict;
  bool hashed = false;
  for (const TervolanStoredPassword& row : rows) {
    hashed = hashed || row.stored[0] == '$';
    TervolanPasswordCheck check = tervolan_password_check(password.c_str(), row.stored.c_str());
    if (check == TervolanPasswordCheck::kMismatch) continue;
    if (check == TervolanPasswordCheck::kLegacyMatch)
      verdict.rehash = tervolan_password_hash(password.c_str());
    verdict.id = row.login_id;
    verdict.stored = row.stored;
    return verdict;
  }
  // An unknown name (or an old plain-text row) takes as long as a wrong password.
  if (!hashed) tervolan_password_check(password.c_str(), tervolan_password_dummy_hash().c_str());
  return verdict;
}

// Ids of 0 or less never log in, even with the right password, because 0 means failure to the
// callers.
int TervolanAuth::finish(const std::string& name, const std::string& tag, const Verdict& verdict) {
  if (verdict.id <= 0) return 0;
  std::string stored = verdict.stored;
  // The cache must hold what the row now contains. If the rehash could not be made or stored, the
  // row still has the old text and the login succeeds all the same.
  if (verdict.rehash && tervolan_store_password_hash(server_, verdict.id, *verdict.rehash))
    stored = *verdict.rehash;
  if (cache_enabled_) cache_[name] = CacheEntry{stored, tag};
  return verdict.id;
}

int TervolanAuth::authenticate(const char* name, const char* password) {
  std::vector<TervolanStoredPassword> rows = rows_of(name);
  std::string tag = cache_enabled_ ? tag_of(name, password) : std::string();
  if (int id = cached(name, rows, tag)) return id;
  return finish(name, tag, verify(rows, password));
}

int TervolanAuth::cached_login(const std::string& name, const std::string& password) {
  // Looks for the name first, so that a name not in the cache costs neither a database read nor an
  // HMAC.
  if (!cache_enabled_ || cache_.find(name) == cache_.end()) return 0;
  std::vector<TervolanStoredPassword> rows = rows_of(name);
  return cached(name, rows, tag_of(name.c_str(), password.c_str()));
}

TervolanAuth::Outcome TervolanAuth::authenticate_async(const std::string& name,
                                                       const std::string& password,
                                                       const std::string& address, int* id,
                                                       gint64* wait_us,
                                                       std::function<void(int id)> done) {
  std::vector<TervolanStoredPassword> rows = rows_of(name);
  std::string tag = cache_enabled_ ? tag_of(name.c_str(), password.c_str()) : std::string();
  // Asked before the throttle, so a login already verified is accepted even while failures under
  // the same name and address must wait.
  if ((*id = cached(name, rows, tag)) > 0) return Outcome::kAccepted;
  *wait_us = throttle_.wait_us(name, address, g_get_monotonic_time());
  if (*wait_us > 0) return Outcome::kThrottled;
  // The same credentials on the pool already: their answer is this one's too.
  std::string key = cache_enabled_ ? name + '\0' + tag : std::string();
  // With the cache off there is no tag to tell passwords apart, so the key stays empty and each
  // request gets its own check. Otherwise the first caller creates the entry with an empty list
  // and later ones add their callbacks to it; the first one's own callback travels in `finished`.
  if (!key.empty()) {
    auto [checking, first] = checking_.try_emplace(key);
    if (!first) {
      checking->second.push_back(std::move(done));
      return Outcome::kPending;
    }
  }
  // Shared by both lambdas: the pool thread fills it in, then `finished` reads it on the main
  // loop. `work` captures copies and not `this`, as the authenticator may be destroyed while it
  // runs.
  auto verdict = std::make_shared<Verdict>();
  auto work = [verdict, rows = std::move(rows), password] { *verdict = verify(rows, password); };
  auto finished = [this, alive = std::weak_ptr<bool>(alive_), verdict, name, address, tag, key,
                   done = std::move(done)] {
    // Must come before any use of a member: alive_ dies with the authenticator, and `this` is then
    // dangling.
    if (alive.expired()) return;
    int id = finish(name, tag, *verdict);
    if (id > 0)
      throttle_.succeeded(name, address);
    else
      throttle_.failed(name, address, g_get_monotonic_time());
    // The list is taken out and its entry erased before any callback runs, so a callback that
    // starts another check can change checking_ freely.
    std::vector<std::function<void(int)>> waiting;
    if (auto checking = checking_.find(key); !key.empty() && checking != checking_.end()) {
      waiting.swap(checking->second);
      checking_.erase(checking);
    }
    // Ten equal wrong logins arriving together make one hash, one counted failure and ten
    // callbacks with 0.
    done(id);
    for (auto& also : waiting) also(id);
  };
  TervolanHashPool& pool = pool_ ? *pool_ : tervolan_hash_pool();
  if (pool.submit(std::move(work), std::move(finished))) return Outcome::kPending;
  // No check will run for this key, so its entry must go; later requests with the same credentials
  // would otherwise wait for an answer that never comes.
  if (!key.empty()) checking_.erase(key);
  return Outcome::kBusy;
}

std::optional<TervolanBasicCredentials> tervolan_basic_credentials(const char* header) {
  g_return_val_if_fail(header != nullptr, std::nullopt);
  // RFC 7617: the scheme is case-insensitive and followed by one or more spaces.
  std::string_view text(header);
  // Six characters are "Basic" and one separator, so text[5] exists when it is read.
  if (text.size() < 6 || g_ascii_strncasecmp(header, "Basic", 5) != 0 ||
      (text[5] != ' ' && text[5] != '\t'))
    return std::nullopt;
  text.remove_prefix(5);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!is_base64_token(text)) return std::nullopt;
  // The view may stop before the header's end, and g_base64_decode() needs a terminated string.
  std::string token(text);
  gsize length = 0;
  CPtr<guchar, g_free> decoded(g_base64_decode(token.c_str(), &length));
  std::string_view plain(reinterpret_cast<const char*>(decoded.get()), length);
  // The first ':' ends the name: "alice:won:der" gives "alice" and "won:der", and ":" alone gives
  // two empty strings.
  size_t colon = plain.find(':');
  if (colon == std::string_view::npos || plain.find('\0') != std::string_view::npos)
    return std::nullopt;
  return TervolanBasicCredentials{std::string(plain.substr(0, colon)),
                                  std::string(plain.substr(colon + 1))};
}

TervolanAuth& tervolan_auth_install(TervolanServer& server) {
  auto* auth = new TervolanAuth(server);
  // The soup server owns the authenticator and deletes it when its own data is released, so the
  // returned reference must not be kept beyond that.
  g_object_set_data_full(G_OBJECT(server.soup()), "tervolan-auth", auth,
                         [](gpointer p) { delete static_cast<TervolanAuth*>(p); });
  g_signal_connect(server.soup(), "request-started", G_CALLBACK(on_request_started), auth);
  return *auth;
}
