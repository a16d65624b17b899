// Numbers in request bodies, export files and read replies under a decimal-comma locale: once
// the window starts, GTK sets the process locale from the user's, and a "%g" would then write
// "21,5" into every body and file.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "client/core/device_config.h"
#include "client/core/export.h"
#include "client/core/history.h"
#include "client/core/json_reader.h"
#include "client/core/server_config.h"

namespace {

// Runs each test under de_DE.UTF-8 and puts the earlier locale back afterwards. The locale belongs
// to the whole process, so leaving it set would change the tests that follow.
class DecimalCommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setlocale() call may overwrite the text it returns.
    saved_ = setlocale(LC_ALL, nullptr);
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) {
      GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed (scripts/install-deps generates "
                      "it); the decimal-comma checks did not run";
    }
    // Set before the assertion below: TearDown() also runs after a skip or a failure in SetUp(),
    // and must restore the locale only if it was switched.
    active_ = true;
    // Shows that the locale is in force: the C library now writes a comma.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%g", 21.5);
    ASSERT_STREQ(buffer, "21,5");
  }
  void TearDown() override {
    if (active_) setlocale(LC_ALL, saved_.c_str());
  }

 private:
  std::string saved_;
  bool active_ = false;
};

// The closing comma in each pattern pins the end of the number, so added digits would fail too.
// The minimum is above the maximum, which does not matter here: only the formatting is checked.
TEST_F(DecimalCommaLocale, DevicePatchBodyWritesPoints) {
  TervolanThresholdSettings thresholds;
  thresholds.temperature_min = 21.5;
  thresholds.temperature_max = -3.25;
  thresholds.pressure_min = 95000.5;
  thresholds.humidity_max = 99.75;
  std::string body = tervolan_device_patch_body(3, "Küche", std::nullopt, &thresholds);
  EXPECT_NE(body.find(R"("temperature_min":21.5,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("temperature_max":-3.25,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("pressure_min":95000.5,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("humidity_max":99.75,)"), std::string::npos) << body;
  EXPECT_EQ(body.find("21,5"), std::string::npos) << body;
}

TEST_F(DecimalCommaLocale, ServerConfigPatchBody) {
  TervolanServerConfigChange change;
  // 1.5 days are 1.5 * 86400 = 129600 seconds and half a minute is 30, so fractional input ends as
  // whole numbers in the body.
  change.max_data_age = tervolan_seconds_from_days(1.5);
  change.cron_interval = tervolan_seconds_from_minutes(0.5);
  change.static_root = "/srv/www";
  EXPECT_EQ(tervolan_server_config_patch_body(change),
            R"({"max-data-age":129600,"cron-interval":30,"static-root":"/srv/www",)"
            R"("verbose":false})");
}

TEST_F(DecimalCommaLocale, ExportTablesWritePoints) {
  // A record's time is the reply's timestamp less its age: 1000 - 10 = 990. In the csv table a
  // decimal comma would also split 21.5 into two columns.
  const char* body =
      R"({"meta":{"timestamp":1000},"data":[{"age":10,"T":21.5,"P":95000.5,"H":45.25}]})";
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kData, body,
                                  TervolanExportStyle{"csv", "utime", false}),
            "Timestamp (s),Temperature (C),Pressure (Pa),Humidity (%)\n"
            "990,21.5,95000.5,45.25\n");
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kData, body,
                                  TervolanExportStyle{"txt", "utime", false}),
            "#Timestamp (s) Temperature (C) Pressure (Pa) Humidity (%)\n"
            "990 21.5 95000.5 45.25\n");
  EXPECT_EQ(tervolan_export_table(TervolanExportKind::kBattery,
                                  R"({"meta":{"timestamp":1000},"data":[{"age":0,"V":3012.5,)"
                                  R"("p":87.5,"A":0}]})",
                                  TervolanExportStyle{"csv", "utime", false}),
            "Timestamp (s),Voltage (mV),Level (%),Alert\n"
            "1000,3012.5,87.5,0\n");
}

// Covers the other direction through two readers, the history reader and the json-glib tree.
// Number parsing that followed the locale would stop at the point and read 21.5 as 21.
TEST_F(DecimalCommaLocale, RepliesReadPoints) {
  std::optional<TervolanHistory> history = tervolan_history_read(
      R"({"meta":{"timestamp":1000},"data":[{"age":10,"T":21.5,"P":95000.5,"H":45.25}]})", false);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->temperature.size(), 1u);
  EXPECT_EQ(history->temperature[0], 21.5);
  // Pascals become kilopascals: 95000.5 / 1000 = 95.0005.
  EXPECT_EQ(history->pressure_kpa[0], 95.0005);
  EXPECT_EQ(history->humidity[0], 45.25);

  JsonNodePtr root = tervolan_json_parse(R"({"id":1,"temperature_min":21.5})");
  ASSERT_TRUE(root);
  EXPECT_EQ(
      tervolan_device_config_read(tervolan_json_root_object(root.get())).thresholds.temperature_min,
      21.5);
}

}  // namespace
