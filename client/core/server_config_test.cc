/*
 * Checks the configuration code in two layers. Plain tests feed the parser, the unit conversions,
 * the body builder and the password comparison with fixed values. The fixture tests then run whole
 * requests against the scripted HTTP fake: a reply is scripted first, the request is started, the
 * main loop runs until the callback has fired, and then the sent text and the recorded warnings
 * and logins are compared.
 */
#include "client/core/server_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/core/json_reader.h"
#include "client/core/testing/core_fixture.h"

namespace {

// The parsed tree is freed on return; the configuration stays usable because it holds its own
// strings.
TervolanServerConfig read(const char* body) {
  JsonNodePtr root = tervolan_json_parse(body);
  return tervolan_server_config_read(tervolan_json_root_object(root.get()));
}

TEST(ServerConfig, ReadsReplyWithDefaults) {
  TervolanServerConfig c =
      read(R"({"max-data-age":1209600,"cron-interval":3600,"static-root":"/srv/www",)"
           R"("verbose":true,"auto-register":true,"smtp-server":"mail.example",)"
           R"("email-from":"a@example","email-to":"b@example"})");
  // The reply also carries "auto-register", which has no field here, so this shows that an unknown
  // member does not disturb the others.
  EXPECT_EQ(c.max_data_age, 1209600);
  EXPECT_EQ(c.cron_interval, 3600);
  EXPECT_EQ(c.static_root, "/srv/www");
  EXPECT_TRUE(c.verbose);
  EXPECT_EQ(c.smtp_server, "mail.example");
  EXPECT_EQ(c.email_from, "a@example");
  EXPECT_EQ(c.email_to, "b@example");

  // Missing and null members, and members of the wrong type, keep the defaults.
  c = read(R"({"max-data-age":null,"static-root":null,"verbose":"yes","smtp-server":5})");
  EXPECT_EQ(c.max_data_age, 0);
  EXPECT_EQ(c.cron_interval, 0);
  EXPECT_FALSE(c.static_root);
  EXPECT_FALSE(c.verbose);
  EXPECT_FALSE(c.smtp_server);
  EXPECT_FALSE(c.email_from);
  EXPECT_FALSE(c.email_to);

  // A null root is accepted and gives the same defaults as an empty object.
  c = tervolan_server_config_read(nullptr);
  EXPECT_EQ(c.max_data_age, 0);
  EXPECT_FALSE(c.static_root);
}

TEST(ServerConfig, DisplayConversions) {
  EXPECT_EQ(tervolan_days_from_seconds(1209600), 14.0);
  EXPECT_EQ(tervolan_days_from_seconds(129600), 1.5);
  EXPECT_EQ(tervolan_days_from_seconds(0), 0.0);
  // One hour is 1/24 of a day, which has no exact binary form, so this compares with a tolerance;
  // 14, 1.5 and 0 are exact.
  EXPECT_DOUBLE_EQ(tervolan_days_from_seconds(3600), 1.0 / 24);

  // 59 and 60 sit on either side of the first whole minute, and -90 giving -1 rather than -2 shows
  // rounding toward zero, not downward.
  struct Case {
    gint64 seconds, minutes;
  } cases[] = {{3600, 60}, {90, 1}, {59, 0}, {60, 1}, {0, 0}, {-90, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(tervolan_minutes_from_seconds(c.seconds), c.minutes) << c.seconds;
}

TEST(ServerConfig, ApplyConversions) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Each value goes through both conversions. For example, 1.99999 days is 172799.136 seconds and
  // 1.99999 minutes is 119.9994, which give 172799 and 119 once the fraction is cut. The
  // infinities and 1e300 end at the limits of the 64-bit range.
  struct Case {
    double value;
    gint64 from_days, from_minutes;
  } cases[] = {
      {1.5, 129600, 90},
      {0.5, 43200, 30},
      {14, 1209600, 840},
      {0, 0, 0},
      {0.00001, 0, 0},  // truncated, not rounded
      {1.99999, 172799, 119},
      {-0.5, -43200, -30},
      {kInf, G_MAXINT64, G_MAXINT64},
      {-kInf, G_MININT64, G_MININT64},
      {1e300, G_MAXINT64, G_MAXINT64},
      {-1e300, G_MININT64, G_MININT64},
      {NAN, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tervolan_seconds_from_days(c.value), c.from_days) << c.value;
    EXPECT_EQ(tervolan_seconds_from_minutes(c.value), c.from_minutes) << c.value;
  }
  // What the dialog shows for a stored value is applied back unchanged.
  EXPECT_EQ(tervolan_seconds_from_days(tervolan_days_from_seconds(1209600)), 1209600);
  // Only whole minutes come back unchanged: 3600 seconds is 60 minutes and 3600 again.
  EXPECT_EQ(tervolan_seconds_from_minutes(tervolan_minutes_from_seconds(3600)), 3600);
}

TEST(ServerConfig, PatchBodyMembersAndOrder) {
  TervolanServerConfigChange change;
  change.max_data_age = tervolan_seconds_from_days(1.5);
  // Half a minute is 30 seconds, so an interval below one minute can still be sent.
  change.cron_interval = tervolan_seconds_from_minutes(0.5);
  change.static_root = "/srv/www";
  change.verbose = true;
  // The quote inside the password must come out escaped, or the body would not be valid JSON.
  change.user_password = "se\"cret";
  change.email_section = true;
  change.smtp_server = "mail.example";
  change.email_from = "a@example";
  change.email_to = "b@example";
  EXPECT_EQ(tervolan_server_config_patch_body(change),
            R"({"max-data-age":129600,"cron-interval":30,"static-root":"/srv/www",)"
            R"("verbose":true,"user-password":"se\"cret","smtp-server":"mail.example",)"
            R"("email-from":"a@example","email-to":"b@example"})");

  // A dialog without the e-mail fields (an API 2 server when it was created) never sends the
  // e-mail members, whatever they hold; empty password fields send no password.
  change.email_section = false;
  // The e-mail texts above stay filled on purpose, so their absence from the next body can only
  // come from the flag.
  change.user_password.clear();
  EXPECT_EQ(tervolan_server_config_patch_body(change),
            R"({"max-data-age":129600,"cron-interval":30,"static-root":"/srv/www",)"
            R"("verbose":true})");

  // Zero keeps data for ever and is sent; a negative age and a cron interval of zero or less are
  // left out. Static root and verbose go out always, empty texts included.
  struct Case {
    gint64 max_data_age, cron_interval;
    const char* body;
  } cases[] = {
      {0, 1, R"({"max-data-age":0,"cron-interval":1,"static-root":"","verbose":false})"},
      {-1, 0, R"({"static-root":"","verbose":false})"},
      {tervolan_seconds_from_days(NAN), -60, R"({"static-root":"","verbose":false})"},
  };
  for (const Case& c : cases) {
    // A fresh change for each row keeps the empty static root and the false verbose, so the rows
    // differ only in the two numbers.
    TervolanServerConfigChange bare;
    bare.max_data_age = c.max_data_age;
    bare.cron_interval = c.cron_interval;
    EXPECT_EQ(tervolan_server_config_patch_body(bare), c.body);
  }

  // With the e-mail section, empty e-mail fields are sent empty (they clear the server's).
  TervolanServerConfigChange cleared;
  // The age and interval keep their defaults of -1 and 0, which is why neither appears in the
  // expected body.
  cleared.email_section = true;
  EXPECT_EQ(tervolan_server_config_patch_body(cleared),
            R"({"static-root":"","verbose":false,"smtp-server":"","email-from":"","email-to":""})");
}

TEST(ServerConfig, PasswordCheck) {
  // The comparison is exact: case matters, and a single blank is a password rather than an empty
  // field.
  struct Case {
    const char *a, *b;
    TervolanPasswordCheck check;
  } cases[] = {
      {"", "", TervolanPasswordCheck::kNone},         {"pw", "pw", TervolanPasswordCheck::kMatch},
      {"pw", "pW", TervolanPasswordCheck::kMismatch}, {"pw", "", TervolanPasswordCheck::kMismatch},
      {"", "pw", TervolanPasswordCheck::kMismatch},   {" ", " ", TervolanPasswordCheck::kMatch},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tervolan_password_check(c.a, c.b), c.check) << c.a << "/" << c.b;
}

using ServerConfigOpsTest = CoreTest;

TEST_F(ServerConfigOpsTest, FetchIgnoresRefusalsAndChangeFollowsTheOutcomeRule) {
  connect();
  http->on("GET /api/config", TervolanHttpFake::Script{401, ""});
  // A separate flag is needed because a refused fetch leaves `config` empty, which looks the same
  // as a callback that has not run yet.
  bool fetched = false;
  std::optional<TervolanServerConfig> config;
  app->server_config().fetch(
      [&](const TervolanResult&, const std::optional<TervolanServerConfig>& c) {
        config = c;
        fetched = true;
      });
  // The callback writes to locals of this test by reference, so the test waits for it before going
  // on.
  ASSERT_TRUE(run_until([&] { return fetched; }));
  EXPECT_FALSE(config.has_value());
  EXPECT_EQ(listener.logins, 0);
  EXPECT_TRUE(listener.warnings.empty());

  http->on("GET /api/config", R"({"max-data-age":1209600,"cron-interval":90,"verbose":true})");
  fetched = false;
  app->server_config().fetch(
      [&](const TervolanResult&, const std::optional<TervolanServerConfig>& c) {
        config = c;
        fetched = true;
      });
  ASSERT_TRUE(run_until([&] { return fetched; }));
  // Ends the test here if there is no configuration, because the lines below dereference it.
  ASSERT_TRUE(config.has_value());
  EXPECT_DOUBLE_EQ(tervolan_days_from_seconds(config->max_data_age), 14);
  EXPECT_EQ(tervolan_minutes_from_seconds(config->cron_interval), 1);

  TervolanServerConfigChange change;
  change.max_data_age = tervolan_seconds_from_days(1.5);
  change.cron_interval = tervolan_seconds_from_minutes(0.5);
  change.static_root = "www";
  http->on("PATCH /api/config", TervolanHttpFake::Script{400, R"({"message":"no"})"});
  std::optional<TervolanResult> result;
  app->server_config().change(change, [&](const TervolanResult& r) { result = r; });
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  EXPECT_EQ(result->outcome, TervolanOutcome::kRefused);
  EXPECT_EQ(http->sent().back(),
            R"(PATCH /api/config {"max-data-age":129600,"cron-interval":30,"static-root":"www",)"
            R"("verbose":false})");
  // The list holds exactly one warning, so the refused fetch at the start added none.
  EXPECT_EQ(listener.warnings, std::vector<std::string>{"Status code: 400"});

  http->on("PATCH /api/config", TervolanHttpFake::Script{401, ""});
  // Without this reset the next wait would end at once on the result of the previous request.
  result.reset();
  app->server_config().change(change, [&](const TervolanResult& r) { result = r; });
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  // The count is still 1 although two requests met a 401: the fetch did not ask for a login, the
  // change did.
  EXPECT_EQ(listener.logins, 1);
}

TEST_F(ServerConfigOpsTest, DialogFormConvertsAndKeepsItsEmailSectionFromCreation) {
  connect(2);
  // The flag is worked out once, here, from version 2, and is const in the form.
  TervolanServerConfigForm form(app->api_version() > 2);
  TervolanServerConfig config;
  config.max_data_age = 1209600;
  config.cron_interval = 90;
  config.static_root = "www";
  config.smtp_server = "mail.example";
  // Both fields are filled beforehand to show that fill() empties them.
  form.password1 = form.password2 = "left over";
  form.fill(config);
  EXPECT_DOUBLE_EQ(form.days, 14);
  EXPECT_DOUBLE_EQ(form.minutes, 1);
  EXPECT_EQ(form.password1, "");
  EXPECT_EQ(form.smtp_server, "");  // no e-mail section at API 2

  // A later server speaks version 3; the form keeps what it was created with.
  connect(3);
  form.days = 1.5;
  form.minutes = 0.5;
  form.password1 = "new";
  form.password2 = "other";
  http->on("PATCH /api/config", "");
  // The verdict is returned at once, without running the main loop, so the dialog can react before
  // any reply.
  EXPECT_EQ(app->server_config().apply(form, [](const TervolanResult&) {}),
            TervolanPasswordCheck::kMismatch);
  EXPECT_TRUE(http->requests().empty());
  form.password2 = "new";
  std::optional<TervolanResult> result;
  EXPECT_EQ(app->server_config().apply(form, [&](const TervolanResult& r) { result = r; }),
            TervolanPasswordCheck::kMatch);
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  // The static root comes from the earlier fill(), the edited numbers arrive as seconds, and the
  // e-mail members are absent even though the connection now uses version 3.
  EXPECT_EQ(http->sent().back(),
            R"(PATCH /api/config {"max-data-age":129600,"cron-interval":30,"static-root":"www",)"
            R"("verbose":false,"user-password":"new"})");
}

}  // namespace
