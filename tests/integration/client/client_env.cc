/*
 * Prepares a database and a running server, then lets tests drive the client program against them.
 * The constructor initialises the database and adds the admin alice before starting the server,
 * and the HTTP helpers log in with her credentials. Settings written by configure() sit under the
 * directory that run() passes as XDG_CONFIG_HOME, so call configure() first when the client should
 * see them. The SQL helpers open the database by path instead of going through the server.
 */
#include "tests/integration/client/client_env.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"

ClientEnv::ClientEnv() : db_(dir_.file("tervoland.db")) {
  RunResult init = run_program({bin_path("tervoland-admin"), "-d", db_, "init"});
  EXPECT_EQ(init.status, 0) << init.err;
  RunResult user = run_program({bin_path("tervoland-admin"), "-d", db_, "user", "add", "alice",
                                "--password-stdin", "--role", "admin"},
                               "secret\n");
  EXPECT_EQ(user.status, 0) << user.err;
  server_ = std::make_unique<ServerProcess>(db_);
  EXPECT_TRUE(server_->ready());
  port_ = server_->port();
}

RunResult ClientEnv::run(const std::vector<std::string>& args, const std::string& input,
                         const std::vector<std::string>& env, int timeout_ms) {
  std::vector<std::string> child_env = {"XDG_CONFIG_HOME=" + dir_.file("config"),
                                        "TERVOLAN_LAN_ADDRESS=127.0.0.1"};
  child_env.insert(child_env.end(), env.begin(), env.end());
  std::vector<std::string> argv = {bin_path("tervolan")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, input, timeout_ms, child_env);
}

std::string ClientEnv::settings_path() const {
  return dir_.file("config/tervolan/settings.ini");
}

// A port of 0 selects the port of the server started here, while a nonzero one, such as 9, is
// written as given. The extra text follows the rest-pass line, so its keys join the [tervolan]
// group unless it opens another.
void ClientEnv::configure(const std::string& address, int port, const std::string& password,
                          const std::string& extra) {
  g_mkdir_with_parents(dir_.file("config/tervolan").c_str(), 0700);
  std::string text = "[tervolan]\nrest-addr='" + address +
                     "'\nrest-port=" + std::to_string(port ? port : port_) +
                     "\nrest-user='alice'\nrest-pass='" + password + "'\n" + extra;
  write_file(settings_path(), text);
}

std::string ClientEnv::settings_text() const {
  return read_file(settings_path());
}

void ClientEnv::add_user(const std::string& name, const std::string& password,
                         const std::string& role) {
  std::vector<std::string> argv = {bin_path("tervoland-admin"), "-d",     db_, "user", "add", name,
                                   "--password-stdin",          "--role", role};
  // Sensor accounts are given an owner, and alice exists from the constructor on.
  if (role == "sensor") argv.insert(argv.end(), {"--owner", "alice"});
  RunResult added = run_program(argv, password + "\n");
  EXPECT_EQ(added.status, 0) << added.err;
}

int ClientEnv::add_device(const std::string& mac) {
  // Posts a power report for the MAC, then reads the device's id from the database.
  HttpReply reply = http_request(port_, "POST", "/api/power", "alice:secret",
                                 R"({"mac":")" + mac + R"(","V":3700,"p":50})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // std::stoi throws if the query yields no number.
  return std::stoi(query("SELECT id FROM devices WHERE mac = '" + mac + "'"));
}

void ClientEnv::sql(const std::string& statement) {
  fixture_db_exec(db_, statement);
}

std::string ClientEnv::query(const std::string& statement) {
  return fixture_db_query(db_, statement);
}

std::string ClientEnv::get(const std::string& target) {
  HttpReply reply = http_request(port_, "GET", target, "alice:secret");
  // A failed expectation doesn't stop the call, so the body is still returned.
  EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
  return reply.body;
}
