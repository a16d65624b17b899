// The SQLite storage's common parts: its links, failure reports, savepoints and column helpers.
#include "server/storage/sqlite_storage.h"

#include "common/log.h"

// Runs the storage's SQL on statements that the link keeps for reuse, and turns SQLite's failures
// into text, a log line or a failed result. A method fetches a statement, binds, steps and resets
// it, copying the error text before anything else can replace it. Writes of several statements run
// in a savepoint, so they also work inside a transaction that is already open. The link finalizes
// its statements when it is destroyed, which must happen before the connection is closed.
TervolanSqliteOwnLink::~TervolanSqliteOwnLink() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
}

sqlite3_stmt* TervolanSqliteOwnLink::statement(const char* sql) {
  // The entry goes in first, so that the prepare can write straight into its slot.
  auto [it, added] = statements_.try_emplace(sql, nullptr);
  if (added && sqlite3_prepare_v2(db_, sql, -1, &it->second, nullptr) != SQLITE_OK) {
    // Without this the null entry would stay and later calls would take it for a prepared
    // statement.
    statements_.erase(it);
    return nullptr;
  }
  // The last user may have left the statement part-way or with old values bound. The same SQL
  // gives the same statement, so two uses of it must not overlap.
  sqlite3_reset(it->second);
  sqlite3_clear_bindings(it->second);
  return it->second;
}

TervolanSqliteStorage::TervolanSqliteStorage(std::unique_ptr<TervolanSqliteLink> link)
    : link_(std::move(link)) {}

TervolanSqliteStorage::TervolanSqliteStorage(sqlite3* db)
    : TervolanSqliteStorage(std::make_unique<TervolanSqliteOwnLink>(db)) {}

std::string TervolanSqliteStorage::error_text() const {
  return sqlite3_errmsg(db());
}

void TervolanSqliteStorage::warn_sql_error() {
  link_->note_write_error();
  if (link_->logs_failures())
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "SQL error %d: %s", sqlite3_errcode(db()),
                 sqlite3_errmsg(db()));
}

bool TervolanSqliteStorage::step_done(sqlite3_stmt* stmt, std::string* error) {
  bool done = sqlite3_step(stmt) == SQLITE_DONE;
  if (!done && error) *error = error_text();
  if (!done) warn_sql_error();
  sqlite3_reset(stmt);
  return done;
}

int TervolanSqliteStorage::exec(const char* sql, std::string* error) {
  char* message = nullptr;
  int rc = sqlite3_exec(db(), sql, nullptr, nullptr, &message);
  // Also empties `error` on success, so an old text does not survive the call.
  if (error) *error = message ? message : "";
  sqlite3_free(message);
  return rc;
}

std::optional<std::string> TervolanSqliteStorage::in_savepoint(
    const char* name, const std::function<std::optional<std::string>()>& body, int* code) {
  // Asked before the SAVEPOINT, which itself ends autocommit when no transaction is open.
  bool inside_transaction = !sqlite3_get_autocommit(db());
  std::string savepoint = std::string("SAVEPOINT ") + name;
  std::string release = std::string("RELEASE ") + name;
  std::string error;
  if (exec(savepoint.c_str(), &error) != SQLITE_OK) {
    if (code) *code = sqlite3_errcode(db());
    return error;
  }
  std::optional<std::string> failure = body();
  if (!failure) {
    if (exec(release.c_str(), &error) == SQLITE_OK) return std::nullopt;
    // A failed release takes the same way out as a failed body.
    failure = error;
  }
  // Read before the undo, whose own statements replace the connection's code.
  if (code) *code = sqlite3_errcode(db());
  link_->note_write_error();
  // ROLLBACK TO undoes the changes but keeps the savepoint open, so the release must follow to
  // remove it.
  std::string undo = std::string("ROLLBACK TO ") + name + "; " + release;
  exec(undo.c_str());
  // Ends only a transaction that the savepoint began; a caller's own stays open with its earlier
  // writes.
  if (!inside_transaction && !sqlite3_get_autocommit(db())) exec("ROLLBACK");
  return failure;
}

// Statements that ran before the failure are not undone here; that is left to a savepoint around
// the call.
std::optional<std::string> TervolanSqliteStorage::run_with_id(
    std::initializer_list<const char*> statements, int id) {
  for (const char* sql : statements) {
    sqlite3_stmt* stmt = statement(sql);
    if (!stmt) return error_text();
    sqlite3_bind_int(stmt, 1, id);
    bool done = sqlite3_step(stmt) == SQLITE_DONE;
    std::string error = done ? "" : error_text();
    sqlite3_reset(stmt);
    if (!done) return error;
  }
  return std::nullopt;
}

// Gives 0 when there is no version row and also when the read fails; only the failed step is
// warned about here.
int TervolanSqliteStorage::schema_version() {
  sqlite3_stmt* stmt = statement("SELECT value FROM config WHERE key = 'db-schema-version'");
  if (!stmt) return 0;
  int rc = sqlite3_step(stmt);
  int version = rc == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) warn_sql_error();
  sqlite3_reset(stmt);
  return version;
}

std::string tervolan_sqlite_text(sqlite3_stmt* stmt, int column) {
  // The text belongs to SQLite and lasts only until the statement moves on, so it is copied into
  // the result.
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

std::optional<std::string> tervolan_sqlite_optional_text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}

void tervolan_sqlite_bind_optional_text(sqlite3_stmt* stmt, int index,
                                        const std::optional<std::string>& value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so `value` may go before the statement is
  // stepped.
  if (value)
    sqlite3_bind_text(stmt, index, value->c_str(), -1, SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(stmt, index);
}
