// Password hashing for the `users` table: yescrypt through libxcrypt.
#pragma once

#include <functional>
#include <optional>
#include <string>

// The yescrypt hash of `password` with a fresh salt, or nothing if hashing failed.
std::optional<std::string> tervolan_password_hash(const char* password);

// Hashes `password` on the hash pool (server/core/hash_pool.h) and calls `done` with the hash,
// or nothing if hashing failed, on the main loop. Never refused for a full pool: only logged-in
// users set passwords.
void tervolan_password_hash_async(std::string password,
                                  std::function<void(std::optional<std::string> hash)> done);

enum class TervolanPasswordCheck {
  kMatch,
  kMismatch,
  kLegacyMatch,  // the stored value is plain text equal to the password: rehash it
};

// Checks `password` against a stored `users.pass` value (a hash, or plain text in old rows).
TervolanPasswordCheck tervolan_password_check(const char* password, const char* stored);

// Compares two byte strings in time that depends only on their lengths.
bool tervolan_equal_constant_time(const std::string& a, const std::string& b);

// A hash of the same cost as the stored ones, made once; checking a password against it takes
// as long as against a real user's, so an unknown name is not told apart by the time taken.
const std::string& tervolan_password_dummy_hash();
