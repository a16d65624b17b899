/*
 * Drives the command-line parser with literal argument lists and checks either the options or the
 * refusal it returns; the host check is reached only through --server, while the auth split and
 * the needs-device rule are called directly. Tables of cases run in a loop through parse(), which
 * builds the argument vector around them. An ASSERT stands before the options are read, because an
 * empty optional must not be dereferenced and ASSERT leaves the test at once. Two tests change
 * process-wide state, the TZ variable and the locale, so they must not run beside others in the
 * same process.
 */
#include "client/cli/options.h"

#include <gtest/gtest.h>

#include <clocale>
#include <vector>

namespace {

// The outcome of one parse: the options, or the refusal.
struct Parsed {
  std::optional<TervolanCliOptions> options;
  TervolanCliError error;
};

// Parses `args` (after the program name).
Parsed parse(std::vector<std::string> args) {
  // GLib skips the first entry as the program name, so without one the first real argument would
  // be lost.
  args.insert(args.begin(), "tervolan");
  std::vector<char*> argv;
  // The pointers are taken after the insert, which moves the strings; pointers taken earlier could
  // dangle. `args` is a copy, which gives the writable char* that argv needs.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  p.options = tervolan_cli_parse(static_cast<int>(args.size()), argv.data(), &p.error);
  return p;
}

// Sets the character-type locale for one test and puts the previous one back.
class LocaleScope {
 public:
  // Called with null, setlocale only reports the current locale. Its buffer may change with the
  // next call, so the name is copied before the body sets the new one.
  explicit LocaleScope(const char* name) : previous_(setlocale(LC_ALL, nullptr)) {
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~LocaleScope() { setlocale(LC_ALL, previous_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

// Several rows pair options from neighbouring steps of the precedence, so that swapping two steps
// fails a row. The parser itself does not ask for --device: the Save row passes without one.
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
  // The rows with 0 and -1 mark the border of the interval options: 0 is a value and selects
  // Config, -1 reads as absent and gives None.
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.options) << p.error.text;
    EXPECT_EQ(p.options->cli_mode, c.mode) << testing::PrintToString(c.args);
  }
  EXPECT_TRUE(tervolan_cli_mode_needs_device(TERVOLAN_APPLICATION_CLI_MODE_Save));
  EXPECT_TRUE(tervolan_cli_mode_needs_device(TERVOLAN_APPLICATION_CLI_MODE_Battery));
  EXPECT_TRUE(tervolan_cli_mode_needs_device(TERVOLAN_APPLICATION_CLI_MODE_Config));
  EXPECT_TRUE(tervolan_cli_mode_needs_device(TERVOLAN_APPLICATION_CLI_MODE_Delete));
  EXPECT_FALSE(tervolan_cli_mode_needs_device(TERVOLAN_APPLICATION_CLI_MODE_Info));
  EXPECT_FALSE(tervolan_cli_mode_needs_device(TERVOLAN_APPLICATION_CLI_MODE_Logs));
  EXPECT_FALSE(tervolan_cli_mode_needs_device(TERVOLAN_APPLICATION_CLI_MODE_None));
}

TEST(CliOptions, ModeEnumHasNamesAndNicks) {
  // Taking a reference builds the enumeration class from the registered table; it is held until
  // the last lookup and given back at the end.
  GEnumClass* klass =
      static_cast<GEnumClass*>(g_type_class_ref(tervolan_application_cli_mode_get_type()));
  GEnumValue* value = g_enum_get_value(klass, TERVOLAN_APPLICATION_CLI_MODE_Config);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value->value_name, "TERVOLAN_APPLICATION_CLI_MODE_Config");
  EXPECT_STREQ(value->value_nick, "config");
  EXPECT_EQ(g_enum_get_value_by_nick(klass, "none")->value, 0);
  EXPECT_EQ(g_enum_get_value_by_nick(klass, "delete")->value, 6);
  EXPECT_STREQ(g_type_name(tervolan_application_cli_mode_get_type()), "TervolanApplicationCliMode");
  g_type_class_unref(klass);
}

// A 0 in a row means the ten-minute default was not applied because another limit was given.
// --min-age is no such limit, so its row still expects 600.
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
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.options) << p.error.text;
    EXPECT_EQ(p.options->max_age, c.max_age) << testing::PrintToString(c.args);
  }
}

TEST(CliOptions, DatesBecomeUnixSeconds) {
  // The same instant written twice: 23:13:20 at +01:00 is 22:13:20 in UTC, which is second
  // 1700000000.
  Parsed p = parse({"-1", "2023-11-14T22:13:20Z", "-2", "2023-11-14T23:13:20+01:00"});
  ASSERT_TRUE(p.options) << p.error.text;
  EXPECT_EQ(p.options->from_time, 1700000000);
  EXPECT_EQ(p.options->to_time, 1700000000);
  EXPECT_EQ(p.options->from, "2023-11-14T22:13:20Z");

  // A value without a zone is local time.
  g_setenv("TZ", "Europe/Berlin", TRUE);
  // Berlin is one hour ahead of UTC in November, so 23:13:20 there is again 1700000000. TZ is
  // unset before the ASSERT below, which would otherwise leave the test with the zone still set.
  p = parse({"--from", "2023-11-14T23:13:20"});
  g_unsetenv("TZ");
  ASSERT_TRUE(p.options) << p.error.text;
  EXPECT_EQ(p.options->from_time, 1700000000);

  for (std::vector<std::string> args : {std::vector<std::string>{"--to", "yesterday"},
                                        {"--from", "yesterday", "--to", "2023-11-14T22:13:20Z"},
                                        {"--from", "2023-11-14T22:13:20Z", "--to", "yesterday"}}) {
    p = parse(args);
    EXPECT_FALSE(p.options);
    EXPECT_TRUE(p.error.bad_date);
    EXPECT_EQ(p.error.text, "yesterday");
  }
}

TEST(CliOptions, ValuesAndDefaults) {
  // Options of several modes on one line are no fault: each fills its own field and only the
  // choice of mode ranks them.
  Parsed p = parse({"-s", "example", "-p", "9000", "-a", "bob:pw", "-f", "csv",     "-t", "utc",
                    "-m", "5",       "-l", "7",    "-d", "3",      "-S", "out.csv", "-N", "Hall",
                    "-D", "attic",   "-M", "10",   "-U", "20",     "-R", "30",      "-P", "-X",
                    "-B", "b",       "-L", "l",    "-z", "-v",     "-V", "-I"});
  ASSERT_TRUE(p.options) << p.error.text;
  const TervolanCliOptions& o = *p.options;
  EXPECT_EQ(o.server, "example");
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.auth, "bob:pw");
  EXPECT_EQ(o.format, "csv");
  EXPECT_EQ(o.timestamp, "utc");
  EXPECT_EQ(o.min_age, 5);
  // Stays 0 because --last 7 already limits the window, so no default is added.
  EXPECT_EQ(o.max_age, 0);
  EXPECT_EQ(o.last, 7);
  EXPECT_EQ(o.device, "3");
  EXPECT_EQ(o.save, "out.csv");
  EXPECT_EQ(o.name, "Hall");
  EXPECT_EQ(o.description, "attic");
  EXPECT_EQ(o.measure, 10);
  EXPECT_EQ(o.update, 20);
  EXPECT_EQ(o.rescan, 30);
  EXPECT_EQ(o.battery, "b");
  EXPECT_EQ(o.logs, "l");
  EXPECT_TRUE(o.info && o.permanent && o.del && o.dont_zap && o.verbose && o.version);

  p = parse({});
  ASSERT_TRUE(p.options) << p.error.text;
  EXPECT_FALSE(p.options->server || p.options->auth || p.options->device || p.options->save);
  EXPECT_EQ(p.options->port, 0);
  EXPECT_EQ(p.options->format, "json");
  EXPECT_EQ(p.options->timestamp, "utime");
  EXPECT_EQ(p.options->measure, -1);
  EXPECT_EQ(p.options->update, -1);
  EXPECT_EQ(p.options->rescan, -1);
  EXPECT_FALSE(p.options->info || p.options->verbose || p.options->version);
}

TEST(CliOptions, ArgumentVectorIsLeftAsItWas) {
  std::vector<std::string> args = {"tervolan", "-v", "extra", "--port", "1"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // A copy of the pointers, made before the null is added. Comparing pointers shows that neither
  // the order nor the entries changed, which GLib would do to a vector it parses directly.
  std::vector<char*> before = argv;
  argv.push_back(nullptr);
  TervolanCliError error;
  ASSERT_TRUE(tervolan_cli_parse(static_cast<int>(args.size()), argv.data(), &error));
  EXPECT_EQ(std::vector<char*>(argv.begin(), argv.end() - 1), before);
}

TEST(CliOptions, AcceptedServersAndPorts) {
  // The longest name allowed: three labels of 63, three dots and a label of 61 make 189 + 3 + 61 =
  // 253.
  std::string label63(63, 'a');
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  for (const std::string& server :
       {std::string("127.0.0.1"), std::string("::1"), std::string("fe80::1"),
        std::string("2001:db8::8:800:200c:417a"), std::string("localhost"),
        std::string("my-host.example.org"), std::string("example.org."), std::string("42"), label63,
        name253}) {
    Parsed p = parse({"--server", server});
    ASSERT_TRUE(p.options) << server << ": " << p.error.text;
    // The server is stored as typed, so "example.org." keeps its dot although the check looks at
    // the name without it.
    EXPECT_EQ(p.options->server, server);
  }
  for (int port : {1, 8080, 65535}) {
    Parsed p = parse({"-p", std::to_string(port)});
    ASSERT_TRUE(p.options) << port << ": " << p.error.text;
    EXPECT_EQ(p.options->port, port);
  }
  Parsed p = parse({"-p", "0x1f90"});  // GLib reads C integer forms, as before
  ASSERT_TRUE(p.options) << p.error.text;
  // 0x1f90 is 4096 + 3840 + 144 = 8080.
  EXPECT_EQ(p.options->port, 8080);
}

TEST(CliOptions, FaultyValuesAreRefusedNamingTheOption) {
  std::string long_label(64, 'a');
  // One character past the limit for the whole name, with each label within its own: 189 + 3 + 62
  // = 254.
  std::string name254 = std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                        std::string(63, 'a') + "." + std::string(62, 'b');
  // The first rows expect GLib's own English wording, curly quotes included, so they depend on the
  // library's texts and on the message language.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      // GLib's own messages, which already name the option.
      {{"--port", "abc"}, "Cannot parse integer value “abc” for --port"},
      {{"--measure", "5s"}, "Cannot parse integer value “5s” for --measure"},
      {{"--bogus"}, "Unknown option --bogus"},
      {{"--save"}, "Missing argument for --save"},
      // --server takes a host, nothing more.
      {{"--server", "host:8080"},
       "Invalid value for --server: 'host:8080' is not a host name or address"},
      {{"-s", "http://x"}, "Invalid value for --server: 'http://x' is not a host name or address"},
      {{"-s", "my host"}, "Invalid value for --server: 'my host' is not a host name or address"},
      {{"-s", ""}, "Invalid value for --server: '' is not a host name or address"},
      {{"-s", "a..b"}, "Invalid value for --server: 'a..b' is not a host name or address"},
      {{"-s", ".a"}, "Invalid value for --server: '.a' is not a host name or address"},
      {{"-s", "."}, "Invalid value for --server: '.' is not a host name or address"},
      {{"-s", "under_score"},
       "Invalid value for --server: 'under_score' is not a host name or address"},
      {{"-s", "[::1]"}, "Invalid value for --server: '[::1]' is not a host name or address"},
      {{"-s", long_label},
       "Invalid value for --server: '" + long_label + "' is not a host name or address"},
      {{"-s", name254},
       "Invalid value for --server: '" + name254 + "' is not a host name or address"},
      // --port: an explicit value outside 1..65535.
      {{"--port", "0"}, "Invalid value for --port: 0 is not a port number (1 to 65535)"},
      {{"-p", "-1"}, "Invalid value for --port: -1 is not a port number (1 to 65535)"},
      {{"-p", "65536"}, "Invalid value for --port: 65536 is not a port number (1 to 65535)"},
      {{"-p", "4294975488"},
       "Invalid value for --port: 4294975488 is not a port number (1 to 65535)"},
      // The export's texts.
      {{"--format", "xml"}, "Invalid value for --format: 'xml' (allowed: json, csv, txt)"},
      {{"-f", "JSON"}, "Invalid value for --format: 'JSON' (allowed: json, csv, txt)"},
      {{"-t", "iso"}, "Invalid value for --timestamp: 'iso' (allowed: utime, utc, local)"},
      {{"-t", ""}, "Invalid value for --timestamp: '' (allowed: utime, utc, local)"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.options) << testing::PrintToString(c.args);
    EXPECT_FALSE(p.error.bad_date);
    EXPECT_EQ(p.error.text, c.error) << testing::PrintToString(c.args);
  }
}

TEST(CliOptions, TextOutsideTheLocaleCharacterSetNamesTheOption) {
  // Each text tested here holds an ü, stored as two bytes above 127, which the C locale cannot
  // convert.
  struct Case {
    std::vector<std::string> args;
    const char* option;
  } cases[] = {
      {{"--name", "Küche", "-d", "3"}, "--name"},
      {{"-D", "über der Tür", "-d", "3"}, "--description"},
      {{"--auth", "jürgen:pw"}, "--auth"},
      {{"--device", "Küche"}, "--device"},
      {{"-s", "küche.local"}, "--server"},
  };
  {
    // The inner block ends the C locale before the UTF-8 one is set; the destructor also restores
    // it when an ASSERT leaves early.
    LocaleScope c_locale("C");
    ASSERT_TRUE(c_locale.ok());
    for (const Case& c : cases) {
      Parsed p = parse(c.args);
      EXPECT_FALSE(p.options) << c.option;
      // Only the start and the end are compared, as the part in brackets is the reason given by
      // GLib.
      EXPECT_TRUE(p.error.text.starts_with(std::string("Invalid value for ") + c.option +
                                           ": not valid text in the current locale's character "
                                           "set ("))
          << p.error.text;
      EXPECT_TRUE(p.error.text.ends_with(")")) << p.error.text;
    }
    // File names are bytes, whatever the locale.
    Parsed p = parse({"--save", "Küche.json", "-d", "3"});
    // A --save value skips the conversion, so it passes where --name with the same letters fails.
    ASSERT_TRUE(p.options) << p.error.text;
    EXPECT_EQ(p.options->save, "Küche.json");
  }
  LocaleScope utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  Parsed p = parse({"--name", "Küche", "-D", "über der Tür", "-a", "jürgen:pw", "-d", "3"});
  ASSERT_TRUE(p.options) << p.error.text;
  EXPECT_EQ(p.options->name, "Küche");
  EXPECT_EQ(p.options->description, "über der Tür");
  EXPECT_EQ(p.options->auth, "jürgen:pw");
  // Bytes that are not UTF-8 are refused under a UTF-8 locale too.
  p = parse({"--name",
             "K\xfc"
             "che"});
  // The byte fc is ü in Latin-1 but no valid UTF-8. Its literal is split because the c of "che" is
  // a hex digit and would be read as part of the escape.
  EXPECT_FALSE(p.options);
  EXPECT_TRUE(p.error.text.starts_with("Invalid value for --name: not valid text")) << p.error.text;
}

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
  // An empty password and no password are different results: "bob:" gives the first, "bob" the
  // second. Comparing the optionals, not just their texts, keeps them apart.
  for (const Case& c : cases) {
    TervolanAuthParts parts = tervolan_split_auth(c.value);
    EXPECT_EQ(parts.user, c.user) << c.value;
    EXPECT_EQ(parts.password, c.password) << c.value;
  }
}

}  // namespace
