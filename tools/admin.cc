// tervoland-admin: creates the server's database and manages its users. The server itself never
// creates a database or adds users.
#include <fcntl.h>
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
#include "server/core/users.h"
#include "server/storage/sqlite_storage.h"

namespace {

// Filled in by the option parser in main, which also takes ownership of the strings. A null string
// means that the option was not given, and the commands rely on that.
gchar* g_db_path = nullptr;
gboolean g_password_stdin = FALSE;
gchar* g_role = nullptr;
gchar* g_owner = nullptr;

// The entry with a null name ends the table for GLib.
const GOptionEntry kEntries[] = {
    {"db-path", 'd', 0, G_OPTION_ARG_STRING, &g_db_path,
     "Path to the database (default tervoland.db)", "FILE"},
    {"password-stdin", 0, 0, G_OPTION_ARG_NONE, &g_password_stdin,
     "Read the password from standard input instead of the terminal", nullptr},
    {"role", 0, 0, G_OPTION_ARG_STRING, &g_role,
     "With user add: admin, user (the default) or sensor", "ROLE"},
    {"owner", 0, 0, G_OPTION_ARG_STRING, &g_owner,
     "With a sensor login: the user whose devices it posts for", "USER"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

const char* kSummary =
    "Commands:\n"
    "  init               Create a new database (mode 0600; never overwrites)\n"
    "  user add [--role ROLE] [--owner USER] NAME\n"
    "                     Add a login: an admin (server settings and log, and all a user\n"
    "                     can), a user (their own devices; the default) or a sensor login\n"
    "                     that only posts for the devices of USER\n"
    "  user role NAME ROLE [--owner USER]\n"
    "                     Change a login's role\n"
    "  user passwd NAME   Change a login's password\n"
    "  user list          List the logins with their roles and owners\n"
    "  user del NAME      Delete a login with their devices, data and sensor logins";

// format may hold at most one %s. Names and error texts belong in arg, so that a percent sign in
// them is printed and not interpreted. The result is the exit status 1, which lets a command print
// and leave with one return.
int fail(const char* format, const char* arg = "") {
  fprintf(stderr, "tervoland-admin: ");
  fprintf(stderr, format, arg);
  fputc('\n', stderr);
  return 1;
}

// Tells an empty line from the end of input: "\n" gives an empty string, while end of file before
// any character gives nothing. A last line without a newline still counts, and "abc\r\n" gives
// "abc".
std::optional<std::string> read_line(FILE* in) {
  std::string line;
  int c;
  while ((c = fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (line.empty() && c == EOF) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The prompt goes to standard error, which leaves standard output to the results.
std::optional<std::string> prompt_hidden(const char* prompt) {
  fprintf(stderr, "%s", prompt);
  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);
  termios quiet = saved;
  // Only the echo is turned off; line editing such as backspace still works.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH also drops what was typed before the prompt, so stray keys do not end up in the
  // password.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::optional<std::string> line = read_line(stdin);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The user's Enter was not echoed, so the line is ended here.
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
    // Compares the optionals themselves: if input ended at both prompts they are equal, and the
    // check for an empty password below catches it.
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

int cmd_init(const char* path) {
  // O_EXCL makes the check and the creation one step, so an existing database is never opened
  // here. The mode is set at creation, before there is any content, and the schema is then built
  // in this empty file.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(errno == EEXIST ? "%s already exists; it is left as it is" : "cannot create %s",
                path);
  close(fd);
  TervolanStored<> created = tervolan_sqlite_create(path);
  if (!created) {
    fail("cannot create the schema: %s", created.error().c_str());
    // This file was made by the call above, so nothing older can be lost. Left behind, it would
    // make the next init stop with "already exists".
    unlink(path);
    return 1;
  }
  printf("Created %s (schema version %d)\n", path, kTervolanDbSchemaVersion);
  return 0;
}

// The failure of a storage operation, printed.
template <typename T>
int storage_fail(const TervolanStored<T>& result) {
  return fail("%s", result.error().c_str());
}

// The owner's id for a sensor login, checked: --owner names an existing user or admin; 0 (with
// the failure printed) otherwise.
int sensor_owner(TervolanStorage& storage) {
  if (!g_owner) {
    fail("a sensor login needs --owner USER, the user whose devices it posts for");
    return 0;
  }
  TervolanStored<std::optional<TervolanLoginEntry>> owner = storage.login_named(g_owner);
  if (!owner) {
    storage_fail(owner);
    return 0;
  }
  if (!*owner) {
    fail("no user %s", g_owner);
    return 0;
  }
  // Together with the count in cmd_role this keeps ownership one level deep: an owner is an admin
  // or a user, not another sensor login.
  if ((*owner)->role == "sensor") {
    fail("%s is a sensor login and cannot own one", g_owner);
    return 0;
  }
  return (*owner)->id;
}

// One login per line with fields separated by tabs, such as "3, probe, sensor, owner main"; the
// last field is there only for a login with an owner.
int cmd_list(TervolanStorage& storage) {
  TervolanStored<std::vector<TervolanLoginEntry>> logins = storage.logins();
  if (!logins) return storage_fail(logins);
  for (const TervolanLoginEntry& login : *logins)
    printf("%d\t%s\t%s%s%s\n", login.id, login.name.c_str(), login.role.c_str(),
           login.owner ? "\towner " : "", login.owner ? login.owner->c_str() : "");
  return 0;
}

int cmd_del(TervolanStorage& storage, const char* name, const TervolanLoginEntry& login) {
  TervolanStored<> deleted = storage.delete_login(login.id);
  if (!deleted) return storage_fail(deleted);
  printf("Deleted user %s\n", name);
  return 0;
}

// All checks come before set_role, so a refused change leaves the login as it was. Any role but
// sensor is stored with owner 0.
int cmd_role(TervolanStorage& storage, const char* name, const TervolanLoginEntry& login,
             const char* role_text) {
  std::optional<TervolanRole> role = tervolan_role_parse(role_text);
  if (!role) return fail("unknown role %s (admin, user or sensor)", role_text);
  int owner = 0;
  if (*role == TervolanRole::kSensor) {
    // The other side of the check in sensor_owner: a login that already owns sensor logins may not
    // become one.
    TervolanStored<int> owned = storage.count_sensor_logins(login.id);
    if (!owned) return storage_fail(owned);
    if (*owned > 0) return fail("%s owns sensor logins and cannot become one", name);
    owner = sensor_owner(storage);
    if (owner <= 0) return 1;
    // sensor_owner cannot catch this, because the login still has its old role in the database
    // when it is looked up there.
    if (owner == login.id) return fail("a sensor login cannot own itself");
  } else if (g_owner) {
    return fail("only a sensor login has an owner");
  }
  // The count includes this login, so 1 means that nobody else is admin and the change is refused;
  // with 2, one admin remains. An admin who is given the role admin again is not held up.
  if (login.role == "admin" && *role != TervolanRole::kAdmin) {
    TervolanStored<int> admins = storage.count_logins(TervolanRole::kAdmin);
    if (!admins) return storage_fail(admins);
    if (*admins <= 1)
      return fail("%s is the last administrator: make another login admin first", name);
  }
  TervolanStored<> changed = storage.set_role(login.id, *role, owner);
  if (!changed) return storage_fail(changed);
  printf("%s is now %s\n", name, tervolan_role_name(*role));
  return 0;
}

// Runs one user command from the general checks to the particular ones: open the database, compare
// its schema version, check the arguments, look up the name, then act. verb is the word after
// "user"; name and extra are null when they were not typed.
int cmd_user(const char* path, const std::string& verb, const char* name, const char* extra) {
  TervolanStored<std::unique_ptr<TervolanStorage>> opened = tervolan_sqlite_open(path);
  if (!opened) {
    fprintf(stderr, "tervoland-admin: cannot open database %s: %s\n", path, opened.error().c_str());
    return 1;
  }
  TervolanStorage& storage = **opened;
  int version = storage.schema_version();
  // Only an exact match goes on, since this tool does not upgrade. An older database is sent to
  // the server for that, and a newer one is refused.
  if (version != kTervolanDbSchemaVersion) {
    std::string text = std::to_string(version);
    return fail(version < kTervolanDbSchemaVersion
                    ? "the database has schema version %s: start tervoland on it once to "
                      "upgrade it"
                    : "the database has schema version %s, newer than this tool",
                text.c_str());
  }
  // Handled before the check for a name, as it is the one command that needs none.
  if (verb == "list") return cmd_list(storage);
  if (!name || !*name) return fail("user %s needs a NAME", verb.c_str());
  // Refuses both mismatches at once: role without its fourth word, and any other command with one.
  if ((verb == "role") != (extra != nullptr))
    return fail(verb == "role" ? "user role needs NAME and ROLE" : "too many arguments");
  TervolanStored<std::optional<TervolanLoginEntry>> found = storage.login_named(name);
  if (!found) return storage_fail(found);
  const std::optional<TervolanLoginEntry>& login = *found;
  // From here on login is empty for add and set for every other command, which is what makes the
  // uses of *login and login->id below valid.
  if (verb == "add" && login) return fail("user %s already exists", name);
  if (verb != "add" && !login) return fail("no user %s", name);
  if (verb == "del") return cmd_del(storage, name, *login);
  if (verb == "role") return cmd_role(storage, name, *login, extra);
  // Past this line the command is add or passwd, the two that need a password.
  if (verb != "add" && verb != "passwd") return fail("unknown command user %s", verb.c_str());

  TervolanRole role = TervolanRole::kUser;
  int owner = 0;
  if (verb == "add") {
    // Only a new name is tested against the rules; for the other commands the name was already
    // found in the database.
    if (std::optional<std::string> problem = tervolan_login_name_problem(name))
      return fail("%s", problem->c_str());
    if (g_role) {
      std::optional<TervolanRole> parsed = tervolan_role_parse(g_role);
      if (!parsed) return fail("unknown role %s (admin, user or sensor)", g_role);
      role = *parsed;
    }
    // owner is assigned inside the condition and stays 0 for other roles. sensor_owner has printed
    // the reason when it returns 0.
    if (role == TervolanRole::kSensor && (owner = sensor_owner(storage)) <= 0) return 1;
    if (role != TervolanRole::kSensor && g_owner) return fail("only a sensor login has an owner");
  }
  // Asked for last, so that a wrong name, role or owner is reported before anything is typed.
  std::optional<std::string> password = read_new_password();
  if (!password) return 1;
  std::optional<std::string> hash = tervolan_password_hash(password->c_str());
  if (!hash) return fail("cannot hash the password");
  if (verb == "passwd") {
    TervolanStored<> changed = storage.set_password_hash(login->id, *hash);
    if (!changed) return storage_fail(changed);
    printf("Changed the password of %s\n", name);
    return 0;
  }
  TervolanStored<> added = storage.add_login({name, *hash, role, owner});
  if (!added) return storage_fail(added);
  printf("Added %s %s\n", role == TervolanRole::kSensor ? "sensor login" : tervolan_role_name(role),
         name);
  return 0;
}

}  // namespace

// The parser takes the options out of argv, so argc counts only the program name and the command
// words: "user add --role sensor NAME" leaves 4.
int main(int argc, char** argv) {
  GOptionContextPtr context(g_option_context_new("COMMAND [ARGS]"));
  g_option_context_add_main_entries(context.get(), kEntries, nullptr);
  g_option_context_set_summary(context.get(),
                               "Creates the tervoland database and manages its users.");
  g_option_context_set_description(context.get(), kSummary);
  GError* error = nullptr;
  if (!g_option_context_parse(context.get(), &argc, &argv, &error)) {
    // Frees the error when this block is left, after fail has printed its message.
    GErrorPtr owner(error);
    return fail("%s", error->message);
  }
  // Takes over the parsed strings until main returns; the commands read them through the globals
  // and path, so they must live that long.
  GCharPtr db_path_owner(g_db_path), role_owner(g_role), owner_owner(g_owner);
  const char* path = g_db_path ? g_db_path : "tervoland.db";
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "init" && argc == 2) return cmd_init(path);
  // 3 is "user list", 4 a command with a NAME, and 5 "user role NAME ROLE".
  if (command == "user" && argc >= 3 && argc <= 5)
    return cmd_user(path, argv[2], argc >= 4 ? argv[3] : nullptr, argc == 5 ? argv[4] : nullptr);
  // A command line that fits no form gets the help on standard error and status 2, apart from the
  // 1 of a command that failed.
  GCharPtr help(g_option_context_get_help(context.get(), TRUE, nullptr));
  fprintf(stderr, "%s", help.get());
  return 2;
}
