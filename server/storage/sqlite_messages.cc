// The SQLite storage's message queue: a device's pending messages, queueing a request's messages
// together, and the device's answers.
#include "common/log.h"
#include "server/storage/sqlite_storage.h"

// A row is pending while its status is 0 and its attempt is below 3, and the reads here share that
// condition. Queued rows are read back in id order, and answer_message takes them out of the
// pending set, by setting status to 1 or by raising attempt to 3. The reads and writes return an
// error rather than an empty result when SQLite fails, except owns_message, which answers false.
TervolanStored<std::vector<TervolanQueuedMessage>> TervolanSqliteStorage::pending_messages(
    int device_id, gint64 limit) {
  sqlite3_stmt* stmt =
      statement(limit > 0 ? "SELECT id, message FROM device_msgs WHERE device_id = ? "
                            "AND (status = 0 AND attempt < 3) ORDER BY id LIMIT ?"
                          : "SELECT id, message FROM device_msgs WHERE device_id = ? "
                            "AND (status = 0 AND attempt < 3) ORDER BY id");
  if (!stmt) return unprepared<std::vector<TervolanQueuedMessage>>();
  sqlite3_bind_int(stmt, 1, device_id);
  // The unlimited text has no second parameter, so a limit of zero or less must not be bound.
  if (limit > 0) sqlite3_bind_int64(stmt, 2, limit);
  return read_rows<TervolanQueuedMessage>(stmt, [](sqlite3_stmt* s) {
    return TervolanQueuedMessage{sqlite3_column_int(s, 0), tervolan_sqlite_text(s, 1)};
  });
}

// The WHERE condition must stay the same as in pending_messages, or the count and the list would
// disagree.
TervolanStored<gint64> TervolanSqliteStorage::count_pending_messages(int device_id) {
  sqlite3_stmt* stmt = statement(
      "SELECT count(*) FROM device_msgs WHERE device_id = ? AND status = 0 AND attempt < 3");
  if (!stmt) return unprepared<gint64>();
  sqlite3_bind_int(stmt, 1, device_id);
  TervolanStored<std::optional<gint64>> count = read_row<gint64>(
      stmt, [](sqlite3_stmt* s) { return static_cast<gint64>(sqlite3_column_int64(s, 0)); });
  if (!count) return TervolanStored<gint64>::failure(count.error());
  return count->value_or(0);
}

// The inserts share one savepoint, so a failure on the third message also undoes the first two. An
// empty list succeeds without writing.
TervolanStored<> TervolanSqliteStorage::queue_messages(int device_id,
                                                       const std::vector<std::string>& messages) {
  int code = 0;
  std::optional<std::string> failure = in_savepoint(
      "add_message",
      [&]() -> std::optional<std::string> {
        for (const std::string& message : messages) {
          sqlite3_stmt* stmt =
              statement("INSERT INTO device_msgs (device_id, message) VALUES (?, ?)");
          if (!stmt) return error_text();
          sqlite3_bind_int(stmt, 1, device_id);
          // The length -1 stops at the first NUL byte, so text after one would not be stored.
          sqlite3_bind_text(stmt, 2, message.c_str(), -1, SQLITE_TRANSIENT);
          bool stored = sqlite3_step(stmt) == SQLITE_DONE;
          // The error text is copied before the reset, which can replace the connection's error.
          std::string error = stored ? "" : error_text();
          sqlite3_reset(stmt);
          if (!stored) return error;
        }
        return std::nullopt;
      },
      &code);
  if (!failure) return {};
  // Logged only now: the rollback would take a line written inside the savepoint with it.
  if (link_->logs_failures())
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "SQL error %d: %s", code, failure->c_str());
  return TervolanStored<>::failure(*failure);
}

bool TervolanSqliteStorage::owns_message(int user_id, int message_id) {
  sqlite3_stmt* stmt = statement(
      "SELECT 1 FROM device_msgs JOIN devices ON devices.id = device_msgs.device_id "
      "WHERE device_msgs.id = ? AND devices.user_id = ?");
  if (!stmt) return false;
  sqlite3_bind_int(stmt, 1, message_id);
  sqlite3_bind_int(stmt, 2, user_id);
  TervolanStored<std::optional<int>> found = read_row<int>(stmt, [](sqlite3_stmt*) { return 1; });
  // The second test asks whether a row came back, not what its value is.
  return found && *found;
}

TervolanStored<> TervolanSqliteStorage::answer_message(int message_id, bool ok) {
  // A refusal counts as a failed attempt, so a message fails at most three times.
  sqlite3_stmt* stmt =
      statement("UPDATE device_msgs SET status = ?1, attempt = attempt + (?1 = 0) WHERE id = ?2");
  if (!stmt) return unprepared();
  sqlite3_bind_int(stmt, 1, ok ? 1 : 0);
  sqlite3_bind_int(stmt, 2, message_id);
  std::string error;
  if (!step_done(stmt, &error)) return TervolanStored<>::failure(error);
  return {};
}
