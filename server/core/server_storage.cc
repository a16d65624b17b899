// TervolanServer's storage: the SQLite storage on the server's own connection. Its statements
// come from the server's cache, and a failed write reaches the server's watch for a full disk.
#include "server/core/server.h"
#include "server/storage/sqlite_storage.h"

namespace {

class ServerLink final : public TervolanSqliteLink {
 public:
  explicit ServerLink(TervolanServer& server) : server_(server) {}

  sqlite3* db() const override { return server_.db(); }
  sqlite3_stmt* statement(const char* sql) override { return server_.cached_statement(sql); }
  void note_write_error() override { server_.note_write_error(); }

 private:
  TervolanServer& server_;
};

}  // namespace

TervolanStorage& TervolanServer::storage() {
  if (!storage_)
    storage_ = std::make_unique<TervolanSqliteStorage>(std::make_unique<ServerLink>(*this));
  return *storage_;
}
