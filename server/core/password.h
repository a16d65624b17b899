// Password hashing for the `users` table: yescrypt through libxcrypt.
#pragma once

#include <functional>
#include <optional>
#include <string>

// The yescrypt hash of `password` with a fresh salt, or nothing if hashing failed.
std::optional<std::string> tervolan_password_hash(const char* password);

enum class TervolanPasswordCheck {
  kMatch,
  kMismatch,
  kLegacyMatch,  // the stored value is plain text equal to the password: rehash it
};

// Checks `password` against a stored `users.pass` value (a hash, or plain text in old rows).
TervolanPasswordCheck tervolan_password_check(const char* password, const char* stored);

// Compares two byte strings in time that depends only on their lengths.
bool tervolan_equal_constant_time(const std::string& a, const std::string& b);

// Hashes `password` off the main loop and calls `done` with the hash (or nothing) on the main
// loop of the caller's thread-default context.
void tervolan_password_hash_async(std::string password,
                                  std::function<void(std::optional<std::string> hash)> done);
