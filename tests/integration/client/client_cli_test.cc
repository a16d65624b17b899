// The real `tervolan` command line against the real server (or a scripted loopback peer where a
// fault must be provoked), with its settings in a temporary configuration directory.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>

#include "tests/integration/client/client_env.h"
#include "tests/integration/client/loopback_peers.h"
#include "tests/support/http_client.h"
#include "tests/support/json_path.h"

namespace {

using Clock = std::chrono::steady_clock;

// The same instant as kFrom, in Unix seconds for the SQL rows. kTo lies 60 seconds later, so rows
// stamped 1700000000 to 1700000040 fall inside the window that the exports ask for.
constexpr gint64 kT0 = 1700000000;  // 2023-11-14T22:13:20Z
const char* kFrom = "2023-11-14T22:13:20Z";
const char* kTo = "2023-11-14T22:14:20Z";

// Exact, case-sensitive search. An empty `part` is found in any text, so an expected message given
// to it must not be empty.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Base of the command line fixtures. googletest builds a new fixture object for each test, so each
// test has its own ClientEnv with its own settings and server data, and may delete or rewrite them
// freely.
class ClientCli : public testing::Test {
 protected:
  // Stores working settings for the real server before the test body. A test that needs a scripted
  // peer or a wrong password calls configure() again; port 0 there stands for the real server's
  // port.
  void SetUp() override { env.configure(); }
  ClientEnv env;
};

// --version wins over --info: the output is two lines of version text with nothing about the
// server, and no settings file appears.
TEST_F(ClientCli, VersionTouchesNothing) {
  // SetUp has just written this file. Unless it is removed first, the last check could not tell a
  // file written by the run from the one that was there before.
  std::remove(env.settings_path().c_str());
  RunResult r = env.run({"--version", "--info"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("tervolan v0.25.0\n")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(g_file_test(env.settings_path().c_str(), G_FILE_TEST_EXISTS));
}

// Compares the printed help with the table row by row and in order. An option added to the client
// needs its row at the same place here, or each row after it is compared with the wrong line.
TEST_F(ClientCli, HelpListsTheOptionTable) {
  RunResult r = env.run({"--help"});
  EXPECT_EQ(r.status, 0);
  const char* lines[][2] = {
      {"-s, --server=ADDRESS", "Set server address (IP or hostname)"},
      {"-p, --port=PORT", "Set server port"},
      {"-a, --auth=USER[:PASS]", "Set username (and password) for authentication"},
      {"-f, --format=FORMAT", "Format for the sensor data (json|csv|txt) [json]"},
      {"-t, --timestamp=FORMAT", "Output timestamp format (utime|utc|local) [utime]"},
      {"-m, --min-age=AGE", "Minimal age of the data (in sec) [0]"},
      {"-x, --max-age=AGE", "Maximal age of the data (in sec) [600]"},
      {"-1, --from=DATETIME", "Minimal timestamp (ISO-8601 formatted) of the data"},
      {"-2, --to=DATETIME", "Maximal timestamp (ISO-8601 formatted) of the data"},
      {"-l, --last=COUNT", "Maximal count of the last sensor data [unlimited]"},
      {"-d, --device=ID", "Select device for device-specific operations"},
      {"-I, --info", "Print configuration info and exit"},
      {"-S, --save=FILE", "Save sensor data to a file and exit"},
      {"-N, --name=NAME", "Set device name and exit"},
      {"-D, --description=TEXT", "Set device description text and exit"},
      {"-M, --measure=INTERVAL", "Set device measurement interval (in sec) and exit"},
      {"-U, --update=INTERVAL", "Set device update interval (in sec) and exit"},
      {"-R, --rescan=INTERVAL", "Set device LAN rescan interval (in sec) and exit"},
      {"-P, --permanent", "Apply operational device settings permanently"},
      {"-X, --delete", "Delete device"},
      {"-B, --battery=FILE", "Save battery data to a file and exit"},
      {"-L, --logs=FILE", "Save server logs to a file and exit"},
      {"--usb-list", "List the serial ports with their transport and exit"},
      {"--usb-setup", "Send the WiFi network and this server to the sensor and exit"},
      {"--ssid=NAME", "WiFi network name for --usb-setup"},
      {"--wifi-pass-stdin", "Read the WiFi password from standard input"},
      {"--usb-port=PORT", "Serial port of the sensor [the stored one]"},
      {"--usb-own-login", "Give the sensor your own login instead of a new sensor login"},
      {"-z, --dont-zap", "Do not zap data outliers"},
      {"-v, --verbose", "Verbose operation"},
      {"-V, --version", "Print version info and exit"},
  };
  // If the heading is missing, find() gives npos and substr() throws, so the test fails here
  // instead of comparing unrelated lines.
  std::string options = r.out.substr(r.out.find("Application Options:"));
  std::istringstream in(options);
  std::string line;
  // Drops the heading itself; the next line read is the first option.
  std::getline(in, line);
  for (const auto& [option, help] : lines) {
    ASSERT_TRUE(std::getline(in, line)) << option;
    std::string head = std::string("  ") + option;
    // An ASSERT because the gap below is cut out by subtracting both lengths from the line's,
    // which makes sense just for a line that has both parts.
    ASSERT_TRUE(line.starts_with(head) && line.ends_with(help)) << line;
    // What stands between option and help text. The width of the padding follows the longest
    // option, so it is not pinned: one or more spaces will do, other characters will not.
    std::string gap = line.substr(head.size(), line.size() - head.size() - strlen(help));
    EXPECT_TRUE(!gap.empty() && gap.find_first_not_of(' ') == std::string::npos) << line;
  }
  EXPECT_TRUE(r.out.starts_with("Usage:\n  ")) << r.out;
}

// A bad option value ends the run with status 1, nothing on standard output, and a message naming
// the option, followed by the hint to run --help.
TEST_F(ClientCli, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    // Just the option's name is looked for, so the wording of a message can change without
    // touching the table.
    std::string message;
  } cases[] = {
      {{"--port", "abc"}, "--port"},
      {{"--bogus"}, "--bogus"},
      {{"--save"}, "--save"},
      // Values that could only fail later, or quietly do something else, are refused at once.
      {{"--info", "--server", "host:8080"}, "--server"},
      {{"--info", "--server", "http://127.0.0.1"}, "--server"},
      {{"--info", "--port", "0"}, "--port"},
      {{"--info", "--port", "70000"}, "--port"},
      {{"--save", "f", "-d", "1", "--format", "xml"}, "--format"},
      {{"--info", "--timestamp", "iso"}, "--timestamp"},
  };
  for (const Case& c : cases) {
    RunResult r = env.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    // The leading newline demands that the hint stands on a line of its own after the message;
    // `[^']*` lets the program's path differ from one build directory to another.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("\nRun '[^']*tervolan --help' for a list of available options.\n$")))
        << r.err;
  }
  // A date is parsed apart from the option values above: its failure is a plain warning without
  // the --help hint, hence the comparison with the whole of standard error.
  RunResult r = env.run({"--info", "--from", "last tuesday"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Warning: Failed parsing date last tuesday\n");
  // A name the locale's character set cannot hold: the message says which option.
  r = env.run({"--name",
               "K\xc3\xbc"
               "che",
               "-d", "1"},
              "", {"LC_ALL=C"});
  // The name in the call above is written as two literals because a hex escape takes in all hex
  // digits that follow it: in one literal, \xbc would swallow the "c" of "che".
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "--name")) << r.err;
  // Nothing of a refused command line was stored.
  EXPECT_FALSE(contains(env.settings_text(), "host:8080"));
}

// No device is given and the stored settings remember none, so each of these modes must stop with
// the same warning. `--measure 0` is among them because 0 is a real interval and must count as
// given, not as an absent option.
TEST_F(ClientCli, DeviceRequiredForDeviceModes) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--save", "out.json"},
                                        {"--battery", "b"},
                                        {"--name", "x"},
                                        {"--measure", "0"},
                                        {"--delete"}}) {
    RunResult r = env.run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "Warning: No device selected\n") << args[0];
    EXPECT_EQ(r.out, "");
  }
}

// Three devices: one without a name, two named, one of them the remembered selection.
class ClientInfo : public ClientCli {
 protected:
  // Does not call ClientCli::SetUp(), since it stores its own settings with one more line: the
  // remembered selection, kept by device name. The name 'Kitchen' is given to device b further
  // down, which makes b the selected one.
  void SetUp() override {
    env.configure("127.0.0.1", 0, "secret", "device-name='Kitchen'\n");
    a = env.add_device("0123456789ab");
    b = env.add_device("AABBCCDDEEFF");
    c = env.add_device("112233445566");
    // Device a carries the values that OneDeviceWithConfiguration reads back: level 104.5 is shown
    // as 100%, firmware 10203 as 1.2.3, and of the two timestamps the data one is printed. Its
    // name and rescan interval stay unset.
    env.sql("UPDATE devices SET battery_level = 104.5, data_timestamp = " + std::to_string(kT0) +
            ", power_timestamp = " + std::to_string(kT0 - 50) +
            ", description = 'by the door', update_interval = 60, measure_interval = 30, "
            "firmware_version = 10203 WHERE id = " +
            std::to_string(a));
    // Device b has a data alert and device c a power alert, so the list shows that either one
    // alone is enough for ALERT.
    env.sql(
        "UPDATE devices SET name = 'Kitchen', battery_level = 87.25, data_alert = 1 "
        "WHERE id = " +
        std::to_string(b));
    // 99.999 tests the rounding: it is printed as 100%, while the 87.25 of device b keeps its
    // decimals.
    env.sql(
        "UPDATE devices SET name = 'Hall', battery_level = 99.999, power_alert = 1 "
        "WHERE id = " +
        std::to_string(c));
  }
  int a = 0, b = 0, c = 0;
};

// Compares the complete list. It fixes the star before the remembered device, the MAC standing in
// for a missing name, the MAC's letters keeping their stored case, and the blank that follows
// ALERT.
TEST_F(ClientInfo, ListWithoutDevice) {
  RunResult r = env.run({"--info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string p = std::to_string(env.port());
  EXPECT_EQ(r.out, "Server IP: 127.0.0.1\nServer port: " + p + "\nAPI version: 3\n" + "Device  " +
                       std::to_string(a) +
                       ": mac = 01:23:45:67:89:ab, name = '01:23:45:67:89:ab'\n"
                       "Device *" +
                       std::to_string(b) +
                       ": mac = AA:BB:CC:DD:EE:FF, name = 'Kitchen' ALERT \n"
                       "Device  " +
                       std::to_string(c) + ": mac = 11:22:33:44:55:66, name = 'Hall' ALERT \n");
}

// With --device the list shrinks to that one device and its configuration follows. An interval
// that was never set is printed as -1.
TEST_F(ClientInfo, OneDeviceWithConfiguration) {
  RunResult r = env.run({"--info", "--device", std::to_string(a), "-t", "utc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Device  " + std::to_string(a) +
                                  ": mac = 01:23:45:67:89:ab, name = '01:23:45:67:89:ab'\n"
                                  "  data timestamp: 2023-11-14T22:13:20+0000\n"
                                  "  battery level: 100%\n"
                                  "  description: 'by the door'\n"
                                  "  update interval: 60\n"
                                  "  measure interval: 30\n"
                                  "  rescan interval: -1\n"
                                  "  firmware: 1.2.3\n"))
      << r.out;
  // Kitchen is the remembered selection; an explicit --device must replace it, not add to it.
  EXPECT_FALSE(contains(r.out, "Kitchen"));

  // The fixture sets no data timestamp for b, so just its first digit is compared. That still
  // tells the formats apart: a Unix time of these decades begins with 1, an ISO date with 2.
  r = env.run({"--info", "-d", std::to_string(b)});
  EXPECT_TRUE(contains(r.out, "  data timestamp: 1" /* utime */)) << r.out;
  EXPECT_TRUE(contains(r.out, "  battery level: 87.25%\n")) << r.out;
  r = env.run({"--info", "-d", std::to_string(c)});
  EXPECT_TRUE(contains(r.out, "  battery level: 100%\n")) << r.out;
}

// The ID given is compared as text with the decimal form of each device's ID. For device 1, "01"
// is not found although it is the same number.
TEST_F(ClientInfo, DeviceMatchesByDecimalText) {
  RunResult r = env.run({"--info", "--device", "0" + std::to_string(a)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Warning: Device 0" + std::to_string(a) + " not found\n");
  EXPECT_FALSE(contains(r.out, "Device  "));
  // The exports go through the same check, so an unknown device ends the run with the same
  // warning.
  r = env.run({"--save", env.dir().file("x.json"), "--device", "999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Warning: Device 999 not found\n");
}

// One device with five measurements, three battery records and two log lines in a fixed minute.
class ClientExport : public ClientCli {
 protected:
  // Fills the rows whose exports the tests compare literally. Changing a value here means changing
  // the expected tables too.
  void SetUp() override {
    ClientCli::SetUp();
    id = env.add_device("0123456789ab");
    std::string d = std::to_string(id);
    // The 80 degrees at second 20 are the outlier. With zapping on, that row and the one after it
    // (second 30) are missing from the tables, and second 40 is back. The humidity of 105 is
    // written as 100 with or without zapping.
    env.sql("INSERT INTO data (device_id, timestamp, temperature, pressure, humidity) VALUES (" +
            d + ", 1700000000, 21.5, 101325, 45), (" + d + ", 1700000010, 21.6, 101320, 45.2), (" +
            d + ", 1700000020, 80, 101318, 45.1), (" + d + ", 1700000030, 21.7, 101322, 45.0), (" +
            d + ", 1700000040, 21.8, 101321, 105)");
    // Three levels beyond 0 to 100. 104 is written as 100 and -3 as 0, while 120 is too far out to
    // be corrected: its row is dropped, or kept with 120 unchanged when --dont-zap is given.
    env.sql("INSERT INTO power (device_id, timestamp, voltage, percent, alert) VALUES (" + d +
            ", 1700000000, 3700, 104, 0), (" + d + ", 1700000010, 3600.5, -3, 1), (" + d +
            ", 1700000020, 3500, 120, 0)");
    // Server logs belong to no device, so these rows carry no device ID.
    env.sql(
        "INSERT INTO server_logs (timestamp, level, message) VALUES "
        "(1700000000, 16, 'disk full, says: sda'), (1700000005, 32, 'hello')");
  }

  // Runs an export of `mode` ("--save", "--battery", "--logs") into a file; its content.
  std::string export_file(const std::string& mode, std::vector<std::string> extra,
                          const std::vector<std::string>& env_vars = {}) {
    // One name for every export of a test, which is why the file is removed before each run: a run
    // that wrote nothing must not be judged by the file of the run before.
    std::string file = env.dir().file("out");
    std::remove(file.c_str());
    // An explicit window is needed because the rows date from 2023, while the default maximal age
    // is 600 seconds and would select none of them.
    std::vector<std::string> args = {mode, file, "--from", kFrom, "--to", kTo};
    // Log exports are not about a device, so they are run without one.
    if (mode != "--logs") args.insert(args.end(), {"--device", std::to_string(id)});
    // The extra options come last, after the mode, its file and the window.
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = env.run(args, "", env_vars);
    // EXPECT instead of ASSERT: googletest's fatal checks return without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    return read_file(file);
  }

  int id = 0;
};

// Format, time format and zapping in combination. csv and txt differ in separator and in the #
// before the heading. Berlin is one hour ahead of UTC in November, so 22:13:20 becomes
// 23:13:20+0100. With --from and --to given, `-l 2` does not shorten the table.
TEST_F(ClientExport, SensorDataTables) {
  struct Case {
    std::vector<std::string> args;
    // Added to the environment of the run. TZ matters for `-t local` alone; the utc and utime
    // cases do without it.
    std::vector<std::string> env;
    std::string expected;
  } cases[] = {
      {{"-f", "csv"},
       {},
       "Timestamp (s),Temperature (C),Pressure (Pa),Humidity (%)\n"
       "1700000000,21.5,101325,45\n1700000010,21.6,101320,45.2\n1700000040,21.8,101321,100\n"},
      {{"-f", "csv", "--dont-zap"},
       {},
       "Timestamp (s),Temperature (C),Pressure (Pa),Humidity (%)\n"
       "1700000000,21.5,101325,45\n1700000010,21.6,101320,45.2\n1700000020,80,101318,45.1\n"
       "1700000030,21.7,101322,45\n1700000040,21.8,101321,100\n"},
      {{"-f", "txt", "-t", "utc"},
       {},
       "#Timestamp (s) Temperature (C) Pressure (Pa) Humidity (%)\n"
       "2023-11-14T22:13:20+0000 21.5 101325 45\n2023-11-14T22:13:30+0000 21.6 101320 45.2\n"
       "2023-11-14T22:14:00+0000 21.8 101321 100\n"},
      {{"-f", "txt"},
       {},
       "#Timestamp (s) Temperature (C) Pressure (Pa) Humidity (%)\n"
       "1700000000 21.5 101325 45\n1700000010 21.6 101320 45.2\n1700000040 21.8 101321 100\n"},
      {{"-f", "csv", "-t", "local", "-l", "2"},
       {"TZ=Europe/Berlin"},
       "Timestamp (s),Temperature (C),Pressure (Pa),Humidity (%)\n"
       "2023-11-14T23:13:20+0100,21.5,101325,45\n2023-11-14T23:13:30+0100,21.6,101320,45.2\n"
       "2023-11-14T23:14:00+0100,21.8,101321,100\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(export_file("--save", c.args, c.env), c.expected) << c.args.back();
}

// JSON is saved as the server sent it, so the options that shape tables have no effect: all five
// rows are there in spite of zapping, and `-t utc` changes nothing.
TEST_F(ClientExport, SensorDataJsonIsTheReply) {
  std::string json = export_file("--save", {"-t", "utc"});
  EXPECT_EQ(json_count(json, "data"), 5) << json;
  EXPECT_EQ(json_at(json, "data/2/T"), "80");  // outliers stay in the reply
  EXPECT_EQ(json_at(json, "meta/device"), std::to_string(id));
  // The reply is one line, and no newline is added at its end.
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

// The level is corrected or its row dropped as in the fixture's data, in each of the two table
// formats.
TEST_F(ClientExport, BatteryTables) {
  EXPECT_EQ(export_file("--battery", {"-f", "csv"}),
            "Timestamp (s),Voltage (mV),Level (%),Alert\n"
            "1700000000,3700,100,0\n1700000010,3600.5,0,1\n");
  // With -z the third record stays and shows 120 as it is, while the 104 of the first is still
  // written as 100.
  EXPECT_EQ(export_file("--battery", {"-f", "txt", "-z", "-t", "utc"}),
            "#Timestamp (s) Voltage (mV) Level (%) Alert\n"
            "2023-11-14T22:13:20+0000 3700 100 0\n2023-11-14T22:13:30+0000 3600.5 0 1\n"
            "2023-11-14T22:13:40+0000 3500 120 0\n");
  EXPECT_EQ(export_file("--battery", {"-f", "csv", "-t", "local"}, {"TZ=Europe/Berlin"}),
            "Timestamp (s),Voltage (mV),Level (%),Alert\n"
            "2023-11-14T23:13:20+0100,3700,100,0\n2023-11-14T23:13:30+0100,3600.5,0,1\n");
  // Without -f the reply itself is saved: all three records, and the alert as a JSON boolean where
  // the tables write 0 or 1.
  std::string json = export_file("--battery", {});
  EXPECT_EQ(json_count(json, "data"), 3);
  EXPECT_EQ(json_at(json, "data/1/A"), "true");
}

// The window's two log lines in each format. With TZ=UTC the local format gives the same
// timestamps as utc, offset included.
TEST_F(ClientExport, LogTables) {
  EXPECT_EQ(
      export_file("--logs", {"-f", "csv"}),
      "Timestamp (s),Level,Message\n1700000000,16,disk full, says: sda\n1700000005,32,hello\n");
  EXPECT_EQ(export_file("--logs", {"-f", "txt", "-t", "local"}, {"TZ=UTC"}),
            "#Timestamp (s) Level Message\n2023-11-14T22:13:20+0000 16 disk full, says: sda\n"
            "2023-11-14T22:13:25+0000 32 hello\n");
  EXPECT_EQ(export_file("--logs", {"-f", "csv", "-t", "utc"}),
            "Timestamp (s),Level,Message\n2023-11-14T22:13:20+0000,16,disk full, says: sda\n"
            "2023-11-14T22:13:25+0000,32,hello\n");
  std::string json = export_file("--logs", {"-t", "utc"});
  EXPECT_EQ(json_count(json, "data"), 2);
  EXPECT_EQ(json_at(json, "data/0/message"), "\"disk full, says: sda\"");
}

// Directories missing from the path are not created. Just the start of the warning is compared,
// since the rest depends on the path and the system.
TEST_F(ClientExport, UnwritableFileFails) {
  RunResult r = env.run({"--save", env.dir().file("missing/dir/out"), "-d", std::to_string(id)});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Warning: Error opening file")) << r.err;
}

// A failed export leaves an existing file as it was; a good one replaces it.
TEST_F(ClientExport, FailedExportKeepsTheOldFile) {
  // The same arguments serve both runs below; what changes between them is the server that the
  // settings point to.
  std::string file = env.dir().file("kept.csv");
  g_file_set_contents(file.c_str(), "last week's data\n", -1, nullptr);
  std::vector<std::string> args = {"--save",           file,     "-f",  "csv",  "-d",
                                   std::to_string(id), "--from", kFrom, "--to", kTo};
  {
    // Greeting and device list succeed, with the real device's ID, so the run gets as far as
    // asking for the data and fails there. An earlier failure would prove nothing about the file.
    FakeHttpServer fake(
        {{"/api/helo", FakeHttpServer::helo()},
         {"/api/devices", FakeHttpServer::reply(200, "[{\"id\":" + std::to_string(id) + "}]")},
         {"/api/data", FakeHttpServer::reply(500, R"({"message":"disk"})")}});
    env.configure("127.0.0.1", fake.port());
    RunResult r = env.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(file), "last week's data\n");
  }
  // Points the settings back at the real server, as the scripted one ended with the block above.
  env.configure();
  RunResult r = env.run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(file).starts_with("Timestamp (s),")) << read_file(file);
}

// Numbers in files never follow the locale, not even a decimal-comma one.
TEST_F(ClientExport, DecimalCommaLocaleWritesPoints) {
  // In a csv file a decimal comma would do more than look odd: "21,5" would be read as two fields
  // and shift the rest of the row.
  std::string text = export_file("--save", {"-f", "csv", "-z"}, {"LC_ALL=de_DE.UTF-8"});
  EXPECT_TRUE(text.find("21.5,101325,45") != std::string::npos) << text;
}

// Texts from the server cannot drive the terminal or fake lines: control characters are escaped
// in what is printed and in text tables.
TEST_F(ClientExport, ServerTextsAreEscaped) {
  // char(27) with "[2J" is the terminal sequence that clears the screen; char(10) begins a new
  // line on which the rest of the name would pass for another device.
  env.sql(
      "UPDATE devices SET name = 'evil' || char(27) || '[2J' || char(10) || 'Device *9' "
      "WHERE id = " +
      std::to_string(id));
  // Timestamp 1700000006 lies inside the window that export_file() asks for. The carriage return
  // at the end could send the cursor back over the line.
  env.sql(
      "INSERT INTO server_logs (timestamp, level, message) VALUES (1700000006, 16, "
      "'two' || char(10) || 'lines' || char(13))");
  // A description that would show itself, and the rest of its line, backwards.
  env.sql(
      "UPDATE devices SET description = 'cod' || char(8238) || 'txt.exe' || char(8297) WHERE "
      "id = " +
      std::to_string(id));
  // The list prints names, the single device below also prints its description, so both views are
  // run.
  RunResult r = env.run({"--info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  // The doubled backslashes mean that the output holds the visible text \x1b and \n, not the
  // characters themselves.
  EXPECT_TRUE(contains(r.out, "name = 'evil\\x1b[2J\\nDevice *9'")) << r.out;
  r = env.run({"--info", "-d", std::to_string(id)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  description: 'cod\\u202etxt.exe\\u2069'\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "\u202e")) << r.out;
  // The same holds for a file: the message stays on one row, with its own line ends spelled out
  // before the real one.
  std::string logs = export_file("--logs", {"-f", "txt"});
  EXPECT_TRUE(contains(logs, " 16 two\\nlines\\r\n")) << logs;
}

// Standard output carries the results only: an export written there is exactly the file, even
// when the login is asked for on the way (without a terminal, on standard error).
TEST_F(ClientExport, StandardOutputCarriesOnlyTheExport) {
  // A wrong stored password makes the server refuse the login, which brings up the questions. The
  // answers wait on standard input.
  env.configure("127.0.0.1", 0, "wrong");
  // With /dev/stdout as the file, export and messages could mix in one stream, so a single stray
  // character printed there breaks the comparison below.
  RunResult r = env.run({"--save", "/dev/stdout", "-f", "csv", "-d", std::to_string(id), "--from",
                         kFrom, "--to", kTo},
                        "alice\nsecret\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Timestamp (s),Temperature (C),Pressure (Pa),Humidity (%)\n"
            "1700000000,21.5,101325,45\n1700000010,21.6,101320,45.2\n1700000040,21.8,101321,100\n");
  EXPECT_TRUE(contains(r.err, "Username: Password: ")) << r.err;
}

// A gzip bomb (a gigabyte of zeros in about a megabyte) is refused soon after it starts, with a
// warning, and leaves no file behind: neither a half-written one under the target's name nor a
// temporary one beside it. An existing file keeps its content.
TEST_F(ClientExport, CompressionBombIsRefusedAndLeavesNoFile) {
  // The scripted server lets the run reach the data request and answers it with 2^30 bytes of
  // packed zeros. Device 3 exists in its replies alone.
  FakeHttpServer fake({{"/api/helo", FakeHttpServer::helo()},
                       {"/api/devices", FakeHttpServer::reply(200, R"([{"id":3}])")},
                       {"/api/data", FakeHttpServer::gzip_bomb(1u << 30)}});
  env.configure("127.0.0.1", fake.port());
  // A folder of its own, so that the listing at the end shows nothing but what was put there or
  // left behind by the client.
  std::string folder = env.dir().file("exports");
  mkdir(folder.c_str(), 0700);
  write_file(folder + "/kept.json", "last week's data\n");
  // One run whose target does not exist yet and one whose target does, as the two could leave
  // different things behind.
  for (const char* name : {"new.json", "kept.json"}) {
    SCOPED_TRACE(name);
    auto start = Clock::now();
    RunResult r = env.run({"--save", folder + "/" + name, "-d", "3"});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Warning: The reply unpacks to more than 100 times its compressed size; refused as a "
              "compression bomb\n");
    // Unpacking the whole gigabyte takes time; a refusal near the start stays well below this
    // limit.
    EXPECT_LT(seconds, 10);
  }
  // Lists the folder instead of asking for known names, because the name of a temporary file is
  // not known here.
  GDir* listing = g_dir_open(folder.c_str(), 0, nullptr);
  std::vector<std::string> names;
  while (const char* n = g_dir_read_name(listing)) names.push_back(n);
  g_dir_close(listing);
  EXPECT_EQ(names, std::vector<std::string>{"kept.json"});
  // Compared, not printed: a failure here could mean a gigabyte of zeros.
  std::string kept = read_file(folder + "/kept.json");
  EXPECT_TRUE(kept == "last week's data\n") << kept.size() << " bytes";
}

// A device with a description, thresholds and firmware, changed through the command line.
class ClientConfig : public ClientCli {
 protected:
  // temperature_min, description and update_interval are there as witnesses: a change of one
  // setting must leave the others as they were.
  void SetUp() override {
    ClientCli::SetUp();
    id = env.add_device("0123456789ab");
    env.sql(
        "UPDATE devices SET name = 'Old', description = 'by the door', temperature_min = 5, "
        "update_interval = 60 WHERE id = " +
        std::to_string(id));
  }
  // Asks the server anew on each call, so a test has to call it again after a run to see the
  // change.
  std::string config() { return env.get("/api/devices?device=" + std::to_string(id)); }
  std::string messages() { return env.get("/api/messages?device=" + std::to_string(id)); }
  std::string d() const { return std::to_string(id); }
  int id = 0;
};

// Changes one field at a time and reads the whole configuration back, to show that an update does
// not reset what was not mentioned.
TEST_F(ClientConfig, NameAndDescription) {
  RunResult r = env.run({"--name", "Kitchen", "--device", d()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::string c = config();
  EXPECT_EQ(json_at(c, "name"), "\"Kitchen\"");
  EXPECT_EQ(json_at(c, "description"), "\"by the door\"");
  EXPECT_EQ(json_at(c, "temperature_min"), "5");
  // A name is kept by the server alone, so nothing is queued for the device to fetch.
  EXPECT_EQ(messages(), "[]");

  // With -v the old and new values are shown, on standard error, as standard output is kept for
  // results.
  r = env.run({"-D", "on the shelf", "-d", d(), "-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Device " + d() + ": mac = 01:23:45:67:89:ab\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "  description: 'by the door' -> 'on the shelf'\n")) << r.err;
  c = config();
  EXPECT_EQ(json_at(c, "name"), "\"Kitchen\"");
  EXPECT_EQ(json_at(c, "description"), "\"on the shelf\"");

  // Names beyond ASCII, typed in a UTF-8 terminal.
  r = env.run({"-N", "Küche", "-D", "über der Tür", "-d", d()}, "", {"LC_ALL=C.UTF-8"});
  // A UTF-8 locale lets the client read the arguments; the same kind of name under LC_ALL=C is
  // refused in OptionErrors.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Reads the table directly, so the check does not depend on how the API escapes such letters.
  EXPECT_EQ(env.query("SELECT name || '|' || description FROM devices WHERE id = " + d()),
            "Küche|über der Tür");
}

// Changing something else must not turn a missing name into an empty one. A device with an empty
// name would no longer be listed by its MAC.
TEST_F(ClientConfig, UnsetNameStaysUnset) {
  int other = env.add_device("AABBCCDDEEFF");
  std::string o = std::to_string(other);
  // quote() makes the difference visible: NULL becomes the text NULL, an empty string becomes ''.
  // It also keeps || working, since joining anything with a bare NULL gives NULL.
  const std::string sql =
      "SELECT quote(name) || '|' || quote(description) FROM devices WHERE id = " + o;
  RunResult r = env.run({"--rescan", "300", "--device", o});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(env.query(sql), "NULL|NULL");
  r = env.run({"--description", "attic", "--device", o});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(env.query(sql), "NULL|'attic'");
  r = env.run({"--info"});
  EXPECT_TRUE(
      contains(r.out, "Device  " + o + ": mac = AA:BB:CC:DD:EE:FF, name = 'AA:BB:CC:DD:EE:FF'\n"))
      << r.out;
}

// Each interval becomes a message that the device fetches later. The queue's order is update,
// measure, rescan, whatever the order of the options, and the save command of --permanent comes
// last, after the values it is to keep.
TEST_F(ClientConfig, IntervalsBecomeMessages) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> queued;
  } cases[] = {
      {{"--update", "60", "--permanent"},
       {R"({"set":"update_interval","value":60})", R"({"cmd":"save"})"}},
      {{"--measure", "0", "--rescan", "120", "--update", "30"},
       {R"({"set":"update_interval","value":30})", R"({"set":"measure_interval","value":0})",
        R"({"set":"rescan_interval","value":120})"}},
      {{"--measure", "0"}, {R"({"set":"measure_interval","value":0})"}},
      // --name selects the config mode before --delete is looked at
      {{"--name", "x", "--delete", "-M", "15"}, {R"({"set":"measure_interval","value":15})"}},
  };
  for (const Case& c : cases) {
    // The cases share one device, so messages left from the case before would be counted with the
    // next.
    env.sql("DELETE FROM device_msgs");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--device", d()});
    RunResult r = env.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string queued = messages();
    // An ASSERT, because the loop below reads the queue by index.
    ASSERT_EQ(json_count(queued, ""), static_cast<int>(c.queued.size())) << queued;
    for (size_t i = 0; i < c.queued.size(); ++i) {
      std::string text = json_at(queued, std::to_string(i) + "/message");
      // The API returns a message as JSON text inside a JSON string. The expected text is brought
      // to the same form: {"cmd":"save"} gets a backslash before each quote, is wrapped as the one
      // element of an array, and is read back with json_at().
      EXPECT_EQ(
          text,
          json_at("[\"" + std::regex_replace(c.queued[i], std::regex("\""), "\\\"") + "\"]", "0"));
    }
    // The intervals travel as messages only: the stored device keeps its name and intervals.
    EXPECT_EQ(json_at(config(), "update_interval"), "60");
  }
  // These two follow from the last case, which gave --name and --delete together: the name was
  // changed and the device is still there.
  EXPECT_EQ(json_at(config(), "name"), "\"x\"");
  EXPECT_EQ(env.query("SELECT count(*) FROM devices WHERE id = " + d()), "1");
}

// Deleting takes the chosen device and leaves the other. A second attempt finds no such device and
// says so, which also covers the short form -X.
TEST_F(ClientConfig, Delete) {
  int other = env.add_device("AABBCCDDEEFF");
  RunResult r = env.run({"--delete", "--device", d()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(env.query("SELECT id FROM devices"), std::to_string(other));
  r = env.run({"-X", "--device", d()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Warning: Device " + d() + " not found\n");
}

// A refused login leads to one question for name and password. An accepted answer is stored in
// place of the refused one, a wrong answer ends the run.
TEST_F(ClientCli, RefusedLoginAsksOnceThroughThePipe) {
  env.configure("127.0.0.1", 0, "wrong");
  RunResult r = env.run({"--info"}, "alice\nsecret\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Server IP: 127.0.0.1\n")) << r.out;
  // Without a terminal the questions go to standard error: standard output holds results only.
  EXPECT_FALSE(contains(r.out, "Username")) << r.out;
  // Both questions stand on one line because input from a pipe is not echoed and adds no line
  // break between them.
  EXPECT_TRUE(contains(r.err, "Username: Password: ")) << r.err;
  EXPECT_TRUE(contains(env.settings_text(), "rest-pass='secret'")) << env.settings_text();
  // Now stored: no question any more.
  r = env.run({"--info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out, "Username:"));

  // A second wrong password, and input that ends before an answer. Neither may lead to another
  // round of questions.
  for (const char* input : {"alice\nnope\n", ""}) {
    // Needed in each round: the run above has stored the right password, and with it no question
    // would be asked at all.
    env.configure("127.0.0.1", 0, "wrong");
    r = env.run({"--info"}, input);
    EXPECT_EQ(r.status, 1) << input;
    // The questions are on standard error as well, so just its end is compared.
    EXPECT_TRUE(r.err.ends_with("Warning: Authentication failed\n")) << r.err;
  }
}

// A login whose role may not do something is told so in the server's words, with a non-zero
// exit and no login prompt: another login of the same person would not help.
TEST_F(ClientCli, ForbiddenSaysWhatIsNeededWithoutAskingForALogin) {
  // One path for both cases, since the file must not exist after either of them.
  std::string file = env.dir().file("logs.txt");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--logs", file}, "This needs an administrator"},
      {{"--save", file, "-d", "3"}, "A sensor login cannot do this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The device list is answered normally, so for --save the 403 comes from the data request and
    // not from a step before it.
    FakeHttpServer fake(
        {{"/api/helo", FakeHttpServer::helo()},
         {"/api/devices", FakeHttpServer::reply(200, R"([{"id":3}])")},
         {"/api/logs", FakeHttpServer::reply(403, R"({"message":"This needs an administrator"})")},
         {"/api/data",
          FakeHttpServer::reply(403, R"({"message":"A sensor login cannot do this"})")}});
    env.configure("127.0.0.1", fake.port());
    // Answers are supplied although none should be asked for. If the client did ask, its questions
    // would stand in r.err and the exact comparison would fail.
    RunResult r = env.run(c.args, "alice\nsecret\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Warning: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS));
  }
}

// The same against the real server: bob is a user, not an administrator, and a sensor login of
// alice's may post and nothing else.
TEST_F(ClientCli, RolesTheServerRefusesAreToldAsItsMessage) {
  // Two logins beside alice, who is the administrator in this environment. The sensor login is
  // already refused at the device list, so --info is enough to show it.
  env.add_user("bob", "pw", "user");
  env.add_user("alice-probe", "pw", "sensor");
  std::string file = env.dir().file("logs.txt");
  struct Case {
    std::string auth;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"bob:pw", {"--logs", file}, "Warning: This needs an administrator\n"},
      {"alice-probe:pw", {"--info"}, "Warning: A sensor login cannot do this\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    // Each case brings its own login, so it does not matter which one an earlier case left in the
    // settings.
    std::vector<std::string> args = {"--auth", c.auth};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = env.run(args, "alice\nsecret\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS));
  }
  // An administrator may.
  RunResult r = env.run({"--auth", "alice:secret", "--logs", file});
  // The same command with the administrator's login succeeds, so the refusals above were about the
  // role and not about the arguments.
  EXPECT_EQ(r.status, 0) << r.err;
}

// Address and login are accepted in two steps and stored separately: the port once a server has
// answered there, the password once that server has taken it.
TEST_F(ClientCli, ConnectionOptionsPersistOnlyOnceAccepted) {
  // Starts without settings, so that whatever is found in the file later was put there by these
  // runs.
  std::remove(env.settings_path().c_str());
  // A port nothing listens on, and a wrong password: neither is kept.
  RunResult r = env.run({"--server", "127.0.0.1", "--port", std::to_string(free_port()), "--info"});
  EXPECT_EQ(r.status, 1);
  // Nothing is given on standard input, so the question that follows the refused password gets no
  // answer and the run ends.
  r = env.run({"--server", "127.0.0.1", "--port", std::to_string(env.port()), "--auth",
               "alice:wrong", "--info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Warning: Authentication failed\n")) << r.err;
  EXPECT_FALSE(contains(env.settings_text(), "wrong")) << env.settings_text();
  // The port was accepted by the server test, so it is kept.
  EXPECT_TRUE(contains(env.settings_text(), "rest-port=" + std::to_string(env.port())))
      << env.settings_text();

  r = env.run({"--server", "127.0.0.1", "--port", std::to_string(env.port()), "--auth",
               "alice:secret", "--info"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  // An ASSERT, since st would stay all zero if the file were missing.
  ASSERT_EQ(stat(env.settings_path().c_str(), &st), 0);
  // The file holds the password in plain text, so nobody but its owner may read it. The mask
  // removes the bits that give the file's type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Run without any connection options: it can work just from what the run before has stored.
  r = env.run({"--info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Server port: " + std::to_string(env.port()) + "\n")) << r.out;
  // A user name alone keeps the stored password.
  r = env.run({"--info", "--auth", "alice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(env.settings_text(), "rest-pass='secret'"));
}

// With the stored address dead, the client goes on to scan the neighbouring addresses before it
// gives up. The message names both attempts, and the time limit covers the whole scan.
TEST_F(ClientCli, StoppedServerEndsQuickly) {
  env.stop_server();
  auto start = Clock::now();
  RunResult r = env.run({"--info"}, "", {}, 15000);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string port = std::to_string(env.port());
  EXPECT_EQ(r.err, "Warning: No server found at 127.0.0.1:" + port + " nor on 127.0.0.1-254 port " +
                       port + "\n");
  EXPECT_LT(seconds, 8);
}

TEST_F(ClientCli, LanScanFindsServerOnAnotherLoopbackAddress) {
  int port = free_port();
  // Two servers answer; the scan probes several addresses at once, but the lowest one wins.
  TcpForwarder forwarder("127.0.0.5", port, env.port());
  TcpForwarder higher("127.0.0.9", port, env.port());
  env.configure("127.0.0.1", port);
  RunResult r = env.run({"--info", "-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Server IP: 127.0.0.5\nServer port: " + std::to_string(port)))
      << r.out;
  EXPECT_TRUE(contains(r.err, "My IP is 127.0.0.1\nScanning for server...\n")) << r.err;
  // A neighbour without a server was tried and passed over on the way to 127.0.0.5.
  EXPECT_TRUE(contains(r.err, "Testing 127.0.0.4:" + std::to_string(port))) << r.err;
  EXPECT_TRUE(contains(r.err, "Server found: 127.0.0.5\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "Server found: 127.0.0.9")) << r.err;
  // The address found replaces the stored one, so the next run need not scan.
  EXPECT_TRUE(contains(env.settings_text(), "rest-addr='127.0.0.5'")) << env.settings_text();
}

// A device without a name is listed by its MAC: a change of something else leaves the unset
// name out of the PATCH instead of sending an empty one, which would hide the MAC.
TEST_F(ClientCli, UnsetNameIsLeftOutOfTheChange) {
  struct Case {
    std::vector<std::string> args;
    std::string patch;
  } cases[] = {
      {{"--update", "5"}, R"({"id":3,"description":"attic"})"},
      {{"--name", "Hall"}, R"({"id":3,"name":"Hall","description":"attic"})"},
  };
  for (const Case& c : cases) {
    // The list and the single device have replies of their own; the one with the query string
    // holds the explicit null that must not come back as an empty name.
    FakeHttpServer fake({
        {"/api/helo", FakeHttpServer::helo()},
        {"/api/devices", FakeHttpServer::reply(200, R"([{"id":3,"mac":"0123456789ab"}])")},
        {"/api/devices?device=3",
         FakeHttpServer::reply(200, R"({"id":3,"mac":"0123456789ab","name":null,)"
                                    R"("description":"attic"})")},
        {"PATCH /api/devices", FakeHttpServer::reply(200, "")},
        {"/api/messages", FakeHttpServer::reply(200, "")},
    });
    env.configure("127.0.0.1", fake.port());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-d", "3"});
    RunResult r = env.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> requests = fake.requests();
    // Each recorded request is method, path and body in one string. The unchanged description is
    // sent along, and the interval is missing from the PATCH because it travels as a message.
    // Exactly one such request is expected.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "PATCH /api/devices " + c.patch), 1)
        << testing::PrintToString(requests);
  }
}

// Replies a real server does not give: each ends the run with status 1 and a warning.
TEST_F(ClientCli, BrokenRepliesEndTheRun) {
  // One broken reply per case, at different steps of a run: greeting, device list, single device,
  // PATCH, messages and data. The other replies in a case are sound, so that the run gets as far
  // as the broken one.
  struct Case {
    std::map<std::string, std::string> replies;
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{{"/api/devices", FakeHttpServer::reply(500, R"({"message":"boom"})")}},
       {"--info"},
       "Warning: Status code: 500\n"},
      {{{"/api/devices", FakeHttpServer::reply(200, "no json")}},
       {"--info"},
       "Warning: Unable to parse data"},
      {{{"/api/devices", ""}}, {"--info"}, "Warning: "},
      {{{"/api/devices", FakeHttpServer::reply(200, R"([{"id":3,"mac":"0123456789ab"}])")},
        {"/api/devices?device=3", FakeHttpServer::reply(200, R"({"id":0})")}},
       {"--info", "-d", "3"},
       "Warning: No configuration for device 3\n"},
      {{{"/api/devices", FakeHttpServer::reply(200, R"([{"id":3,"mac":"0123456789ab"}])")},
        {"/api/devices?device=3", FakeHttpServer::reply(200, R"({"id":3,"mac":"0123456789ab"})")},
        {"/api/messages", FakeHttpServer::reply(400, R"({"message":"no"})")}},
       {"--update", "5", "-d", "3"},
       "Warning: Status code: 400\n"},
      {{{"/api/devices", FakeHttpServer::reply(200, R"([{"id":3,"mac":"0123456789ab"}])")},
        {"/api/devices?device=3", FakeHttpServer::reply(200, R"({"id":3,"mac":"0123456789ab"})")},
        {"PATCH /api/devices", FakeHttpServer::reply(404, R"({"message":"Device not found"})")},
        {"/api/messages", FakeHttpServer::reply(200, "")}},
       {"--name", "n", "-d", "3"},
       "Warning: Status code: 404\n"},  // the PATCH was refused
      {{{"/api/devices", FakeHttpServer::reply(200, R"([{"id":3,"mac":"0123456789ab"}])")},
        {"/api/data", FakeHttpServer::reply(200, R"({"meta":)")}},
       {"--save", env.dir().file("x"), "-f", "csv", "-d", "3"},
       "Warning: Unable to parse data"},
      {{{"/api/helo", FakeHttpServer::reply(200, R"({"application":"other","api":3})")}},
       {"--info"},
       "Warning: The server API is incompatible\n"},
      // A device list can never be this large: refused before it is read.
      {{{"/api/devices",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
         "Content-Length: 100000000\r\n\r\n[{\"id\":1}"}},
       {"--info"},
       "Warning: The reply is larger than"},
  };
  for (Case& c : cases) {
    // Nearly every case needs a valid greeting to get past the first request, so it is filled in
    // here unless the case is about the greeting itself.
    if (!c.replies.count("/api/helo")) c.replies["/api/helo"] = FakeHttpServer::helo();
    FakeHttpServer fake(c.replies);
    env.configure("127.0.0.1", fake.port());
    auto start = Clock::now();
    RunResult r = env.run(c.args, "", {}, 15000);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << c.warning << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.warning)) << r.err;
    // A broken reply must not leave the client waiting, least of all the one that announces
    // 100000000 bytes and holds just a few.
    EXPECT_LT(seconds, 8) << c.warning;
  }
}

// A sensor on a serial line: tervolan-sim on a pseudo-terminal of its own, linked at a path in
// the test's directory.
class ClientUsb : public ClientCli {
 protected:
  // The simulated sensor starts after the settings are stored and runs until the fixture is
  // destroyed. Its intervals of one second let it post soon after setup, within the time that
  // listed() waits.
  void SetUp() override {
    ClientCli::SetUp();
    port_path = env.dir().file("ttySIM");
    sensor = std::make_unique<ChildProcess>(
        std::vector<std::string>{bin_path("tervolan-sim"), "--serial", port_path, "--mac-base",
                                 kMac, "--update-interval", "1", "--measure-interval", "1"});
    // Waits until the simulator has named its pseudo-terminal, so that no test starts before the
    // serial line is there.
    ASSERT_TRUE(sensor->wait_for_output("serial: /dev/pts/")) << sensor->err();
  }

  // True once alice's device list names the sensor, within ten seconds.
  bool listed() {
    // The sensor connects and posts by itself after the setup has returned, so the list is polled:
    // 100 rounds with pauses of 100 ms.
    for (int i = 0; i < 100; ++i) {
      if (contains(env.get("/api/devices"), kMac)) return true;
      g_usleep(100000);
    }
    return false;
  }

  // Written as the API returns it, in lower case without colons, because listed() searches the
  // reply for this text. The --info output shows it with colons.
  static constexpr const char* kMac = "02c0ffee0001";
  std::string port_path;
  // Declared in the derived class, so it is destroyed before env, whose directory holds the link
  // to the simulator's port.
  std::unique_ptr<ChildProcess> sensor;
};

// By default the sensor gets a sensor login of alice's, made by the server for it: it posts with
// that, and its device is alice's.
TEST_F(ClientUsb, SetupProvisionsTheSensorWhichThenPostsAndIsListed) {
  // Waiting for the server side: an older server has no sensor logins.
  HttpReply probe = http_request(env.port(), "POST", "/api/sensor-logins", "alice:secret", "{}");
  // Where the server does know them, the probe has made one more login for alice. The check below
  // therefore looks for "alice-sensor-" without the number that follows.
  if (probe.status == 404)
    GTEST_SKIP() << "waiting for the server's sensor logins: POST /api/sensor-logins answers 404";
  // The network name contains quotes on purpose: it has to survive the serial protocol, the
  // sensor's echo and the settings file. The password comes through standard input.
  RunResult r =
      env.run({"--usb-setup", "--ssid", "lab \"2\"", "--wifi-pass-stdin", "--usb-port", port_path},
              "hunter2\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // What the sensor printed: its answers and the scan burst, control characters escaped.
  EXPECT_TRUE(contains(r.out, "ok: wifi_ssid \"lab \"2\"\"\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "ok: b64_auth set for user \"alice-sensor-")) << r.out;
  EXPECT_FALSE(contains(r.out, "user \"alice\"")) << r.out;
  EXPECT_TRUE(contains(r.out, "ok: server_ip 127.0.0.1\n")) << r.out;
  // The output reaches as far as the sensor's first post, so the address and port it was given are
  // the right ones.
  EXPECT_TRUE(contains(r.out, "posting to http://127.0.0.1:" + std::to_string(env.port())))
      << r.out;
  EXPECT_FALSE(contains(r.out, "\r")) << r.out;
  EXPECT_TRUE(contains(env.settings_text(), "wifi-ssid='lab \"2\"'")) << env.settings_text();
  // The network's name is remembered for the next setup, its password is not.
  EXPECT_FALSE(contains(env.settings_text(), "hunter2")) << env.settings_text();

  // The proof that the login works: the device turns up in alice's own list, so the post was
  // accepted and counted as hers.
  ASSERT_TRUE(listed());
  RunResult info = env.run({"--info"});
  EXPECT_TRUE(contains(info.out, "mac = 02:c0:ff:ee:00:01")) << info.out;
}

// Asked for, the sensor gets alice's own login.
TEST_F(ClientUsb, SetupWithTheOwnLoginWhenAskedFor) {
  RunResult r = env.run({"--usb-setup", "--usb-own-login", "--ssid", "lab", "--wifi-pass-stdin",
                         "--usb-port", port_path},
                        "hunter2\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The closing quote directly after the name matters: it rules out a login such as
  // "alice-sensor-1".
  EXPECT_TRUE(contains(r.out, "ok: b64_auth set for user \"alice\"\n")) << r.out;
  ASSERT_TRUE(listed());
}

// Without a stored login, or from a server that cannot make sensor logins, the sensor is given
// nothing (it would be refused on every post) and the person is told what to do.
TEST_F(ClientUsb, SetupWithoutALoginForTheSensorSendsItNothing) {
  // Created before the table, because its port goes into the settings of the second case.
  FakeHttpServer older({{"/api/helo", FakeHttpServer::helo()}});  // 404 for everything else
  struct Case {
    const char* what;
    std::string settings;
    std::string err;
  } cases[] = {
      {"no stored login",
       "[tervolan]\nrest-addr='127.0.0.1'\nrest-port=" + std::to_string(env.port()) + "\n",
       "Warning: No login for the server is stored, so the sensor cannot be given one; give yours "
       "with --auth USER:PASSWORD (it is stored once the server accepts it)\n"},
      {"older server",
       "[tervolan]\nrest-addr='127.0.0.1'\nrest-port=" + std::to_string(older.port()) +
           "\nrest-user='alice'\nrest-pass='secret'\n",
       "Warning: This server cannot make sensor logins (it is older than this client); to give "
       "the sensor your own login instead, add --usb-own-login\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written directly instead of through configure(), since the first case needs settings that
    // have no user or password line.
    write_file(env.settings_path(), c.settings);
    // Network, password and port are all in order, so the missing login is the one thing left to
    // stop the run.
    RunResult r = env.run(
        {"--usb-setup", "--ssid", "lab", "--wifi-pass-stdin", "--usb-port", port_path}, "pw\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // The port was never opened: nothing the sensor answered was shown.
    EXPECT_EQ(r.out, "");
  }
}

// Each case lacks one thing. Input that ends at once and an empty line are told apart: the first
// is a missing password, the second an empty one.
TEST_F(ClientUsb, SetupFailsWithoutWhatItNeeds) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {"no such port", {"--usb-port", "/dev/tervolan-no-such-port"}, "pw\n", "does not exist"},
      {"no password", {"--usb-port", port_path}, "", "No WiFi password on standard input"},
      {"empty password", {"--usb-port", port_path}, "\n", "The WiFi password is empty"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--usb-setup", "--ssid", "lab", "--wifi-pass-stdin"};
    // The case's arguments follow the common ones, which name no port, so each case has to bring
    // its own.
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = env.run(args, c.input);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(contains(r.err, c.err)) << c.what << ": " << r.err;
  }
  // --ssid has no default here because the settings of this test remember no network.
  RunResult no_ssid = env.run({"--usb-setup", "--usb-port", port_path});
  EXPECT_EQ(no_ssid.status, 1);
  EXPECT_TRUE(contains(no_ssid.err, "--ssid NAME")) << no_ssid.err;
  // None of the failed setups may have reached the sensor; with a login and a network it would
  // have begun to post.
  EXPECT_FALSE(contains(env.get("/api/devices"), kMac));
}

TEST_F(ClientUsb, ListNamesEachPortWithItsTransport) {
  RunResult r = env.run({"--usb-list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The machine's own ports, whatever they are: one line each, or a line saying there are none.
  std::regex line(
      R"(([ *] [^\t\n]+\t(usb|native|bluetooth|terminal)\t[^\n]*\n)+|No serial ports found\n)");
  EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
}

}  // namespace
