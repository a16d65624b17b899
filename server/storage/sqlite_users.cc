// The SQLite storage's logins: lookups, passwords, roles, and the sensor logins of a user.
#include <string>

#include "common/log.h"
#include "server/storage/sqlite_storage.h"

namespace {

// The columns of a TervolanLoginEntry, the owner by name.
#define LOGIN_ENTRY_SELECT \
  "SELECT u.id, u.name, u.role, o.name FROM users u LEFT JOIN users o ON o.id = u.owner_id "

// The column numbers follow the order in LOGIN_ENTRY_SELECT and must change with it. The role
// stays the stored text, unparsed, and the owner is none when the join finds no owner.
TervolanLoginEntry read_login_entry(sqlite3_stmt* stmt) {
  return TervolanLoginEntry{sqlite3_column_int(stmt, 0), tervolan_sqlite_text(stmt, 1),
                            tervolan_sqlite_text(stmt, 2), tervolan_sqlite_optional_text(stmt, 3)};
}

// True when the latest failure was a unique name or key that is taken.
bool taken(sqlite3* db) {
  // The plain result code is the same for every broken constraint; only the extended one tells a
  // taken name from, say, an owner id that does not exist.
  int code = sqlite3_extended_errcode(db);
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

}  // namespace

// Gives nothing for an unknown id, a failed read, a role that does not parse or a sensor login
// without an owner, so the caller cannot tell these apart.
std::optional<TervolanLogin> TervolanSqliteStorage::login(int id) {
  sqlite3_stmt* stmt = statement("SELECT name, role, owner_id FROM users WHERE id = ?");
  if (!stmt) return std::nullopt;
  sqlite3_bind_int(stmt, 1, id);
  struct Row {
    std::string name;
    std::string role;
    int owner = 0;
  };
  TervolanStored<std::optional<Row>> row = read_row<Row>(stmt, [](sqlite3_stmt* s) {
    // A NULL owner_id reads as 0, which the check for sensor logins below counts as no owner.
    return Row{tervolan_sqlite_text(s, 0), tervolan_sqlite_text(s, 1), sqlite3_column_int(s, 2)};
  });
  // The outer test is for a failed read, the inner one for a read that found no row.
  if (!row || !*row) return std::nullopt;
  std::optional<TervolanRole> role = tervolan_role_parse((*row)->role);
  int owner = (*row)->owner;
  if (!role || (*role == TervolanRole::kSensor && owner <= 0)) return std::nullopt;
  // The last value is the user the login acts for: a sensor login with id 3 and owner 1 gives 1,
  // while an ordinary user with id 1 gives its own id.
  return TervolanLogin{id, std::move((*row)->name), *role,
                       *role == TervolanRole::kSensor ? owner : id};
}

TervolanStored<std::optional<TervolanLoginEntry>> TervolanSqliteStorage::login_named(
    const std::string& name) {
  sqlite3_stmt* stmt = statement(LOGIN_ENTRY_SELECT "WHERE u.name = ?");
  if (!stmt) return unprepared<std::optional<TervolanLoginEntry>>();
  sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  // An unknown name is a success holding none, not a failure.
  return read_row<TervolanLoginEntry>(stmt, read_login_entry);
}

TervolanStored<std::vector<TervolanLoginEntry>> TervolanSqliteStorage::logins() {
  sqlite3_stmt* stmt = statement(LOGIN_ENTRY_SELECT "ORDER BY u.id");
  if (!stmt) return unprepared<std::vector<TervolanLoginEntry>>();
  return read_rows<TervolanLoginEntry>(stmt, read_login_entry);
}

TervolanStored<int> TervolanSqliteStorage::count_logins(TervolanRole role) {
  sqlite3_stmt* stmt = statement("SELECT count(*) FROM users WHERE role = ?");
  if (!stmt) return unprepared<int>();
  // SQLITE_STATIC makes no copy, so the role's name must stay in place until the step is done.
  sqlite3_bind_text(stmt, 1, tervolan_role_name(role), -1, SQLITE_STATIC);
  TervolanStored<std::optional<int>> count =
      read_row<int>(stmt, [](sqlite3_stmt* s) { return sqlite3_column_int(s, 0); });
  if (!count) return TervolanStored<int>::failure(count.error());
  // count(*) gives a row even for an empty table, so the 0 is only a fallback.
  return count->value_or(0);
}

TervolanStored<> TervolanSqliteStorage::add_login(const TervolanNewLogin& login) {
  sqlite3_stmt* stmt =
      statement("INSERT INTO users (name, pass, role, owner_id) VALUES (?, ?, ?, ?)");
  if (!stmt) return unprepared();
  sqlite3_bind_text(stmt, 1, login.name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, login.password_hash.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 3, tervolan_role_name(login.role), -1, SQLITE_STATIC);
  // An owner of 0 or less means none. Storing it as a number would point to a user that does not
  // exist, which a foreign key check refuses.
  if (login.owner_id > 0)
    sqlite3_bind_int(stmt, 4, login.owner_id);
  else
    sqlite3_bind_null(stmt, 4);
  // Stepped here rather than through step_done, which would log a taken name as an SQL error.
  if (sqlite3_step(stmt) == SQLITE_DONE) {
    sqlite3_reset(stmt);
    return {};
  }
  // Text and code are both read before the warning and the reset, since logging may run SQL on
  // this connection.
  std::string error = error_text();
  // A name taken meanwhile is the caller's answer to give, not a fault of the database.
  bool conflict = taken(db());
  if (!conflict) warn_sql_error();
  sqlite3_reset(stmt);
  return TervolanStored<>::failure(error, conflict);
}

TervolanStored<> TervolanSqliteStorage::set_password_hash(int login_id, const std::string& hash) {
  sqlite3_stmt* stmt = statement("UPDATE users SET pass = ? WHERE id = ?");
  if (!stmt) return unprepared();
  sqlite3_bind_text(stmt, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 2, login_id);
  std::string error;
  // An id that matches no row still runs to completion, so it counts as success.
  if (!step_done(stmt, &error)) return TervolanStored<>::failure(error);
  return {};
}

// Role and owner change in one statement, so no reader sees the new role with the old owner. An
// owner_id of 0 or less clears the owner.
TervolanStored<> TervolanSqliteStorage::set_role(int login_id, TervolanRole role, int owner_id) {
  sqlite3_stmt* stmt = statement("UPDATE users SET role = ?, owner_id = ? WHERE id = ?");
  if (!stmt) return unprepared();
  sqlite3_bind_text(stmt, 1, tervolan_role_name(role), -1, SQLITE_STATIC);
  if (owner_id > 0)
    sqlite3_bind_int(stmt, 2, owner_id);
  else
    sqlite3_bind_null(stmt, 2);
  sqlite3_bind_int(stmt, 3, login_id);
  std::string error;
  if (!step_done(stmt, &error)) return TervolanStored<>::failure(error);
  return {};
}

// Deletes from the leaves up, because the first three statements find their rows through the
// user's devices. For a user 1 with devices 1 and 2, the rows of both go first, then the devices,
// then the sensor logins that user 1 owns, and last the user. A failure at any step brings
// everything back.
TervolanStored<> TervolanSqliteStorage::delete_login(int login_id) {
  int code = 0;
  std::optional<std::string> failure = in_savepoint(
      "delete_login",
      [&] {
        // The readings and messages go with the devices, whatever the schema's foreign keys.
        return run_with_id(
            {"DELETE FROM data WHERE device_id IN (SELECT id FROM devices WHERE user_id = ?)",
             "DELETE FROM power WHERE device_id IN (SELECT id FROM devices WHERE user_id = ?)",
             "DELETE FROM device_msgs WHERE device_id IN "
             "(SELECT id FROM devices WHERE user_id = ?)",
             "DELETE FROM devices WHERE user_id = ?", "DELETE FROM users WHERE owner_id = ?",
             "DELETE FROM users WHERE id = ?"},
            login_id);
      },
      &code);
  if (!failure) return {};
  // Logged from the saved code and text, not by warn_sql_error: the undo has run by now and the
  // connection no longer holds this error.
  if (link_->logs_failures())
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "SQL error %d: %s", code, failure->c_str());
  return TervolanStored<>::failure(*failure);
}

// An owner without sensor logins, or an unknown one, gives an empty list.
TervolanStored<std::vector<std::string>> TervolanSqliteStorage::sensor_logins(int owner_id) {
  sqlite3_stmt* stmt =
      statement("SELECT name FROM users WHERE owner_id = ? AND role = 'sensor' ORDER BY name");
  if (!stmt) return unprepared<std::vector<std::string>>();
  sqlite3_bind_int(stmt, 1, owner_id);
  return read_rows<std::string>(stmt, [](sqlite3_stmt* s) { return tervolan_sqlite_text(s, 0); });
}

TervolanStored<int> TervolanSqliteStorage::count_sensor_logins(int owner_id) {
  sqlite3_stmt* stmt =
      statement("SELECT count(*) FROM users WHERE owner_id = ? AND role = 'sensor'");
  if (!stmt) return unprepared<int>();
  sqlite3_bind_int(stmt, 1, owner_id);
  TervolanStored<std::optional<int>> count =
      read_row<int>(stmt, [](sqlite3_stmt* s) { return sqlite3_column_int(s, 0); });
  // Passes the failure on, so that a failed count is not taken for zero logins.
  if (!count) return TervolanStored<int>::failure(count.error());
  return count->value_or(0);
}

// Tries numbers from 1 and returns the first gap: with "alice-sensor-1" and "alice-sensor-2"
// taken, the prefix "alice-sensor-" gives "alice-sensor-3". The name is not reserved, so add_login
// can still report a conflict for it.
TervolanStored<std::string> TervolanSqliteStorage::free_login_name(const std::string& prefix) {
  for (int n = 1;; ++n) {
    std::string name = prefix + std::to_string(n);
    // Asked for again in each round, which resets the statement and clears the name tried before.
    sqlite3_stmt* stmt = statement("SELECT 1 FROM users WHERE name = ?");
    if (!stmt) return unprepared<std::string>();
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    // Only whether a row exists matters, so the reader returns a constant.
    TervolanStored<std::optional<int>> found = read_row<int>(stmt, [](sqlite3_stmt*) { return 1; });
    // Ends the loop on a failed read, which says nothing about whether the name is free.
    if (!found) return TervolanStored<std::string>::failure(found.error());
    if (!*found) return name;
  }
}

// Owner and role are part of the condition, so another user's sensor login or an ordinary login of
// that name stays and the result is false.
TervolanStored<bool> TervolanSqliteStorage::delete_sensor_login(int owner_id,
                                                                const std::string& name) {
  sqlite3_stmt* stmt =
      statement("DELETE FROM users WHERE name = ? AND owner_id = ? AND role = 'sensor'");
  if (!stmt) return unprepared<bool>();
  sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 2, owner_id);
  std::string error;
  if (!step_done(stmt, &error)) return TervolanStored<bool>::failure(error);
  // Counts the rows of the delete just run, so it must be read before another write on this
  // connection.
  return sqlite3_changes(db()) > 0;
}
