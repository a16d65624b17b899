// The hash pool: work runs off the calling thread, completions come back on its main loop, and
// a full queue refuses at once.
#include "server/core/hash_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/core/password.h"

namespace {

bool run_until(const std::function<bool()>& done) {
  gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(HashPool, WorkOffTheLoopCompletionsOnIt) {
  TervolanHashPool pool(2, 8);
  const std::thread::id loop = std::this_thread::get_id();
  std::atomic<int> off_loop{0};
  int done = 0;
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(pool.submit([&] { off_loop += std::this_thread::get_id() != loop; },
                            [&] {
                              EXPECT_EQ(std::this_thread::get_id(), loop);
                              ++done;
                            }));
  EXPECT_EQ(done, 0);  // nothing completes before the loop runs
  ASSERT_TRUE(run_until([&] { return done == 6; }));
  EXPECT_EQ(off_loop, 6);
  EXPECT_EQ(pool.pending(), 0u);
}

TEST(HashPool, AFullQueueRefusesAtOnce) {
  TervolanHashPool pool(1, 2);
  std::atomic<bool> release{false};
  int done = 0;
  auto block = [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += pool.submit(block, [&] { ++done; });
  // One being worked on (or about to be), two waiting; the rest refused.
  EXPECT_GE(accepted, 2);
  EXPECT_LE(accepted, 3);
  EXPECT_EQ(pool.refused(), static_cast<guint64>(10 - accepted));
  EXPECT_TRUE(pool.submit(
      block, [&] { ++done; }, true));  // unless it must run anyway
  release = true;
  ASSERT_TRUE(run_until([&] { return done == accepted + 1; }));
}

TEST(HashPool, PasswordHashOnThePool) {
  std::optional<std::string> hash;
  bool called = false;
  tervolan_password_hash_async("s3cret", [&](std::optional<std::string> h) {
    hash = std::move(h);
    called = true;
  });
  EXPECT_FALSE(called);
  ASSERT_TRUE(run_until([&] { return called; }));
  ASSERT_TRUE(hash);
  EXPECT_EQ(tervolan_password_check("s3cret", hash->c_str()), TervolanPasswordCheck::kMatch);
  // The dummy hash costs what a real one does and matches nothing given.
  EXPECT_EQ(tervolan_password_dummy_hash().rfind("$y$", 0), 0u);
  EXPECT_EQ(tervolan_password_check("s3cret", tervolan_password_dummy_hash().c_str()),
            TervolanPasswordCheck::kMismatch);
}

}  // namespace
