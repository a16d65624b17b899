// The client under test: a real server with a user and devices on a free loopback port, the
// client's settings in a temporary configuration directory, and runs of the real `tervolan`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

class ClientEnv {
 public:
  // Creates the database with the user alice (password "secret") and starts the server.
  ClientEnv();

  // Runs tervolan with `args`, `input` on standard input, and extra environment `env`
  // ("NAME=value"); the configuration directory and the loopback LAN address are always set.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                const std::vector<std::string>& env = {}, int timeout_ms = 20000);
  // Writes the client's settings file: the server's address and port, alice's credentials, and
  // `extra` lines ("key=GVariant text").
  void configure(const std::string& address = "127.0.0.1", int port = 0,
                 const std::string& password = "secret", const std::string& extra = "");
  // The settings file's content.
  std::string settings_text() const;
  std::string settings_path() const;

  // Adds a login with tervoland-admin: `role` "admin", "user" or "sensor" (owned by alice).
  void add_user(const std::string& name, const std::string& password, const std::string& role);
  // Registers a device by posting for its MAC as alice; its id.
  int add_device(const std::string& mac);
  // Runs SQL on the server's database.
  void sql(const std::string& statement);
  // A query's rows ('|' between columns, '\n' between rows).
  std::string query(const std::string& statement);
  // GET on the server as alice; the body.
  std::string get(const std::string& target);

  ServerProcess& server() { return *server_; }
  void stop_server() { server_.reset(); }
  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }

 private:
  TempDir dir_;
  std::string db_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};
