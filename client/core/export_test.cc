/*
 * Pins the export's output as exact text, then checks what a whole export leaves on disk. The
 * plain tests hand literal JSON replies to the table, path and time functions and compare complete
 * results, so a change in column order, number format or row filtering shows up at once. The
 * fixture tests go through the application instead: they connect, script the HTTP fake's answer,
 * run save() until its callback has come and then read the folder.
 */
#include "client/core/export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "client/core/testing/core_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Export, TimestampTexts) {
  EXPECT_EQ(tstamp_to_string(1700000000, "utime"), "1700000000");
  EXPECT_EQ(tstamp_to_string(1700000000, "anything"), "1700000000");
  EXPECT_EQ(tstamp_to_string(-5, "utime"), "-5");
  EXPECT_EQ(tstamp_to_string(1700000000, "utc"), "2023-11-14T22:13:20+0000");
  EXPECT_EQ(tstamp_to_string(0, "utc"), "1970-01-01T00:00:00+0000");

  // The value is copied because setenv may invalidate the text getenv returned; afterwards the
  // pointer only tells whether TZ was set at all.
  const char* saved = getenv("TZ");
  std::string keep = saved ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // The two instants lie on either side of the clock change: 22:13:20 UTC in November becomes
  // 23:13:20 at +0100, and 04:26:40 UTC in July becomes 06:26:40 at +0200.
  EXPECT_EQ(tstamp_to_string(1700000000, "local"), "2023-11-14T23:13:20+0100");
  EXPECT_EQ(tstamp_to_string(1690000000, "local"), "2023-07-22T06:26:40+0200");
  if (saved)
    setenv("TZ", keep.c_str(), 1);
  else
    unsetenv("TZ");
  // Other tests run in the same process, so the C library has to take up the restored zone too.
  tzset();
}

TEST(Export, OutlierTest) {
  struct Case {
    std::optional<double> previous;
    double current;
    bool outlier;
  } cases[] = {
      {std::nullopt, 21.5, false},  // the first record has nothing to jump from
      {21.5, 21.6, false},
      {21.6, 80, true},  // 58.4 > 50.8
      {80, 21.7, true},  // 58.3 > 50.85
      {21.6, 0, true},   // 21.6 > 10.8
      {0, 0, false},
      {0, 1e-9, true},
      {-10, 10, true},
      {101325, 101320, false},
      {NAN, 5, false},
      {5, NAN, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tervolan_is_outlier(c.previous, c.current), c.outlier)
        << c.previous.value_or(-999) << " -> " << c.current;
}

// Times are 1000 less the age, so 960 to 990. Only T jumps; P and H stay steady, so a dropped row
// can be put down to the temperature alone.
constexpr const char* kData =
    R"({"meta":{"device":1,"timestamp":1000},"data":[)"
    R"({"age":40,"T":21.5,"P":101325,"H":45},{"age":30,"T":21.6,"P":101320,"H":45.2},)"
    R"({"age":20,"T":80,"P":101318,"H":45.1},{"age":10,"T":21.7,"P":101322,"H":45.0}]})";

TEST(Export, SensorTableZapsJumps) {
  TervolanExportStyle csv{"csv", "utime", false};
  // The row at 980 goes for its jump to 80. The row at 990 goes as well, although 21.7 is
  // ordinary, because it is compared with the dropped 80 and not with the last row kept.
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kData, kData, csv),
            "Timestamp (s),Temperature (C),Pressure (Pa),Humidity (%)\n"
            "960,21.5,101325,45\n"
            "970,21.6,101320,45.2\n");
  TervolanExportStyle txt{"txt", "utc", true};
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kData, kData, txt),
            "#Timestamp (s) Temperature (C) Pressure (Pa) Humidity (%)\n"
            "1970-01-01T00:16:00+0000 21.5 101325 45\n"
            "1970-01-01T00:16:10+0000 21.6 101320 45.2\n"
            "1970-01-01T00:16:20+0000 80 101318 45.1\n"
            "1970-01-01T00:16:30+0000 21.7 101322 45\n");
  // Any other format is plain text.
  TervolanExportStyle xml{"xml", "utime", true};
  EXPECT_EQ(
      tervolan_export_table(TervolanExportKind::kData, kData, xml),
      tervolan_export_table(TervolanExportKind::kData, kData, TervolanExportStyle{"", "", true}));
}

TEST(Export, SensorTableHumidityRule) {
  const char* body = R"({"meta":{"timestamp":100},"data":[{"age":0,"T":20,"P":1000,"H":115},)"
                     R"({"age":0,"T":20,"P":1000,"H":105},{"age":0,"T":20,"P":1000,"H":100},)"
                     R"({"age":0,"T":20,"P":1000,"H":-1},{"age":0,"T":20,"P":1000,"H":99}]})";
  // 115 and -1 are out of range, and 105 is written as 100. The final 99 is lost because it is
  // judged against the dropped -1: a jump of 100 against a midpoint of 49.
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kData, body, {"csv", "utime", false}),
            "Timestamp (s),Temperature (C),Pressure (Pa),Humidity (%)\n"
            "100,20,1000,100\n"
            "100,20,1000,100\n");
  // Keeping bad rows does not switch off the clamp: 105 still comes out as 100, while 115 and -1
  // keep their own values.
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kData, body, {"csv", "utime", true}),
            "Timestamp (s),Temperature (C),Pressure (Pa),Humidity (%)\n"
            "100,20,1000,115\n"
            "100,20,1000,100\n"
            "100,20,1000,100\n"
            "100,20,1000,-1\n"
            "100,20,1000,99\n");
}

TEST(Export, BatteryTableClampsLevels) {
  const char* body = R"({"meta":{"timestamp":50},"data":[{"age":1,"V":3700,"p":104,"A":false},)"
                     R"({"age":2,"V":3000.5,"p":-3,"A":true},{"age":3,"V":4200,"p":120,"A":false},)"
                     R"({"age":4,"V":3900,"p":110,"A":false}]})";
  // Levels of 104 and -3 are pulled to 100 and 0, whereas 120 and 110 cost the whole row. The row
  // at 48 stays although its level falls from 100 to 0, so the jump rule for sensor readings does
  // not apply to levels.
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kBattery, body, {"csv", "utime", false}),
            "Timestamp (s),Voltage (mV),Level (%),Alert\n"
            "49,3700,100,0\n"
            "48,3000.5,0,1\n");
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kBattery, body, {"txt", "utime", true}),
            "#Timestamp (s) Voltage (mV) Level (%) Alert\n"
            "49 3700 100 0\n"
            "48 3000.5 0 1\n"
            "47 4200 120 0\n"
            "46 3900 110 0\n");
}

TEST(Export, LogTableAndMemberOrder) {
  const char* logs =
      R"({"meta":{"timestamp":500},"data":[{"age":5,"level":16,"message":"a, b: c"},)"
      R"({"age":0,"level":64}]})";
  // The message is the last column and goes out unquoted, comma included. A record without one
  // still gets the separator before its empty field.
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kLogs, logs, {"csv", "utime", false}),
            "Timestamp (s),Level,Message\n495,16,a, b: c\n500,64,\n");
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kLogs, logs, {"txt", "utime", false}),
            "#Timestamp (s) Level Message\n495 16 a, b: c\n500 64 \n");
  // A "meta" after "data" comes too late for the records.
  const char* late = R"({"data":[{"age":5,"level":32,"message":"m"}],"meta":{"timestamp":500}})";
  // Rows are timed as the records are read, with the reply time still 0, hence 0 - 5 = -5.
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kLogs, late, {"csv", "utime", false}),
            "Timestamp (s),Level,Message\n-5,32,m\n");
  EXPECT_FALSE(tervolan_export_table(TervolanExportKind::kLogs, "{broken", {"csv", "", false}));
}

TEST(Export, ReplyShapesTheServerDoesNotSend) {
  TervolanExportStyle csv{"csv", "utime", true};
  const char* header = "Timestamp (s),Voltage (mV),Level (%),Alert\n";
  // Ages lose their fraction (10 - 1 = 9 for an age of 1.9), and text, null or nested values count
  // as 0. A "timestamp" or "data" nested deeper is ignored. A second "meta" without a timestamp
  // sets the time back to 0, which gives -3. At the ends of the 64-bit range the time stops at the
  // limit.
  struct Case {
    const char* body;
    std::string rows;
  } cases[] = {
      {R"([{"age":1,"V":1,"p":2,"A":true}])", ""},  // the root is not an object
      {R"({"meta":{"timestamp":10},"data":[5,[1],{"age":1.9,"V":"x","p":null,"A":true}]})",
       "9,0,0,1\n"},
      {R"({"meta":{"timestamp":10,"x":{"timestamp":99}},"data":[{"age":1,"V":{"V":5},"p":7,)"
       R"("A":2,"extra":[1,2]}],"more":{"data":[{"age":0}]}})",
       "9,0,7,2\n"},
      {R"({"meta":{"timestamp":10},"meta":{"other":1},"data":[{"age":3,"V":1,"p":2,"A":0}]})",
       "-3,1,2,0\n"},
      {R"({"data":[],"meta":{"timestamp":10}})", ""},
      // Found by fuzzing: the reply time less the age wrapped round beyond 64 bits.
      {R"({"meta":{"timestamp":-9223372036854775808},"data":[{"age":1,"V":1,"p":2,"A":0}]})",
       "-9223372036854775808,1,2,0\n"},
      {R"({"meta":{"timestamp":9223372036854775807},"data":[{"age":-1,"V":1,"p":2,"A":0}]})",
       "9223372036854775807,1,2,0\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tervolan_export_table(TervolanExportKind::kBattery, c.body, csv), header + c.rows)
        << c.body;
  // A body that does not parse gives no table at all, unlike the array root above, which still
  // gives the header.
  EXPECT_FALSE(tervolan_export_table(TervolanExportKind::kBattery, "", csv));
  EXPECT_FALSE(tervolan_export_table(TervolanExportKind::kBattery, R"({"data":[{"age":1}])", csv));
}

TEST(Export, RequestPath) {
  // After the device id come the level mask, minage, maxage, last, from and to. Zeros are sent and
  // not left out.
  EXPECT_EQ(tervolan_export_path(TervolanExportKind::kData, "3", 0, 0, 600, 0, 0, 0),
            "/api/data?device=3&minage=0&maxage=600&last=0&from=0&to=0");
  EXPECT_EQ(
      tervolan_export_path(TervolanExportKind::kBattery, "12", 0, 60, 0, 5, 1700000000, 1700003600),
      "/api/power?device=12&minage=60&maxage=0&last=5&from=1700000000&to=1700003600");
  // For logs the level mask takes the place of the device in the query.
  EXPECT_EQ(tervolan_export_path(TervolanExportKind::kLogs, "", -1, 0, 600, 0, 0, 0),
            "/api/logs?levelmask=-1&minage=0&maxage=600&last=0&from=0&to=0");
}

class ExportFileTest : public CoreTest {
 protected:
  // Runs one sensor export into `file`; whether it succeeded.
  bool save(const std::string& file, const std::string& format) {
    // Empty until the callback comes, so that a reported failure can be told from no answer.
    std::optional<bool> ok;
    TervolanExportStyle style{format, "utime", false};
    app->exports().save_data(file, style, "3", 0, 600, 0, 0, 0, [&](bool o) { ok = o; });
    EXPECT_TRUE(run_until([&] { return ok.has_value(); }));
    return ok.value_or(false);
  }
  // The marker text keeps a file that does not exist apart from an empty one.
  std::string read(const std::string& file) {
    gchar* text = nullptr;
    if (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) return "<missing>";
    std::string content(text);
    g_free(text);
    return content;
  }
  TempDir dir;
};

TEST_F(ExportFileTest, AFailedExportLeavesTheOldFileAndNoNewOne) {
  connect();
  const char* reply =
      R"({"meta":{"timestamp":1700000000},"data":[{"age":0,"T":21.5,"P":1,"H":2}]})";
  std::string old_file = dir.file("old.csv"), new_file = dir.file("new.csv");
  g_file_set_contents(old_file.c_str(), "precious\n", -1, nullptr);
  struct Case {
    TervolanHttpFake::Script reply;
    const char* format;
  } failures[] = {
      {{500, R"({"message":"boom"})"}, "csv"},
      {{0, ""}, "json"},
      {{200, R"({"meta":)"}, "csv"},  // does not parse
      {{401, ""}, "csv"},
  };
  // Each failure runs against an existing file, which must keep its content, and against a new
  // name, which must not appear.
  for (const Case& c : failures) {
    http->on("GET /api/data", c.reply);
    EXPECT_FALSE(save(old_file, c.format)) << c.reply.status;
    EXPECT_EQ(read(old_file), "precious\n") << c.reply.status;
    EXPECT_FALSE(save(new_file, c.format)) << c.reply.status;
    EXPECT_EQ(read(new_file), "<missing>") << c.reply.status;
  }
  http->on("GET /api/data", reply);
  EXPECT_TRUE(save(old_file, "csv"));
  EXPECT_EQ(read(old_file),
            "Timestamp (s),Temperature (C),Pressure (Pa),Humidity (%)\n1700000000,21.5,1,2\n");
  EXPECT_TRUE(save(new_file, "json"));
  // JSON is saved exactly as received, where csv is converted.
  EXPECT_EQ(read(new_file), reply);
  // Nothing else is left in the folder (no temporary files).
  GDir* listing = g_dir_open(dir.path().c_str(), 0, nullptr);
  int files = 0;
  while (g_dir_read_name(listing)) ++files;
  g_dir_close(listing);
  // The listing leaves out "." and ".." but includes hidden names, so a forgotten temporary file
  // would raise the count above old.csv and new.csv.
  EXPECT_EQ(files, 2);
}

TEST_F(ExportFileTest, AnUnwritablePathSendsNothing) {
  connect();
  EXPECT_FALSE(save(dir.file("missing/dir/out.csv"), "csv"));
  // The target has to be opened before the request goes out; the other order would leave a request
  // recorded here.
  EXPECT_TRUE(http->requests().empty());
}

}  // namespace
