// HTTP Basic authentication against the `users` table, with a cache of verified credentials so
// that a sensor's request does not pay for a password hash. The Authorization header is read here
// (not by libsoup's Basic domain, which takes only "Basic" spelled so and cuts names and
// passwords at a NUL), as soon as a request's headers have arrived.
//
// A password that must be hashed is checked on the hash pool (server/core/hash_pool.h), never on
// the request loop: the request waits, paused, before its body is read, and goes on once the
// answer is back. An unknown name costs the same hash (against a dummy), so the time taken does
// not tell names apart. Failures are slowed down per client address and per name and address
// (login_throttle.h); a full pool answers "busy" at once.
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/api/login_throttle.h"
#include "server/storage/records.h"

class TervolanServer;
class TervolanHashPool;

// The key under which an authenticated request carries its user id.
inline constexpr const char* kTervolanAuthUserKey = "auth_user_id";

class TervolanAuth {
 public:
  explicit TervolanAuth(TervolanServer& server);

  ~TervolanAuth();
  TervolanAuth(const TervolanAuth&) = delete;
  TervolanAuth& operator=(const TervolanAuth&) = delete;

  // The id of the user `name` when `password` is right, else 0, hashing on this thread. A
  // plain-text password row is rehashed on its first successful login.
  int authenticate(const char* name, const char* password);

  enum class Outcome {
    kAccepted,   // from the cache: the id is in *id
    kPending,    // being checked on the pool: `done` follows on the main loop (id, or 0)
    kThrottled,  // too many failures: `address` must wait *wait_us before trying again
    kBusy,       // the pool is full
  };
  // Checks `name` and `password` sent from `address` (TervolanLoginThrottle::address_key)
  // without hashing on this thread. `done` never runs once this object is gone. Credentials
  // already being checked wait for that check (with the cache on): one hash, one failure counted.
  Outcome authenticate_async(const std::string& name, const std::string& password,
                             const std::string& address, int* id, gint64* wait_us,
                             std::function<void(int id)> done);

  // The id of the user `name` when these credentials are in the cache (verified before and
  // still matching the stored hash), else 0; never hashes, never counts a failure.
  int cached_login(const std::string& name, const std::string& password);

  // Switches the credential cache on or off (off: every request verifies its hash).
  void set_cache_enabled(bool enabled);
  // The throttle of failed logins (tests and benchmarks change its limits).
  TervolanLoginThrottle& throttle() { return throttle_; }
  // Hashes on `pool` instead of the server's (tests).
  void set_pool(TervolanHashPool* pool) { pool_ = pool; }

 private:
  // What a password check on the pool found: the matching row, and its new hash when it was
  // stored as plain text.
  struct Verdict {
    int id = 0;
    std::string stored;
    std::optional<std::string> rehash;
  };
  struct CacheEntry {
    std::string stored;  // users.pass when the credentials were verified
    std::string tag;     // keyed hash of the password
  };
  std::string tag_of(const char* name, const char* password) const;
  // The stored passwords of the logins named `name`; none when they could not be read (the
  // storage has said why), so that the login fails.
  std::vector<TervolanStoredPassword> rows_of(const std::string& name);
  // The id of a row whose credentials are in the cache, else 0.
  int cached(const std::string& name, const std::vector<TervolanStoredPassword>& rows,
             const std::string& tag);
  // Thread-safe: touches neither the database nor this object.
  static Verdict verify(const std::vector<TervolanStoredPassword>& rows,
                        const std::string& password);
  // Stores a rehash and caches the verified credentials; the id, or 0.
  int finish(const std::string& name, const std::string& tag, const Verdict& verdict);

  TervolanServer& server_;
  std::string key_;
  bool cache_enabled_ = true;
  std::unordered_map<std::string, CacheEntry> cache_;
  // Checks on the pool by name and tag: the same credentials arriving meanwhile (sensors that all
  // post at once after a restart, say) wait for that hash instead of each costing one.
  std::unordered_map<std::string, std::vector<std::function<void(int)>>> checking_;
  TervolanLoginThrottle throttle_;
  TervolanHashPool* pool_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The name and password of a Basic Authorization header value.
struct TervolanBasicCredentials {
  std::string name;
  std::string password;
};

// Reads `header` ("Basic" in any case, spaces, base64 of "name:password"). Nothing when it is of
// another scheme, the base64 is malformed, there is no ':' or the decoded text holds a NUL (a
// C string would silently drop what follows it). The name ends at the first ':'.
std::optional<TervolanBasicCredentials> tervolan_basic_credentials(const char* header);

// Checks the credentials of every /api request except discovery and CORS pre-flight once its
// headers are read, before its body: a request without valid ones is answered 401 with the Basic
// challenge before its body is read (429 with Retry-After while its address must wait, 503 with
// Retry-After while the hash pool is full) and its connection closed; no handler runs and
// nothing of its body is kept. An accepted one carries the user id under kTervolanAuthUserKey
// when its handler runs. Returns the authenticator, which lives as long as the server.
TervolanAuth& tervolan_auth_install(TervolanServer& server);
