// The checkpoint thread copies the log back into the database file, which SQLite's own automatic
// checkpoint would only do after a thousand pages.
#include "server/core/checkpointer.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

goffset file_size(const std::string& path) {
  GStatBuf st;
  return g_stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(Checkpointer, CommitsPastTheLimitAreCopiedIntoTheDatabaseFile) {
  TempDir dir;
  std::string path = dir.file("c.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (x BLOB)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  const goffset empty = file_size(path);
  {
    TervolanCheckpointer checkpointer;
    ASSERT_TRUE(checkpointer.start(db, path, 8));
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(
          sqlite3_exec(db, "INSERT INTO t VALUES (zeroblob(3000))", nullptr, nullptr, nullptr),
          SQLITE_OK);
    for (int i = 0; i < 200 && checkpointer.runs() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(checkpointer.runs(), 0);
  }
  // The rows reached the database file itself, not only the log.
  EXPECT_GT(file_size(path), empty + 40 * 3000 / 2);
  // With the thread gone SQLite checkpoints by itself again, and the connection still works.
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(Checkpointer, UnopenableFileLeavesSqliteInCharge) {
  TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  TervolanCheckpointer checkpointer;
  EXPECT_FALSE(checkpointer.start(db, dir.file("missing/x.db")));
  sqlite3_close(db);
}

// A WAL database with one table and a checkpointer to start on it.
class CheckpointerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_, "PRAGMA journal_mode = WAL; CREATE TABLE t (x)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  void TearDown() override {
    checkpointer_.stop();
    sqlite3_close(db_);
  }
  // `count` commits of one small row each.
  void commit_rows(int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(sqlite3_exec(db_, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
                SQLITE_OK);
  }

  TempDir dir_;
  std::string path_ = dir_.file("load.db");
  sqlite3* db_ = nullptr;
  TervolanCheckpointer checkpointer_;
};

// Under a steady stream of commits the thread wakes for every `pages` new frames, not for every
// commit once the log is long.
TEST_F(CheckpointerLoad, WakesForNewFramesOnly) {
  ASSERT_TRUE(checkpointer_.start(db_, path_, 200, 1000000));
  commit_rows(2000);
  checkpointer_.stop();  // one last run
  EXPECT_GE(checkpointer_.runs(), 2);
  EXPECT_LE(checkpointer_.runs(), 2000 / 200 + 2);
}

// When the thread cannot catch up, the committing connection checkpoints once the log holds
// `limit` frames, and the log starts over instead of growing with the load.
TEST_F(CheckpointerLoad, LogStaysBoundedUnderSteadyWrites) {
  ASSERT_TRUE(checkpointer_.start(db_, path_, 1000000, 50));  // the thread never wakes
  commit_rows(600);
  EXPECT_GE(checkpointer_.inline_runs(), 10);
  // Header plus at most `limit` frames and the one commit that went past it.
  EXPECT_LE(file_size(path_ + "-wal"), 32 + 52 * (4096 + 24));
}

// One large transaction does not checkpoint inside its commit (that would hold the main loop for
// as long as copying and syncing all of it takes): the thread copies it, and the log starts over.
TEST_F(CheckpointerLoad, LargeTransactionIsCopiedByTheThread) {
  ASSERT_TRUE(checkpointer_.start(db_, path_, 20, 100));
  ASSERT_EQ(sqlite3_exec(db_,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 300) INSERT INTO t SELECT zeroblob(3000) FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(checkpointer_.inline_runs(), 0);
  for (int i = 0; i < 500 && checkpointer_.runs() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(checkpointer_.runs(), 0);
  commit_rows(3);
  checkpointer_.stop();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "PRAGMA wal_checkpoint(PASSIVE)", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_LT(sqlite3_column_int(stmt, 1), 20) << "frames in the log";
  sqlite3_finalize(stmt);
}

}  // namespace
