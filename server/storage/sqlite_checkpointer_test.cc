// The checkpoint thread copies the log back into the database file, which SQLite's own automatic
// checkpoint would only do after a thousand pages.
#include "server/storage/sqlite_checkpointer.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

// A WAL database with one table and a checkpointer to start on it; the test's commits go
// through the checkpointer's gate as the server's writes do.
class CheckpointerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_,
                           "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                           "CREATE TABLE t (x)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override {
    checkpointer_.stop();
    sqlite3_close(db_);
  }
  // Runs `sql` as one write; while the log is being started over it waits, running the main
  // context, until it may start.
  void write(const char* sql) {
    while (!checkpointer_.begin_write()) {
      bool writable = false;
      checkpointer_.when_writable([&writable] { writable = true; });
      while (!writable) g_main_context_iteration(nullptr, TRUE);
    }
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    checkpointer_.end_write();
  }
  // `count` commits of one small row each.
  void commit_rows(int count) {
    for (int i = 0; i < count; ++i) write("INSERT INTO t VALUES (1)");
  }
  // Waits up to 5 s for `done`, running the main context meanwhile.
  static bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Frames in the log, once the thread has stopped.
  int log_frames() {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "PRAGMA wal_checkpoint(PASSIVE)", -1, &stmt, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    int frames = sqlite3_column_int(stmt, 1);
    sqlite3_finalize(stmt);
    return frames;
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

// When the thread cannot catch up, it starts the log over once it holds `limit` frames, in a
// turn without writers, instead of letting it grow with the load; the committing connection
// never checkpoints.
TEST_F(CheckpointerLoad, LogStartsOverUnderSteadyWrites) {
  ASSERT_TRUE(checkpointer_.start(db_, path_, 20, 100));
  // Each start over syncs the files, which can take a while on a busy disk.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int commits = 0;
  for (; checkpointer_.restarts() < 3 && std::chrono::steady_clock::now() < end; ++commits)
    write("INSERT INTO t VALUES (1)");
  EXPECT_GE(checkpointer_.restarts(), 3) << commits << " commits";
  EXPECT_EQ(checkpointer_.inline_runs(), 0);
  checkpointer_.stop();
  EXPECT_LT(log_frames(), commits);
}

// A write in progress keeps the thread from its last copy; a write that would start meanwhile
// waits, and goes on once the log has started over.
TEST_F(CheckpointerLoad, WritesWaitWhileTheLogStartsOver) {
  ASSERT_TRUE(checkpointer_.start(db_, path_, 1000000, 1000000));
  commit_rows(5);
  ASSERT_TRUE(checkpointer_.begin_write());  // in progress
  checkpointer_.start_over_now();
  ASSERT_TRUE(wait_for([this] { return checkpointer_.writes_held(); }));
  EXPECT_FALSE(checkpointer_.begin_write());
  EXPECT_EQ(checkpointer_.restarts(), 0);
  bool writable = false;
  checkpointer_.when_writable([&writable] { writable = true; });
  EXPECT_FALSE(writable);
  checkpointer_.end_write();
  ASSERT_TRUE(wait_for([&writable] { return writable; }));
  EXPECT_EQ(checkpointer_.restarts(), 1);
  EXPECT_FALSE(checkpointer_.writes_held());
  // The log starts over with the next write: only its frames are in it.
  commit_rows(1);
  checkpointer_.stop();
  EXPECT_LE(log_frames(), 2);
}

// Once writes pause, the rest of the log is copied and its file cut to nothing.
TEST_F(CheckpointerLoad, QuietLogIsEmptiedAndItsFileCut) {
  ASSERT_TRUE(checkpointer_.start(db_, path_, 1000000, 10));
  commit_rows(30);
  EXPECT_TRUE(wait_for([this] { return file_size(path_ + "-wal") == 0; }))
      << file_size(path_ + "-wal") << " bytes of log";
  EXPECT_GE(checkpointer_.restarts(), 1);
  checkpointer_.stop();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 30);
  sqlite3_finalize(stmt);
}

// One large transaction does not checkpoint inside its commit (that would hold the main loop for
// as long as copying and syncing all of it takes): the thread copies it, and the log starts over.
TEST_F(CheckpointerLoad, LargeTransactionIsCopiedByTheThread) {
  ASSERT_TRUE(checkpointer_.start(db_, path_, 20, 100));
  write(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 300) INSERT INTO t SELECT zeroblob(3000) FROM n");
  EXPECT_EQ(checkpointer_.inline_runs(), 0);
  ASSERT_TRUE(wait_for([this] { return checkpointer_.restarts() > 0; }));
  commit_rows(3);
  checkpointer_.stop();
  EXPECT_LT(log_frames(), 20);
}

}  // namespace
