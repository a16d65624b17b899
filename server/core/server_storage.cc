// TervolanServer's storage: the SQLite storage on the server's own connection. Its statements
// come from the server's cache, and a failed write reaches the server's watch for a full disk.
#include "server/core/server.h"
#include "server/storage/sqlite_storage.h"

namespace {

class ServerLink final : public TervolanSqliteLink, TervolanSqliteJobHost {
 public:
  explicit ServerLink(TervolanServer& server) : server_(server) {}

  sqlite3* db() const override { return server_.db(); }
  sqlite3_stmt* statement(const char* sql) override { return server_.cached_statement(sql); }
  void note_write_error() override { server_.note_write_error(); }
  TervolanSqliteJobHost* job_host() override { return this; }

  // A job's transaction is one that must run now: whoever runs it from the loop has seen that
  // writes may start (writes_held()).
  void job_write_began() override { server_.checkpointer().begin_write(true); }
  void job_write_ended() override { server_.checkpointer().end_write(); }
  bool copies_log() const override { return server_.checkpointer().running(); }
  void start_log_over() override { server_.checkpointer().start_over_now(); }
  int log_attempts() const override { return server_.checkpointer().attempts(); }
  int log_restarts() const override { return server_.checkpointer().restarts(); }
  bool writes_held() const override { return server_.checkpointer().writes_held(); }
  bool empty_log() override { return server_.empty_log(); }

 private:
  TervolanServer& server_;
};

}  // namespace

TervolanStorage& TervolanServer::storage() {
  if (!storage_)
    storage_ = std::make_unique<TervolanSqliteStorage>(std::make_unique<ServerLink>(*this));
  return *storage_;
}
