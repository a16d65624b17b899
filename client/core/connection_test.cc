// The connection: how requests are built, the outcome rule, the one repeat after a new login,
// and when values from the command line or a prompt are stored.
#include "client/core/connection.h"

#include "client/core/testing/core_fixture.h"

namespace {

// A greeting that passes the server test with API 3. Two tests below script it under a full URL,
// so that the address and port in use decide whether it is found.
constexpr const char* kHelo = R"({"application":"tervolan","api":3,"revision":0,"age":1})";

using ConnectionTest = CoreTest;

// One accepted connection serves every row. "/api/none" has no script and stands for the transport
// failure, while the good replies must leave the warning list empty.
TEST_F(ConnectionTest, RequestsCarryTheRulesAndRepliesPassTheOutcomeRule) {
  connect();
  http->on("GET /api/ok", R"({"a":1})");
  http->on("GET /api/broken", TervolanHttpFake::Script{500, R"({"message":"boom"})"});
  // The explicit length keeps the bytes behind the NUL. Built from the bare literal, the string
  // would already end at "ab" and the cut made by the connection would go untested.
  http->on("GET /api/nul", std::string("ab\0cd", 5));
  struct Case {
    const char* path;
    TervolanOutcome outcome;
    std::string body;
    std::vector<std::string> warnings;
  } cases[] = {
      {"/api/ok", TervolanOutcome::kOk, R"({"a":1})", {}},
      {"/api/broken", TervolanOutcome::kRefused, R"({"message":"boom"})", {"Status code: 500"}},
      {"/api/none", TervolanOutcome::kNoReply, "", {"Connection refused"}},
      // A reply body ends at its first NUL byte.
      {"/api/nul", TervolanOutcome::kOk, "ab", {}},
  };
  for (const Case& c : cases) {
    // Warnings pile up in the listener, so they are cleared for each row to compare that row's
    // own.
    listener.warnings.clear();
    std::optional<TervolanResult> got;
    app->connection().request("GET", c.path, std::nullopt, kTervolanReplySmall,
                              [&](const TervolanResult& r) { got = r; });
    ASSERT_TRUE(run_until([&] { return got.has_value(); })) << c.path;
    EXPECT_EQ(got->outcome, c.outcome) << c.path;
    EXPECT_EQ(got->body, c.body) << c.path;
    EXPECT_EQ(listener.warnings, c.warnings) << c.path;
  }
  // The list starts with the "/api/ok" request, so this also shows that connect() leaves no
  // request of its own in it.
  const TervolanHttpRequest& first = http->requests().front();
  EXPECT_EQ(first.url, "http://127.0.0.1:8080/api/ok");
  // Nothing arriving for "update-interval" less a second ends a request.
  EXPECT_EQ(first.idle_timeout_ms, 9000u);
  // ASSERT, not EXPECT, because the next lines index the first header.
  ASSERT_EQ(first.headers.size(), 1u);
  EXPECT_EQ(first.headers[0].first, "Authorization");
  EXPECT_EQ(first.headers[0].second, "Basic YWxpY2U6c2VjcmV0");  // alice:secret

  // Without an accepted server nothing is sent.
  app->connection().forget();
  std::optional<TervolanResult> got;
  app->connection().request("GET", "/api/ok", std::nullopt, kTervolanReplySmall,
                            [&](const TervolanResult& r) { got = r; });
  // There is no run_until() here: `done` has to run inside request() itself when no server is
  // accepted.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->outcome, TervolanOutcome::kNotConnected);
}

// The server answers 401 until the last step, and the counts of logins and requests show which
// refusals asked and which were repeated. The prompt is armed once per password, so each stage
// first changes "rest-pass" to arm it again.
TEST_F(ConnectionTest, RefusedLoginAsksOncePerPasswordAndRepeatsOnceWhenAnswered) {
  connect();
  http->on("GET /api/devices", TervolanHttpFake::Script{401, ""});
  // Sends one request and waits for its outcome. EXPECT is used because googletest's ASSERT macros
  // need a function returning void, and this lambda returns a value.
  auto ask = [&] {
    std::optional<TervolanResult> got;
    app->connection().request("GET", "/api/devices", std::nullopt, kTervolanReplySmall,
                              [&](const TervolanResult& r) { got = r; });
    EXPECT_TRUE(run_until([&] { return got.has_value(); }));
    return got->outcome;
  };
  // The window: the first refusal asks (opens its dialog), later ones do not.
  EXPECT_EQ(ask(), TervolanOutcome::kUnauthorized);
  EXPECT_EQ(ask(), TervolanOutcome::kUnauthorized);
  EXPECT_EQ(listener.logins, 1);
  // Two calls, two requests: a login that was asked for but not answered causes no repeat.
  EXPECT_EQ(http->requests().size(), 2u);
  // A changed password may ask again.
  g_settings_set_string(app->settings(), "rest-pass", "other");
  EXPECT_EQ(ask(), TervolanOutcome::kUnauthorized);
  EXPECT_EQ(listener.logins, 2);

  // The command line: new credentials, the request is repeated once with them.
  g_settings_set_string(app->settings(), "rest-pass", "again");
  listener.login_answer = true;
  // The credentials are set while the login callback runs, so the repeat that follows already
  // carries them.
  listener.on_login = [&] { app->connection().set_credentials("bob", "pw"); };
  size_t before = http->requests().size();
  EXPECT_EQ(ask(), TervolanOutcome::kUnauthorized);
  // One more for the call and one for its repeat. The repeat gets a 401 too, and that must end the
  // request instead of starting another round.
  EXPECT_EQ(http->requests().size(), before + 2);
  EXPECT_EQ(http->requests().back().headers[0].second, "Basic Ym9iOnB3");  // bob:pw
  // Refused credentials are never stored.
  EXPECT_EQ(text_setting("rest-user"), "alice");

  // The credentials from the prompt are still in use though not stored. This first good reply
  // confirms them, and only then do both settings change from their old values.
  http->on("GET /api/devices", "[]");
  EXPECT_EQ(ask(), TervolanOutcome::kOk);
  EXPECT_EQ(text_setting("rest-user"), "bob");
  EXPECT_EQ(text_setting("rest-pass"), "pw");
}

// Runs the same search twice with the same overrides, first with nothing answering at the address,
// then with a good greeting, and compares the stored settings after each.
TEST_F(ConnectionTest, CommandLineValuesAreStoredOnlyOnceAccepted) {
  app->connection().set_overrides({"127.0.0.9", 9090, "carol", "pw"});
  // The override counts at once, while "rest-port" still holds 8080.
  EXPECT_EQ(app->connection().port(), 9090);
  std::optional<TervolanConnection::TestOutcome> outcome;
  app->find_server(false, [&](TervolanConnection::TestOutcome o) { outcome = o; });
  ASSERT_TRUE(run_until([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, TervolanConnection::TestOutcome::kFailed);
  EXPECT_EQ(text_setting("rest-addr"), "127.0.0.1");
  EXPECT_EQ(g_settings_get_int(app->settings(), "rest-port"), 8080);
  // Shows that the failed test really went to the overriding address and port, so the unchanged
  // settings above are not just the result of trying the stored server.
  EXPECT_EQ(http->requests().back().url, "http://127.0.0.9:9090/api/helo");

  http->on("GET http://127.0.0.9:9090/api/helo", kHelo);
  // Without the reset, the outcome of the first search would satisfy run_until() before the second
  // had ended.
  outcome.reset();
  app->find_server(false, [&](TervolanConnection::TestOutcome o) { outcome = o; });
  ASSERT_TRUE(run_until([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, TervolanConnection::TestOutcome::kAccepted);
  EXPECT_EQ(text_setting("rest-addr"), "127.0.0.9");
  EXPECT_EQ(g_settings_get_int(app->settings(), "rest-port"), 9090);
  // The credentials wait for a reply that accepts them.
  EXPECT_EQ(text_setting("rest-user"), "alice");
  // A single event, with address and API version: the failed search announced nothing.
  EXPECT_EQ(listener.events, std::vector<std::string>{"accepted 127.0.0.9 3"});
}

// The rows fix the range of versions: 2 and 3 are used as they are, 4 is accepted but spoken to as
// 3, and 5 is refused. A missing "revision" does no harm, but another application name fails even
// with a fitting version.
TEST_F(ConnectionTest, ServerTestNegotiatesAndRefuses) {
  struct Case {
    TervolanHttpFake::Script helo;
    bool accepted;
    int api;
  } cases[] = {
      {{200, R"({"application":"tervolan","api":3,"revision":0,"age":2})"}, true, 3},
      {{200, R"({"application":"tervolan","api":2,"age":0})"}, true, 2},
      {{200, R"({"application":"tervolan","api":4,"age":1})"}, true, 3},
      {{200, R"({"application":"tervolan","api":5,"age":1})"}, false, 0},
      {{200, R"({"application":"other","api":3})"}, false, 0},
      {{404, ""}, false, 0},
      {{200, "not json"}, false, 0},
  };
  for (const Case& c : cases) {
    // Starts each row without a server, so that an acceptance from the row before cannot carry
    // over.
    app->connection().forget();
    http->on("GET /api/helo", c.helo);
    std::optional<bool> accepted;
    app->connection().test_server("127.0.0.1", [&](bool a) { accepted = a; });
    ASSERT_TRUE(run_until([&] { return accepted.has_value(); }));
    EXPECT_EQ(*accepted, c.accepted) << c.helo.body;
    // The version is compared only for accepted rows; the 0 in the refused rows is a filler.
    if (c.accepted) EXPECT_EQ(app->connection().api_version(), c.api) << c.helo.body;
  }
}

TEST_F(ConnectionTest, QuietRequestsNeitherWarnNorAskForALogin) {
  connect();
  http->on("GET /api/config", TervolanHttpFake::Script{401, ""});
  std::optional<TervolanResult> got;
  app->connection().request_quiet("GET", "/api/config", kTervolanReplySmall,
                                  [&](const TervolanResult& r) { got = r; });
  ASSERT_TRUE(run_until([&] { return got.has_value(); }));
  // Quiet drops the warning and the prompt, not the outcome: the caller can still tell a refused
  // login from other failures.
  EXPECT_EQ(got->outcome, TervolanOutcome::kUnauthorized);
  EXPECT_EQ(listener.logins, 0);
  EXPECT_TRUE(listener.warnings.empty());
}

// A 403 means the login is good but its role may not do this: the server's message is told (even
// for a quiet request, whose dialog would otherwise just stay empty) and no login is asked for.
TEST_F(ConnectionTest, ForbiddenTellsTheServersMessageAndAsksForNoLogin) {
  connect();
  // With the login ready to be answered, a prompt made by mistake would also cause a repeat, which
  // the request count at the end would show.
  listener.login_answer = true;
  http->on("GET /api/config",
           TervolanHttpFake::Script{403, R"({"message":"This needs an administrator"})"});
  http->on("GET /api/logs",
           TervolanHttpFake::Script{403, R"({"message":"A sensor login cannot do this"})"});
  // The message carries one raw control character (U+202E in UTF-8) and one that appears only
  // after JSON decoding (the escape character). Both must come out escaped, so the escaping has to
  // follow the parsing.
  http->on("GET /api/devices",
           TervolanHttpFake::Script{403, "{\"message\":\"evil\u202e\\u001b[2J\"}"});
  // A body that is not JSON has no "message", which leads to the client's own text.
  http->on("GET /api/data", TervolanHttpFake::Script{403, "<html>Forbidden</html>"});
  struct Case {
    const char* path;
    bool quiet;
    std::string warning;
  } cases[] = {
      {"/api/config", true, "This needs an administrator"},
      {"/api/config", false, "This needs an administrator"},
      {"/api/logs", false, "A sensor login cannot do this"},
      // The message is a server text like any other: escaped for the terminal.
      {"/api/devices", false, "evil\\u202e\\x1b[2J"},
      {"/api/data", false, "The server does not allow this login to do this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    listener.warnings.clear();
    std::optional<TervolanResult> got;
    auto done = [&](const TervolanResult& r) { got = r; };
    if (c.quiet)
      app->connection().request_quiet("GET", c.path, kTervolanReplySmall, done);
    else
      app->connection().request("GET", c.path, std::nullopt, kTervolanReplySmall, done);
    ASSERT_TRUE(run_until([&] { return got.has_value(); }));
    EXPECT_EQ(got->outcome, TervolanOutcome::kForbidden);
    // Comparing the whole list also proves that the refusal is told just once.
    EXPECT_EQ(listener.warnings, std::vector<std::string>{c.warning});
  }
  EXPECT_EQ(listener.logins, 0);
  // Nothing was sent twice.
  EXPECT_EQ(http->requests().size(), std::size(cases));
}

TEST_F(ConnectionTest, ConnectionDialogApplyResolvesAndTestsWithoutBlocking) {
  http->on("GET http://127.0.0.1:9000/api/helo", kHelo);
  int ticks = 0;
  guint timer = g_timeout_add(
      5, [](gpointer n) -> gboolean { return ++*static_cast<int*>(n), G_SOURCE_CONTINUE; }, &ticks);
  std::optional<TervolanConnection::TestOutcome> outcome;
  // "localhost" comes from the hosts file; the lookup runs beside the loop.
  app->apply_connection("localhost", 9000, "dave", "pw",
                        [&](TervolanConnection::TestOutcome o) { outcome = o; });
  EXPECT_FALSE(outcome.has_value());  // nothing happened inside the call
  ASSERT_TRUE(run_until([&] { return outcome.has_value(); }));
  // The timer holds a pointer to the local `ticks`, so it must be gone before the test returns.
  g_source_remove(timer);
  EXPECT_EQ(*outcome, TervolanConnection::TestOutcome::kAccepted);
  EXPECT_EQ(app->connection().server_address(), "127.0.0.1");
  // What is stored is the resolved dotted address, not the name that was typed.
  EXPECT_EQ(text_setting("rest-addr"), "127.0.0.1");
  // The user is stored although only the greeting was scripted to succeed. Values from the dialog
  // do not wait for a confirming reply, unlike those from the command line.
  EXPECT_EQ(text_setting("rest-user"), "dave");
  EXPECT_EQ(g_settings_get_int(app->settings(), "rest-port"), 9000);
}

}  // namespace
