/*
 * Covers the simulator's arithmetic and formatting without any network: percentiles, failure
 * counts, MAC counting and the simulated readings. Replies are built by hand and handed straight
 * to the report.
 */
#include "tools/sim/sim_report.h"

#include <gtest/gtest.h>

#include "tools/sim/sim_options.h"
#include "tools/sim/sim_values.h"

namespace {

TEST(SimReport, PercentilesUseTheNearestRank) {
  std::vector<double> hundred;
  // Filled from 100 down to 1, so a percentile that relied on sorted input would fail.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(SimReport::percentile(hundred, 50), 50);
  EXPECT_EQ(SimReport::percentile(hundred, 99), 99);
  EXPECT_EQ(SimReport::percentile(hundred, 100), 100);
  EXPECT_EQ(SimReport::percentile({7}, 99), 7);
  // With few values the high percentiles land on the largest one: the ceiling of 0.99 * 2 is 2,
  // the second value.
  EXPECT_EQ(SimReport::percentile({1, 2}, 99), 2);
  EXPECT_EQ(SimReport::percentile({}, 99), 0);
}

TEST(SimReport, CountsEveryReplyThatIsNot2xxAsAFailure) {
  // Quiet, so the recorded exchanges do not clutter the test output.
  SimReport report(stdout, true);
  SimReply ok;
  ok.status = 200;
  SimReply denied;
  denied.status = 401;
  // Its status stays at the default 0, which stands for a transport failure.
  SimReply lost;
  lost.error = "Connection refused";
  report.record("POST /api/data", "02AB00000001", "{}", ok);
  report.record("POST /api/data", "02AB00000001", "{}", denied);
  report.record("PUT /api/messages", "02AB00000001", "{}", lost);
  EXPECT_EQ(report.requests(), 3);
  EXPECT_EQ(report.failures(), 2);
  EXPECT_EQ(report.latencies("POST /api/data").size(), 2u);
  EXPECT_TRUE(report.latencies("GET /api/messages").empty());
}

TEST(SimOptions, MacsCountUpFromTheBase) {
  EXPECT_EQ(sim_mac("02ab000000fe", 0), "02AB000000FE");
  // FE plus 2 carries into the next byte; the case below wraps past the highest MAC.
  EXPECT_EQ(sim_mac("02ab000000fe", 2), "02AB00000100");
  EXPECT_EQ(sim_mac("FFFFFFFFFFFF", 1), "000000000000");
}

TEST(SimValues, ReadingsStayPlausibleAndPrintShort) {
  SimSensor sensor(1);
  // Readings are checked over a long run, so that slow drift out of range would show up.
  for (int i = 0; i < 100000; ++i) {
    SimReadings r = sensor.measure();
    ASSERT_TRUE(r.temperature >= -20 && r.temperature <= 45) << r.temperature;
    ASSERT_TRUE(r.pressure >= 95000 && r.pressure <= 105000) << r.pressure;
    ASSERT_TRUE(r.humidity >= 5 && r.humidity <= 95) << r.humidity;
    // Sensor resolution: at most two decimals for T and one for P and H.
    ASSERT_LE(sim_number(r.pressure).size(), 8u) << sim_number(r.pressure);
    // Six characters fit the longest allowed form, such as "-19.25"; more would mean extra
    // decimals.
    ASSERT_LE(sim_number(r.temperature).size(), 6u) << sim_number(r.temperature);
  }
  SimBattery b = sensor.battery();
  EXPECT_TRUE(b.percent >= 0 && b.percent <= 100);
  // Fixes the member order and the short number form: 45 prints without a decimal point.
  EXPECT_EQ(sim_data_body("02AB00000001", 30, {21.5, 101325.2, 45}),
            R"({"mac":"02AB00000001","age":30,"T":21.5,"P":101325.2,"H":45})");
}

}  // namespace
