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
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (x BLOB)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  const goffset empty = file_size(path);
  {
    TervolanCheckpointer checkpointer;
    ASSERT_TRUE(checkpointer.start(db, path, 8));
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (zeroblob(3000))", nullptr, nullptr,
                             nullptr),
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

// Opens a WAL database with one table at `path`.
sqlite3* open_wal(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (x)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  return db;
}

// Under a steady stream of commits the thread wakes for every `pages` new frames, not for every
// commit once the log is long.
TEST(Checkpointer, WakesForNewFramesOnly) {
  TempDir dir;
  std::string path = dir.file("w.db");
  sqlite3* db = open_wal(path);
  TervolanCheckpointer checkpointer;
  ASSERT_TRUE(checkpointer.start(db, path, 200, 1000000));
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  checkpointer.stop();  // one last run
  EXPECT_GE(checkpointer.runs(), 2);
  EXPECT_LE(checkpointer.runs(), 2000 / 200 + 2);
  sqlite3_close(db);
}

// When the thread cannot catch up, the committing connection checkpoints once the log holds
// `limit` frames, and the log starts over instead of growing with the load.
TEST(Checkpointer, LogStaysBoundedUnderSteadyWrites) {
  TempDir dir;
  std::string path = dir.file("b.db");
  sqlite3* db = open_wal(path);
  TervolanCheckpointer checkpointer;
  ASSERT_TRUE(checkpointer.start(db, path, 1000000, 50));  // the thread never wakes
  for (int i = 0; i < 600; ++i)
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_GE(checkpointer.inline_runs(), 10);
  // Header plus at most `limit` frames and the one commit that went past it.
  EXPECT_LE(file_size(path + "-wal"), 32 + 52 * (4096 + 24));
  sqlite3_close(db);
}

// One large transaction does not checkpoint inside its commit (that would hold the main loop for
// as long as copying and syncing all of it takes): the thread copies it, and the log starts over.
TEST(Checkpointer, LargeTransactionIsCopiedByTheThread) {
  TempDir dir;
  std::string path = dir.file("l.db");
  sqlite3* db = open_wal(path);
  TervolanCheckpointer checkpointer;
  ASSERT_TRUE(checkpointer.start(db, path, 20, 100));
  ASSERT_EQ(sqlite3_exec(db,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 300) INSERT INTO t SELECT zeroblob(3000) FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(checkpointer.inline_runs(), 0);
  for (int i = 0; i < 500 && checkpointer.runs() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(checkpointer.runs(), 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  checkpointer.stop();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(PASSIVE)", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_LT(sqlite3_column_int(stmt, 1), 20) << "frames in the log";
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
