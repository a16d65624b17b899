// HTTP Basic authentication against the `users` table, with a cache of verified credentials so
// that a sensor's request does not pay for a password hash.
#pragma once

#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <unordered_map>

class TervolanServer;

// The key under which an authenticated request carries its user id.
inline constexpr const char* kTervolanAuthUserKey = "auth_user_id";

class TervolanAuth {
 public:
  explicit TervolanAuth(TervolanServer& server);

  // The id of the user `name` when `password` is right, else 0. A plain-text password row is
  // rehashed on its first successful login.
  int authenticate(const char* name, const char* password);
  // Switches the credential cache on or off (off: every request verifies its hash).
  void set_cache_enabled(bool enabled);

 private:
  struct CacheEntry {
    std::string stored;  // users.pass when the credentials were verified
    std::string tag;     // keyed hash of the password
  };
  std::string tag_of(const char* name, const char* password) const;

  TervolanServer& server_;
  std::string key_;
  bool cache_enabled_ = true;
  std::unordered_map<std::string, CacheEntry> cache_;
};

// Hashes `password` and stores it as the password of user `user_id`. The stored hash, or nothing
// when hashing or the update failed (an SQL failure is logged).
std::optional<std::string> tervolan_set_password(TervolanServer& server, int user_id,
                                                 const char* password);

// Adds the Basic authentication domain for /api (discovery and CORS pre-flight stay open).
// Returns the authenticator, owned by the domain, which lives as long as the server.
TervolanAuth& tervolan_auth_install(TervolanServer& server);
