// A running server for the REST API tests: its own database with the administrator alice (id 1)
// and the user bob (id 2), started verbose so every info line lands in server_logs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/json_path.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

class ApiServer {
 public:
  explicit ApiServer(std::vector<std::string> extra = {"--verbose"},
                     int version = kTervolanDbSchemaVersion, const std::string& setup_sql = "");
  const std::string& db() const { return db_; }
  int port() const { return server_->port(); }
  bool ready() const { return server_->ready(); }
  std::string err() { return server_->process().err(); }

  HttpReply get(const std::string& target, const std::string& user = "alice:wonder") const;
  HttpReply send(const std::string& method, const std::string& target, const std::string& body,
                 const std::string& user = "alice:wonder") const;
  // Runs SQL on the server's database from outside, as another program would.
  void exec(const std::string& sql) const { fixture_db_exec(db_, sql); }
  std::string query(const std::string& sql) const { return fixture_db_query(db_, sql); }
  // Adds a device of user `user_id` with the given MAC and extra columns; returns its id as text.
  std::string add_device(const std::string& mac, int user_id = 1, const std::string& columns = "",
                         const std::string& values = "") const;
  // The stored log lines containing `text`, joined by '\n'.
  std::string logged(const std::string& text) const;

 private:
  TempDir dir_;
  std::string db_;
  std::unique_ptr<ServerProcess> server_;
};

// Suites share one server; each test uses its own devices.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ApiServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->err(); }
  static ApiServer& api() { return *server_; }
  static ApiServer* server_;
};

// Unix time now, as the server sees it.
long long unix_now();
