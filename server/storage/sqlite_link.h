// TervolanSqliteLink: what the SQLite storage works on, an open connection with its cache of
// prepared statements, and who hears of failed writes. The server gives one over its own
// connection (server/core/server_storage.cc); TervolanSqliteOwnLink serves a program that opened
// a connection itself, as the admin tool does.
#pragma once

#include <sqlite3.h>

#include <string>
#include <unordered_map>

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
