// TervolanSqliteLink: what the SQLite storage works on, an open connection with its cache of
// prepared statements, and who hears of failed writes. The server gives one over its own
// connection (sqlite_database.cc); TervolanSqliteOwnLink serves a program that opened a
// connection itself, as the admin tool does.
#pragma once

#include <sqlite3.h>

#include <string>
#include <unordered_map>

// What a long job on the connection needs of its owner: the server counts the job's transactions
// among the main loop's writes and has a thread of its own copy the write-ahead log into the file
// (TervolanCheckpointer). A program's own connection has none.
class TervolanSqliteJobHost {
 public:
  virtual ~TervolanSqliteJobHost() = default;
  // A job's transaction begins, counted among the loop's writes (so the log never starts over
  // under it) until job_write_ended().
  virtual void job_write_began() = 0;
  virtual void job_write_ended() = 0;
  // True while a thread copies the log off the loop.
  virtual bool copies_log() const = 0;
  // Asks that thread to copy the log and start it over now.
  virtual void start_log_over() = 0;
  // Times the thread has dealt with such a wish (whether or not it could), and times it started
  // the log over.
  virtual int log_attempts() const = 0;
  virtual int log_restarts() const = 0;
  // True while no write may begin: the log is being started over.
  virtual bool writes_held() const = 0;
  // Copies the log into the file and empties it without waiting for other connections' readers;
  // false when that failed or would have had to wait.
  virtual bool empty_log() = 0;
};

class TervolanSqliteLink {
 public:
  virtual ~TervolanSqliteLink() = default;
  // The open connection.
  virtual sqlite3* db() const = 0;
  // The statement for `sql` (a string literal), prepared on first use and kept, reset and with
  // its bindings cleared; null when it cannot be prepared (the error stays on the connection).
  virtual sqlite3_stmt* statement(const char* sql) = 0;
  // Looks at the connection's latest error after a failed write: the server watches it for a
  // full disk.
  virtual void note_write_error() {}
  // True when the storage logs its failures; a program that prints the texts it gets back says
  // false.
  virtual bool logs_failures() const { return true; }
  // The owner's part in long jobs; none for a program's own connection.
  virtual TervolanSqliteJobHost* job_host() { return nullptr; }
};

// A link over a connection its owner opened and closes after the link is gone: statements of
// its own, finalized with it; failures are handed back, not logged.
class TervolanSqliteOwnLink final : public TervolanSqliteLink {
 public:
  explicit TervolanSqliteOwnLink(sqlite3* db) : db_(db) {}
  ~TervolanSqliteOwnLink() override;
  TervolanSqliteOwnLink(const TervolanSqliteOwnLink&) = delete;
  TervolanSqliteOwnLink& operator=(const TervolanSqliteOwnLink&) = delete;

  sqlite3* db() const override { return db_; }
  sqlite3_stmt* statement(const char* sql) override;
  bool logs_failures() const override { return false; }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};
