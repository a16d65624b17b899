// tervoland-admin: creates the server's database and manages its users. The server itself never
// creates a database or adds users.
#include <fcntl.h>
#include <sqlite3.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "common/c_ptr.h"
#include "server/core/password.h"
#include "server/core/schema.h"

namespace {

gchar* g_db_path = nullptr;
gboolean g_password_stdin = FALSE;

const GOptionEntry kEntries[] = {
    {"db-path", 'd', 0, G_OPTION_ARG_STRING, &g_db_path,
     "Path to the database (default tervoland.db)", "FILE"},
    {"password-stdin", 0, 0, G_OPTION_ARG_NONE, &g_password_stdin,
     "Read the password from standard input instead of the terminal", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

const char* kSummary =
    "Commands:\n"
    "  init               Create a new database (mode 0600; never overwrites)\n"
    "  user add NAME      Add a user\n"
    "  user passwd NAME   Change a user's password\n"
    "  user list          List the users\n"
    "  user del NAME      Delete a user with their devices and data";

int fail(const char* format, const char* arg = "") {
  fprintf(stderr, "tervoland-admin: ");
  fprintf(stderr, format, arg);
  fputc('\n', stderr);
  return 1;
}

int sql_fail(sqlite3* db) {
  return fail("%s", sqlite3_errmsg(db));
}

std::optional<std::string> read_line(FILE* in) {
  std::string line;
  int c;
  while ((c = fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (line.empty() && c == EOF) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> prompt_hidden(const char* prompt) {
  fprintf(stderr, "%s", prompt);
  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::optional<std::string> line = read_line(stdin);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  fputc('\n', stderr);
  return line;
}

// The new password: one line of standard input, or typed twice on the terminal.
std::optional<std::string> read_new_password() {
  std::optional<std::string> password;
  if (g_password_stdin) {
    password = read_line(stdin);
  } else if (isatty(STDIN_FILENO)) {
    password = prompt_hidden("Password: ");
    std::optional<std::string> again = prompt_hidden("Retype password: ");
    if (password != again) {
      fail("the passwords differ");
      return std::nullopt;
    }
  } else {
    fail("standard input is not a terminal: use --password-stdin");
    return std::nullopt;
  }
  if (!password || password->empty()) {
    fail("the password must not be empty");
    return std::nullopt;
  }
  // Hashing takes a C string: everything after a NUL would silently not count.
  if (password->find('\0') != std::string::npos) {
    fail("the password must not contain a NUL byte");
    return std::nullopt;
  }
  return password;
}

SqlitePtr open_existing(const char* path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr);
  SqlitePtr owner(db);
  if (rc != SQLITE_OK) {
    fprintf(stderr, "tervoland-admin: cannot open database %s: %s\n", path, sqlite3_errmsg(db));
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = 1", nullptr, nullptr, nullptr);
  return owner;
}

// Runs `sql` with text parameters; returns SQLite's result code of the last step.
int run(sqlite3* db, const char* sql, std::initializer_list<const char*> params) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  if (rc != SQLITE_OK) return rc;
  SqliteStmtPtr stmt(raw);
  int index = 1;
  for (const char* param : params) sqlite3_bind_text(raw, index++, param, -1, SQLITE_TRANSIENT);
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  return rc;
}

int cmd_init(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(errno == EEXIST ? "%s already exists; it is left as it is" : "cannot create %s",
                path);
  close(fd);
  SqlitePtr db = open_existing(path);
  char* error = nullptr;
  std::string sql = "BEGIN;" + tervolan_create_schema_sql() + "COMMIT;";
  if (!db || sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK ||
      sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, &error) != SQLITE_OK) {
    fail("cannot create the schema: %s", error ? error : "");
    sqlite3_free(error);
    db.reset();
    unlink(path);
    return 1;
  }
  printf("Created %s (schema version %d)\n", path, kTervolanDbSchemaVersion);
  return 0;
}

int cmd_user(const char* path, const std::string& verb, const char* name) {
  SqlitePtr db = open_existing(path);
  if (!db) return 1;
  sqlite3* h = db.get();
  if (verb == "list") {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT id, name FROM users ORDER BY id", -1, &raw, nullptr) !=
        SQLITE_OK)
      return sql_fail(h);
    SqliteStmtPtr stmt(raw);
    while (sqlite3_step(raw) == SQLITE_ROW)
      printf("%d\t%s\n", sqlite3_column_int(raw, 0), sqlite3_column_text(raw, 1));
    return 0;
  }
  if (!name || !*name) return fail("user %s needs a NAME", verb.c_str());
  bool exists = false;
  {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT 1 FROM users WHERE name = ?", -1, &raw, nullptr) != SQLITE_OK)
      return sql_fail(h);
    SqliteStmtPtr stmt(raw);
    sqlite3_bind_text(raw, 1, name, -1, SQLITE_TRANSIENT);
    exists = sqlite3_step(raw) == SQLITE_ROW;
  }
  if (verb == "add" && exists) return fail("user %s already exists", name);
  // HTTP Basic sends "name:password" and splits it at the first ':', so such a name never logs in.
  if (verb == "add" && strchr(name, ':'))
    return fail("user names must not contain ':' (%s could never log in)", name);
  if (verb != "add" && !exists) return fail("no user %s", name);

  if (verb == "del") {
    const char* devices =
        "(SELECT d.id FROM devices d JOIN users u ON d.user_id = u.id "
        "WHERE u.name = ?)";
    std::string drops[] = {std::string("DELETE FROM data WHERE device_id IN ") + devices,
                           std::string("DELETE FROM power WHERE device_id IN ") + devices,
                           std::string("DELETE FROM device_msgs WHERE device_id IN ") + devices,
                           "DELETE FROM devices WHERE user_id IN "
                           "(SELECT id FROM users WHERE name = ?)",
                           "DELETE FROM users WHERE name = ?"};
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    for (const std::string& sql : drops) {
      if (run(h, sql.c_str(), {name}) != SQLITE_DONE) {
        int rc = sql_fail(h);
        sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
        return rc;
      }
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    printf("Deleted user %s\n", name);
    return 0;
  }
  if (verb != "add" && verb != "passwd") return fail("unknown command user %s", verb.c_str());
  std::optional<std::string> password = read_new_password();
  if (!password) return 1;
  std::optional<std::string> hash = tervolan_password_hash(password->c_str());
  if (!hash) return fail("cannot hash the password");
  const char* sql = verb == "add" ? "INSERT INTO users (pass, name) VALUES (?, ?)"
                                  : "UPDATE users SET pass = ? WHERE name = ?";
  if (run(h, sql, {hash->c_str(), name}) != SQLITE_DONE) return sql_fail(h);
  printf(verb == "add" ? "Added user %s\n" : "Changed the password of %s\n", name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  GOptionContextPtr context(g_option_context_new("COMMAND [ARGS]"));
  g_option_context_add_main_entries(context.get(), kEntries, nullptr);
  g_option_context_set_summary(context.get(),
                               "Creates the tervoland database and manages its users.");
  g_option_context_set_description(context.get(), kSummary);
  GError* error = nullptr;
  if (!g_option_context_parse(context.get(), &argc, &argv, &error)) {
    GErrorPtr owner(error);
    return fail("%s", error->message);
  }
  GCharPtr db_path_owner(g_db_path);
  const char* path = g_db_path ? g_db_path : "tervoland.db";
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "init" && argc == 2) return cmd_init(path);
  if (command == "user" && argc >= 3 && argc <= 4)
    return cmd_user(path, argv[2], argc == 4 ? argv[3] : nullptr);
  GCharPtr help(g_option_context_get_help(context.get(), TRUE, nullptr));
  fprintf(stderr, "%s", help.get());
  return 2;
}
