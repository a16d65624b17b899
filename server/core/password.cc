/*
 * Hashes passwords and checks them against stored values through libxcrypt. Both paths clear a
 * per-thread work area and run crypt_rn on it; checking passes the stored hash as the setting and
 * compares the two strings. A stored value that is not a usable hash is compared as plain text and
 * reported separately. The asynchronous form runs the same hashing in a GTask worker thread and
 * hands the result back through the caller's main context.
 */
#include "server/core/password.h"

#include <crypt.h>
#include <gio/gio.h>

#include <cstring>
#include <memory>

namespace {

// crypt_data is large (tens of KiB): one per thread, on the heap.
crypt_data* scratch() {
  thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  return data.get();
}

}  // namespace

std::optional<std::string> tervolan_password_hash(const char* password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 0 selects the default for the method, and a null salt source makes libxcrypt draw random
  // bytes from the system.
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return std::nullopt;
  crypt_data* data = scratch();
  memset(data, 0, sizeof *data);
  const char* hash = crypt_rn(password, setting, data, sizeof *data);
  if (!hash || hash[0] == '*') return std::nullopt;
  // `hash` points into the scratch area, which the next call on this thread overwrites, so it is
  // copied out.
  return std::string(hash);
}

bool tervolan_equal_constant_time(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered without an early exit: 'c' ^ 'd' is 7, and once a bit is set in
  // `diff` no later byte can clear it.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

TervolanPasswordCheck tervolan_password_check(const char* password, const char* stored) {
  // Without this test a plain-text value such as "plain" could be taken for a traditional crypt
  // salt, and the right password would then be a mismatch.
  if (stored[0] == '$') {
    crypt_data* data = scratch();
    memset(data, 0, sizeof *data);
    // The stored hash carries its own method, cost and salt, so the same password yields the same
    // string.
    const char* hash = crypt_rn(password, stored, data, sizeof *data);
    // A value libxcrypt cannot read as a hash setting is an old plain-text password.
    if (hash && hash[0] != '*')
      return tervolan_equal_constant_time(hash, stored) ? TervolanPasswordCheck::kMatch
                                                        : TervolanPasswordCheck::kMismatch;
  }
  return tervolan_equal_constant_time(password, stored) ? TervolanPasswordCheck::kLegacyMatch
                                                        : TervolanPasswordCheck::kMismatch;
}

namespace {

struct HashJob {
  std::string password;
  std::optional<std::string> hash;
  std::function<void(std::optional<std::string>)> done;
};

}  // namespace

void tervolan_password_hash_async(std::string password,
                                  std::function<void(std::optional<std::string> hash)> done) {
  auto* job = new HashJob{std::move(password), std::nullopt, std::move(done)};
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        auto* job = static_cast<HashJob*>(g_task_get_task_data(G_TASK(result)));
        job->done(std::move(job->hash));
      },
      nullptr);
  // The task owns the job, so it outlives the worker and is freed only after the callback has
  // moved the hash out.
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<HashJob*>(p); });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<HashJob*>(data);
    job->hash = tervolan_password_hash(job->password.c_str());
    // The boolean only signals completion, even when hashing failed; the outcome is in
    // `job->hash`, written before this.
    g_task_return_boolean(task, TRUE);
  });
  g_object_unref(task);
}
