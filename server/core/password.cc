#include "server/core/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "server/core/hash_pool.h"

namespace {

// crypt_data is large (tens of KiB): one per thread, on the heap.
crypt_data* scratch() {
  thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  return data.get();
}

}  // namespace

std::optional<std::string> tervolan_password_hash(const char* password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return std::nullopt;
  crypt_data* data = scratch();
  memset(data, 0, sizeof *data);
  const char* hash = crypt_rn(password, setting, data, sizeof *data);
  if (!hash || hash[0] == '*') return std::nullopt;
  return std::string(hash);
}

bool tervolan_equal_constant_time(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

TervolanPasswordCheck tervolan_password_check(const char* password, const char* stored) {
  if (stored[0] == '$') {
    crypt_data* data = scratch();
    memset(data, 0, sizeof *data);
    const char* hash = crypt_rn(password, stored, data, sizeof *data);
    // A value libxcrypt cannot read as a hash setting is an old plain-text password.
    if (hash && hash[0] != '*')
      return tervolan_equal_constant_time(hash, stored) ? TervolanPasswordCheck::kMatch
                                                        : TervolanPasswordCheck::kMismatch;
  }
  return tervolan_equal_constant_time(password, stored) ? TervolanPasswordCheck::kLegacyMatch
                                                        : TervolanPasswordCheck::kMismatch;
}

void tervolan_password_hash_async(std::string password,
                                  std::function<void(std::optional<std::string> hash)> done) {
  auto hash = std::make_shared<std::optional<std::string>>();
  tervolan_hash_pool().submit(
      [hash, password = std::move(password)] { *hash = tervolan_password_hash(password.c_str()); },
      [hash, done = std::move(done)] { done(std::move(*hash)); }, true);
}

const std::string& tervolan_password_dummy_hash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    // Random, so no password is known to match it; what a check against it says is never used.
    char random[16];
    for (char& c : random) c = static_cast<char>('a' + g_random_int_range(0, 26));
    hash = tervolan_password_hash(std::string(random, sizeof random).c_str()).value_or("*");
  });
  return hash;
}
