// The slicer on a real database and the default main loop: slices go after the loop's other work,
// never inside a write batch, still run when the loop is never idle, and wait when asked to.
#include "server/jobs/slices.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/temp_dir.h"

namespace {

class SlicerTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    server_.settings().db_path = db_;
    ASSERT_TRUE(server_.open_db());
  }
  void run_until_done(const TervolanSlicer& slicer) {
    while (slicer.running()) g_main_context_iteration(nullptr, TRUE);
  }
  std::string query(const std::string& sql) { return fixture_db_query(db_, sql); }

  TempDir dir_;
  std::string db_ = dir_.file("s.db");
  TervolanServer server_;
};

// A loop that is never idle, with a sensor's write batch opened on every turn: the slices still
// come (through the time-out), each outside any batch, in a transaction of its own, and every
// batched write is committed.
TEST_F(SlicerTest, SlicesNeverRunInsideAWriteBatchAndGoOnWhenTheLoopIsBusy) {
  struct Busy {
    TervolanServer* server;
    int posts = 0;
  } busy{&server_};
  guint busy_id = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* b = static_cast<Busy*>(data);
        b->server->begin_batch();
        b->server->database().exec("INSERT INTO server_logs (level, message) VALUES (16, 'post')");
        ++b->posts;
        return G_SOURCE_CONTINUE;
      },
      &busy, nullptr);
  TervolanSlicer slicer(server_);
  std::vector<int> posts_at;  // posts so far when each slice ran
  int outside_transaction = 0, done = 0;
  ASSERT_TRUE(slicer.start(
      [&](gint64) {
        posts_at.push_back(busy.posts);
        if (!server_.batch_open() && sqlite3_get_autocommit(server_.database().db()))
          ++outside_transaction;
        TervolanSliceTransaction transaction(server_);
        server_.database().exec("INSERT INTO server_logs (level, message) VALUES (16, 'slice')");
        EXPECT_TRUE(transaction.commit());
        return posts_at.size() < 3 ? TervolanSliceNext::kMore : TervolanSliceNext::kDone;
      },
      [&] { ++done; }));
  EXPECT_FALSE(slicer.start([](gint64) { return TervolanSliceNext::kDone; }));
  run_until_done(slicer);
  g_source_remove(busy_id);
  server_.commit_batch();

  EXPECT_EQ(done, 1);
  EXPECT_EQ(slicer.slices(), 3);
  EXPECT_EQ(outside_transaction, 3);
  ASSERT_EQ(posts_at.size(), 3u);
  EXPECT_GT(posts_at[0], 0);
  EXPECT_GT(posts_at[1], posts_at[0]);  // the loop's work went on between the slices
  EXPECT_GT(posts_at[2], posts_at[1]);
  EXPECT_EQ(query("SELECT count(*) FROM server_logs WHERE message = 'slice'"), "3");
  EXPECT_EQ(query("SELECT count(*) FROM server_logs WHERE message = 'post'"),
            std::to_string(busy.posts));
}

// A slice that asks to be called later is, not before kTervolanSliceLater; one run at a time.
TEST_F(SlicerTest, ASliceAskingForLaterWaits) {
  TervolanSlicer slicer(server_);
  std::vector<gint64> at;
  ASSERT_TRUE(slicer.start([&](gint64) {
    at.push_back(g_get_monotonic_time());
    return at.size() == 1 ? TervolanSliceNext::kLater : TervolanSliceNext::kDone;
  }));
  run_until_done(slicer);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], kTervolanSliceLater * 1000);
  // Over: the slicer takes the next job.
  EXPECT_TRUE(slicer.start([](gint64) { return TervolanSliceNext::kDone; }));
  run_until_done(slicer);
}

}  // namespace
