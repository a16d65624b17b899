// HTTP Basic authentication against the `users` table, with a cache of verified credentials so
// that a sensor's request does not pay for a password hash. The Authorization header is read here
// (not by libsoup's Basic domain, which takes only "Basic" spelled so and cuts names and
// passwords at a NUL), as soon as a request's headers have arrived.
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

// The name and password of a Basic Authorization header value.
struct TervolanBasicCredentials {
  std::string name;
  std::string password;
};

// Reads `header` ("Basic" in any case, spaces, base64 of "name:password"). Nothing when it is of
// another scheme, the base64 is malformed, there is no ':' or the decoded text holds a NUL (a
// C string would silently drop what follows it). The name ends at the first ':'.
std::optional<TervolanBasicCredentials> tervolan_basic_credentials(const char* header);

// Hashes `password` and stores it as the password of user `user_id`. The stored hash, or nothing
// when hashing or the update failed (an SQL failure is logged).
std::optional<std::string> tervolan_set_password(TervolanServer& server, int user_id,
                                                 const char* password);

// Checks the credentials of every /api request except discovery and CORS pre-flight once its
// headers are read: a request without valid ones is answered 401 with the Basic challenge, no
// handler runs and nothing of its body is kept; an accepted one carries the user id under
// kTervolanAuthUserKey. Returns the authenticator, which lives as long as the server.
TervolanAuth& tervolan_auth_install(TervolanServer& server);
