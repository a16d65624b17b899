/*
 * Feeds argument lists to the command-line parser and checks the settings, flags and errors that
 * come back. A helper builds an argv the way a process would receive it and writes the outcome to
 * one result shared by the tests, so expectations have to run before the next parse. The cases
 * cover option spellings, what stays unset when nothing is given, refused values, and zeros that
 * do or do not count as given.
 */
#include "server/core/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/c_ptr.h"

namespace {

TervolanCommandLine parsed;

// `args` is taken by value because argv points into its strings, and those must stay alive and
// writable during the call. The result is reset first: the parser writes it only on success, so a
// failed parse would otherwise leave the previous values in view.
bool parse(std::vector<std::string> args, GError** error = nullptr) {
  parsed = {};
  // GOption skips argv[0] as the program name. The insertion has to come before the pointers are
  // collected, since it moves the strings.
  args.insert(args.begin(), "tervoland");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** p = argv.data();
  return tervolan_options_parse(argc, p, parsed, error);
}

TEST(Options, LongAndShortNames) {
  ASSERT_TRUE(parse(
      {"-d", "x.db", "-p", "9000", "-x", "60", "-c", "30", "-w", "/srv/www", "-S", "-s", "-v"}));
  EXPECT_EQ(parsed.settings.db_path, "x.db");
  EXPECT_EQ(parsed.settings.port, 9000);
  EXPECT_EQ(parsed.settings.max_data_age, 60);
  EXPECT_EQ(parsed.settings.cron_interval, 30);
  EXPECT_EQ(parsed.settings.www_path, "/srv/www");
  EXPECT_TRUE(parsed.save_config && parsed.console && parsed.settings.verbose);
  // `-v` above is verbose; version is the capital `-V`, so a mix-up of the two letters shows here.
  EXPECT_FALSE(parsed.version);

  ASSERT_TRUE(parse({"--db-path=y.db", "--port=1", "--max-data-age=2", "--cron-interval=3",
                     "--www-path=w", "--save-config", "--console", "--verbose", "--version"}));
  EXPECT_EQ(parsed.settings.db_path, "y.db");
  EXPECT_EQ(parsed.settings.port + parsed.settings.max_data_age + parsed.settings.cron_interval, 6);
  EXPECT_TRUE(parsed.version);
}

TEST(Options, NothingGivenLeavesInitialValues) {
  ASSERT_TRUE(parse({}));
  EXPECT_EQ(parsed.settings.db_path, "tervoland.db");
  EXPECT_EQ(parsed.settings.port, 0);
  EXPECT_FALSE(parsed.settings.www_path);
  EXPECT_TRUE(parsed.settings.auto_register);
  // Parsing alone leaves the gaps open for stored rows; only this call turns port 0 into 8080, and
  // it leaves a setting without a default, such as the SMTP server, unset.
  parsed.settings.apply_defaults();
  EXPECT_EQ(parsed.settings.port, 8080);
  EXPECT_EQ(parsed.settings.cron_interval, 3600);
  EXPECT_EQ(parsed.settings.max_data_age, 1209600);
  EXPECT_EQ(parsed.settings.www_path, "www");
  EXPECT_FALSE(parsed.settings.smtp_server);
}

TEST(Options, SynchronousModes) {
  ASSERT_TRUE(parse({}));
  EXPECT_FALSE(parsed.settings.synchronous);
  ASSERT_TRUE(parse({"--synchronous=full"}));
  EXPECT_EQ(parsed.settings.synchronous, "full");
  ASSERT_TRUE(parse({"--synchronous", "normal"}));
  EXPECT_EQ(parsed.settings.synchronous, "normal");
}

// Two stages refuse these: GOption rejects the non-number, the unknown option, the missing
// argument and the number too big for a gint, while negative values and unlisted or wrongly cased
// choices parse and are then refused by the settings check. Both report in the same error domain.
TEST(Options, ParseErrors) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--port", "abc"},
           {"--bogus"},
           {"-p"},
           {"--port=99999999999"},
           // A negative retention age would make the cleanup delete every row, a negative
           // interval would run the jobs every second: both are refused like a bad value.
           {"--max-data-age=-1"},
           {"-x", "-3600"},
           {"--cron-interval=-1"},
           {"-c", "-60"},
           {"--synchronous=off"},
           {"--synchronous", "FULL"},
           {"--max-summary-age=-1"}}) {
    // GLib expects an error pointer to be null on entry, so each round starts with a new one.
    GError* error = nullptr;
    EXPECT_FALSE(parse(args, &error)) << args[0];
    GErrorPtr owner(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_OPTION_ERROR);
  }
}

TEST(Options, EverySettingOptionReachesItsSetting) {
  ASSERT_TRUE(parse({"--max-summary-age=0", "--firmware-url=https://127.0.0.1:9",
                     "--cron-interval=0", "--port=0"}));
  EXPECT_EQ(parsed.settings.max_summary_age, 0);  // 0 keeps the summaries for ever: it is set
  EXPECT_EQ(parsed.settings.firmware_url, "https://127.0.0.1:9");
  // 0 counts as absent where 0 means "not set": the stored row or the default decides.
  EXPECT_EQ(parsed.settings.cron_interval, 0);
  EXPECT_EQ(parsed.settings.port, 0);
}

}  // namespace
