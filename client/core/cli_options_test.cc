/*
 * Checks the option parser and the functions that derive the mode, the time window, the dates and
 * the login parts from it. Most tests run a table of command lines or values through the same few
 * calls. parse() resets the static option values first, so one row cannot influence the next. File
 * arguments such as "f" are only stored as text here; no file is opened.
 */
#include "client/core/cli_options.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/c_ptr.h"

namespace {

// Parses `args` (after the program name) from a fresh start; false on a parse error.
bool parse(std::vector<std::string> args) {
  // The parser takes some of its defaults from the static values, so without this a row would
  // inherit numbers from the row before.
  TervolanCliOptions::reset();
  args.insert(args.begin(), "tervolan");
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so the vector must not change after this; the
  // program name is therefore inserted earlier.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  // The parser takes argv by reference and may change it, so it gets a separate pointer variable.
  char** p = argv.data();
  GError* raw = nullptr;
  bool ok = tervolan_cli_parse(argc, p, &raw);
  GErrorPtr error(raw);
  return ok;
}

// Rows with two competing options expect the one earlier in the priority order to win. The others
// probe the limits: an interval of 0 and an empty description select Config, -1 counts as not
// given, and `--permanent` alone selects nothing.
TEST(CliOptions, ModeFirstMatchWins) {
  struct Case {
    std::vector<std::string> args;
    TervolanApplicationCliMode mode;
  } cases[] = {
      {{}, TERVOLAN_APPLICATION_CLI_MODE_None},
      {{"--info", "--save", "f"}, TERVOLAN_APPLICATION_CLI_MODE_Info},
      {{"-S", "f", "-B", "g"}, TERVOLAN_APPLICATION_CLI_MODE_Save},
      {{"-B", "g", "-L", "h"}, TERVOLAN_APPLICATION_CLI_MODE_Battery},
      {{"-L", "h", "--name", "x"}, TERVOLAN_APPLICATION_CLI_MODE_Logs},
      {{"--name", "x", "--delete", "--device", "3"}, TERVOLAN_APPLICATION_CLI_MODE_Config},
      {{"--description", ""}, TERVOLAN_APPLICATION_CLI_MODE_Config},
      {{"--measure", "0", "--device", "3"}, TERVOLAN_APPLICATION_CLI_MODE_Config},
      {{"-U", "5"}, TERVOLAN_APPLICATION_CLI_MODE_Config},
      {{"-R", "0"}, TERVOLAN_APPLICATION_CLI_MODE_Config},
      {{"--measure", "-1"}, TERVOLAN_APPLICATION_CLI_MODE_None},
      {{"--permanent"}, TERVOLAN_APPLICATION_CLI_MODE_None},
      {{"-X", "-d", "3"}, TERVOLAN_APPLICATION_CLI_MODE_Delete},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(parse(c.args));
    EXPECT_EQ(tervolan_cli_choose_mode(), c.mode) << testing::PrintToString(c.args);
    // The mode must also be stored, since other code can read it from the static field.
    EXPECT_EQ(TervolanCliOptions::cli_mode, c.mode);
  }
  EXPECT_TRUE(tervolan_cli_mode_needs_device(TERVOLAN_APPLICATION_CLI_MODE_Save));
  EXPECT_TRUE(tervolan_cli_mode_needs_device(TERVOLAN_APPLICATION_CLI_MODE_Delete));
  EXPECT_FALSE(tervolan_cli_mode_needs_device(TERVOLAN_APPLICATION_CLI_MODE_Info));
  EXPECT_FALSE(tervolan_cli_mode_needs_device(TERVOLAN_APPLICATION_CLI_MODE_Logs));
}

TEST(CliOptions, ModeEnumHasNamesAndNicks) {
  GEnumClass* klass =
      static_cast<GEnumClass*>(g_type_class_ref(tervolan_application_cli_mode_get_type()));
  // The returned value points into the class, so the reference is released only after the last
  // check.
  GEnumValue* value = g_enum_get_value(klass, TERVOLAN_APPLICATION_CLI_MODE_Config);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value->value_name, "TERVOLAN_APPLICATION_CLI_MODE_Config");
  EXPECT_STREQ(value->value_nick, "config");
  EXPECT_EQ(g_enum_get_value_by_nick(klass, "none")->value, 0);
  g_type_class_unref(klass);
}

TEST(CliOptions, DefaultWindowIsTenMinutes) {
  struct Case {
    std::vector<std::string> args;
    int max_age;
  } cases[] = {
      {{}, 600},
      {{"--min-age", "60"}, 600},
      {{"--last", "5"}, 0},
      {{"--max-age", "30"}, 30},
      {{"--from", "2023-11-14T22:13:20Z"}, 0},
      {{"--to", "2023-11-14T22:13:20Z"}, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(parse(c.args));
    // Without this conversion the `--from` and `--to` rows would end with 600, because the default
    // looks at from_time and to_time.
    ASSERT_FALSE(tervolan_cli_parse_dates());
    tervolan_cli_default_window();
    EXPECT_EQ(TervolanCliOptions::max_age, c.max_age) << testing::PrintToString(c.args);
  }
}

TEST(CliOptions, DatesBecomeUnixSeconds) {
  // Both texts name the same instant: 23:13:20 at +01:00 is 22:13:20 UTC. Each carries its zone,
  // so the machine's local time plays no part.
  ASSERT_TRUE(parse({"-1", "2023-11-14T22:13:20Z", "-2", "2023-11-14T23:13:20+01:00"}));
  EXPECT_FALSE(tervolan_cli_parse_dates());
  EXPECT_EQ(TervolanCliOptions::from_time, 1700000000);
  EXPECT_EQ(TervolanCliOptions::to_time, 1700000000);

  ASSERT_TRUE(parse({"--to", "yesterday"}));
  EXPECT_EQ(tervolan_cli_parse_dates(), "yesterday");
}

TEST(CliOptions, ValuesAndErrors) {
  ASSERT_TRUE(parse({"-s", "example", "-p", "9000", "-f", "csv", "-t", "utc", "-z", "-v"}));
  EXPECT_EQ(TervolanCliOptions::server, "example");
  EXPECT_EQ(TervolanCliOptions::port, 9000);
  EXPECT_EQ(TervolanCliOptions::format, "csv");
  EXPECT_EQ(TervolanCliOptions::timestamp, "utc");
  EXPECT_TRUE(TervolanCliOptions::dont_zap);
  EXPECT_TRUE(TervolanCliOptions::verbose);

  // An empty command line must bring back the defaults after the csv and utc of the previous
  // parse.
  ASSERT_TRUE(parse({}));
  EXPECT_EQ(TervolanCliOptions::format, "json");
  EXPECT_EQ(TervolanCliOptions::timestamp, "utime");
  EXPECT_EQ(TervolanCliOptions::measure, -1);

  // Three kinds of error: a value that is no number, an unknown option and a missing argument.
  EXPECT_FALSE(parse({"--port", "abc"}));
  EXPECT_FALSE(parse({"--no-such-option"}));
  EXPECT_FALSE(parse({"--save"}));
}

// The table separates an empty password ("bob:") from an absent one ("bob"), and expects a second
// colon to keep the whole value as the user.
TEST(CliOptions, AuthSplitsAtColons) {
  struct Case {
    const char* value;
    const char* user;
    std::optional<std::string> password;
  } cases[] = {
      {"bob", "bob", std::nullopt},
      {"bob:pw", "bob", "pw"},
      {"bob:", "bob", ""},
      {":pw", "", "pw"},
      {"bob:pw:x", "bob:pw:x", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    TervolanAuthParts parts = tervolan_split_auth(c.value);
    EXPECT_EQ(parts.user, c.user) << c.value;
    EXPECT_EQ(parts.password, c.password) << c.value;
  }
}

}  // namespace
