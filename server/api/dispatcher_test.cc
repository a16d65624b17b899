#include "server/api/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/c_ptr.h"
#include "server/api/auth.h"
#include "server/core/password.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Dispatcher, RoutesByWholePathAndAnswersNotFound) {
  TervolanServer server;
  GHashTablePtr query(g_hash_table_new(g_str_hash, g_str_equal));
  struct Case {
    const char* method;
    const char* path;
    bool with_query;
    guint status;
    const char* body;
  } cases[] = {
      {"GET", "/api/helo", false, 200,
       R"({"application":"tervolan","api":3,"revision":0,"age":2})"},
      {"POST", "/api/helo", true, 200,
       R"({"application":"tervolan","api":3,"revision":0,"age":2})"},
      {"GET", "/api/helo/", false, 404, R"({"message":"Not found"})"},
      {"GET", "/api/helox", false, 404, R"({"message":"Not found"})"},
      {"GET", "/api", false, 404, R"({"message":"Not found"})"},
      {"GET", "/api/none", false, 404, R"({"message":"Not found"})"},
  };
  for (const Case& c : cases) {
    ApiRequest request{c.method, c.path, c.with_query ? query.get() : nullptr, "", 1};
    ApiReply reply = tervolan_api_dispatch(server, request);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body.value_or(""), c.body) << c.method << " " << c.path;
  }
}

TEST(Dispatcher, ErrorBodyEscapesItsText) {
  ApiReply reply = ApiReply::error(400, "bad \"x\"\n\x01 ü");
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, R"({"message":"bad \"x\"\n\u0001 ü"})");
  // Texts from libraries may quote what a client sent, bytes that are not UTF-8 included (a lone
  // surrogate's encoding): the reply stays JSON.
  ApiReply quoted = ApiReply::error(400, "at 'm\xed\xa8\x80'");
  ASSERT_TRUE(quoted.body);
  EXPECT_TRUE(
      g_utf8_validate(quoted.body->data(), static_cast<gssize>(quoted.body->size()), nullptr))
      << *quoted.body;
}

// Runs the main context until `done`, for 10 s at most.
bool serve_until(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE);
  return done();
}

// Runs the main context for `ms` milliseconds.
void serve_for(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

// While the checkpoint thread starts the log over, a sensor's post waits in the handler (reads
// are answered meanwhile); once the turn is over it is stored, once, and answered 200.
TEST(Dispatcher, WritesWaitWhileTheLogStartsOver) {
  TempDir dir;
  TervolanSettings settings;
  settings.db_path = dir.file("d.db");
  settings.port = free_port();
  fixture_db_create(settings.db_path, kTervolanDbSchemaVersion);
  fixture_db_exec(settings.db_path, "INSERT INTO users (id, name, pass) VALUES (1, 'alice', '" +
                                        *tervolan_password_hash("wonder") + "')");
  TervolanServer server(settings);
  tervolan_api_install(server);
  tervolan_auth_install(server);
  ASSERT_TRUE(server.open_db());
  ASSERT_TRUE(server.start(nullptr));
  const int port = settings.port;
  auto post = [port] {
    return http_request(port, "POST", "/api/data", "alice:wonder",
                        R"({"mac":"02BE00000001","T":20.5,"P":1013.2,"H":45.5})")
        .status;
  };
  // A first post: the log has frames to copy, and the login is verified.
  std::atomic<int> first{0};
  std::thread first_client([&] { first = post(); });
  ASSERT_TRUE(serve_until([&] { return first != 0; }));
  first_client.join();
  ASSERT_EQ(first, 200);

  // A write in progress keeps the thread waiting for its turn; new writes wait meanwhile.
  ASSERT_TRUE(server.begin_write());
  server.checkpointer().start_over_now();
  ASSERT_TRUE(serve_until([&] { return server.checkpointer().writes_held(); }));
  std::atomic<int> held{0}, read{0};
  std::thread writer([&] { held = post(); });
  ASSERT_TRUE(serve_until([&] { return server.requests_in_flight() > 0; }));
  serve_for(100);
  std::thread reader([&] { read = http_request(port, "GET", "/api/helo").status; });
  ASSERT_TRUE(serve_until([&] { return read != 0; }));
  reader.join();
  EXPECT_EQ(read, 200);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(server.checkpointer().restarts(), 0);
  server.end_write();
  ASSERT_TRUE(serve_until([&] { return held != 0; }));
  writer.join();
  EXPECT_EQ(held, 200);
  EXPECT_EQ(server.checkpointer().restarts(), 1);
  EXPECT_EQ(fixture_db_query(settings.db_path, "SELECT count(*) FROM data"), "2");
}

}  // namespace
