#include "client/core/history.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/export.h"
#include "tests/support/log_capture.h"

namespace {

// A reply of readings, each {age, T, P, H}.
struct Row {
  double age, t, p, h;
};
std::string reply(gint64 timestamp, const std::vector<Row>& rows) {
  std::string body =
      "{\"meta\":{\"device\":1,\"timestamp\":" + std::to_string(timestamp) + "},\"data\":[";
  char buffer[160];
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::snprintf(buffer, sizeof buffer, "%s{\"age\":%.17g,\"T\":%.17g,\"P\":%.17g,\"H\":%.17g}",
                  i ? "," : "", r.age, r.t, r.p, r.h);
    body += buffer;
  }
  return body + "]}";
}

TEST(History, ReadsColumnsInKilopascal) {
  std::optional<TervolanHistory> h = tervolan_history_read(
      reply(1700000000, {{30, 21.5, 101325, 45}, {20, 21.6, 101320, 45.5}}), false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->timestamp, 1700000000);
  EXPECT_EQ(h->age, (std::vector<double>{30, 20}));
  EXPECT_EQ(h->temperature, (std::vector<double>{21.5, 21.6}));
  EXPECT_EQ(h->pressure_kpa, (std::vector<double>{101.325, 101.32}));
  EXPECT_EQ(h->humidity, (std::vector<double>{45, 45.5}));
}

TEST(History, HumidityRule) {
  // Each reply: a steady reading, then the one under test.
  struct Case {
    double h;
    bool kept;
    double shown;
  } cases[] = {
      {104.2, true, 100}, {100, true, 100},  {109.99, true, 100}, {60, true, 60},
      {110, false, 110},  {111, false, 111}, {-1, false, -1},
  };
  for (const Case& c : cases) {
    std::string body = reply(100, {{20, 20, 100000, 99}, {10, 20, 100000, c.h}});
    std::optional<TervolanHistory> zapped = tervolan_history_read(body, false);
    ASSERT_TRUE(zapped);
    ASSERT_EQ(zapped->humidity.size(), c.kept ? 2u : 1u) << c.h;
    if (c.kept) {
      EXPECT_EQ(zapped->humidity[1], c.shown) << c.h;
    }
    // With "dont-zap" a bad reading is plotted with its own value.
    std::optional<TervolanHistory> all = tervolan_history_read(body, true);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->humidity.size(), 2u);
    EXPECT_EQ(all->humidity[1], c.shown) << c.h;
  }
}

TEST(History, OutlierRule) {
  // The first reading has nothing to jump from and is kept; the jump to 80 °C is dropped, and
  // the reading after it is compared with the dropped one, so it goes too. A pressure or
  // humidity jump drops a reading as well.
  std::string body = reply(1000, {{60, 21.5, 101325, 45},
                                  {50, 21.6, 101320, 45.2},
                                  {40, 80, 101318, 45.1},
                                  {30, 21.7, 101322, 45.0},
                                  {20, 21.7, 10, 45.0},
                                  {10, 21.7, 10, 45.0},
                                  {0, 21.7, 10, 5}});
  std::optional<TervolanHistory> h = tervolan_history_read(body, false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->age, (std::vector<double>{60, 50, 10}));
  h = tervolan_history_read(body, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->age, (std::vector<double>{60, 50, 40, 30, 20, 10, 0}));
  EXPECT_EQ(h->temperature[2], 80);

  // A reply of zeros has no jumps.
  h = tervolan_history_read(reply(5, {{2, 0, 0, 0}, {1, 0, 0, 0}}), false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->age.size(), 2u);
}

// The plot and an exported table of the same reply keep exactly the same readings.
TEST(History, KeepsTheReadingsTheExportKeeps) {
  std::vector<Row> rows;
  guint32 seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int i = 0; i < 2000; ++i) {
    Row r{double(20000 - 10 * i), 21 + next() % 100 / 100.0, 100000 + double(next() % 500),
          40 + next() % 2000 / 100.0};
    switch (next() % 40) {
      case 0:
        r.t = 90;
        break;
      case 1:
        r.p = 0;
        break;
      case 2:
        r.h = 105;
        break;
      case 3:
        r.h = 120;
        break;
      case 4:
        r.h = -3;
        break;
      case 5:
        r.t = -21;
        break;
      default:
        break;
    }
    rows.push_back(r);
  }
  const gint64 timestamp = 1700000000;
  std::string body = reply(timestamp, rows);
  for (bool dont_zap : {false, true}) {
    std::optional<TervolanHistory> h = tervolan_history_read(body, dont_zap);
    std::optional<std::string> table = tervolan_export_table(
        TervolanExportKind::kData, body, TervolanExportStyle{"csv", "utime", dont_zap});
    ASSERT_TRUE(h && table);
    std::vector<double> exported_ages, exported_h;
    std::istringstream lines(*table);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      double time = 0, t = 0, p = 0, hum = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf", &time, &t, &p, &hum), 4) << line;
      exported_ages.push_back(double(timestamp) - time);
      exported_h.push_back(hum);
    }
    EXPECT_EQ(h->age, exported_ages) << dont_zap;
    ASSERT_EQ(h->humidity.size(), exported_h.size());
    for (size_t i = 0; i < exported_h.size(); ++i) EXPECT_NEAR(h->humidity[i], exported_h[i], 1e-3);
    if (!dont_zap) {
      EXPECT_GT(h->age.size(), 1500u);
      EXPECT_LT(h->age.size(), rows.size());
    } else {
      EXPECT_EQ(h->age.size(), rows.size());
    }
  }
}

TEST(History, OddReplies) {
  struct Case {
    const char* body;
    gint64 timestamp;
    std::vector<double> ages;
  } cases[] = {
      // Missing "meta" or "timestamp": 0.
      {R"({"data":[{"age":5,"T":1,"P":1,"H":1}]})", 0, {5}},
      {R"({"meta":{},"data":[]})", 0, {}},
      {R"({"meta":{"timestamp":"soon"},"data":[]})", 0, {}},
      {R"({"meta":{"timestamp":1.9e3},"data":[]})", 1900, {}},
      // "meta" after "data" still gives the timestamp.
      {R"({"data":[{"age":5}],"meta":{"timestamp":77}})", 77, {5}},
      // Missing members are 0; elements that are not objects and nested values are skipped,
      // as the export skips them; "data" that is not an array gives no readings.
      {R"({"data":[{"T":0}, 7, [{"age":3}], {"age":4,"x":{"age":9}}, null]})", 0, {0, 4}},
      {R"({"data":{"age":3}})", 0, {}},
      {R"([{"age":3}])", 0, {}},
      {R"(null)", 0, {}},
      {R"({"meta":{"timestamp":10},"other":[{"age":1}],"data":[{"age":2.7}]})", 10, {2}},
  };
  for (const Case& c : cases) {
    std::optional<TervolanHistory> h = tervolan_history_read(c.body, false);
    ASSERT_TRUE(h) << c.body;
    EXPECT_EQ(h->timestamp, c.timestamp) << c.body;
    EXPECT_EQ(h->age, c.ages) << c.body;
    EXPECT_EQ(h->temperature.size(), c.ages.size());
  }
}

TEST(History, UnparsableReplyWarns) {
  for (const char* body : {"", "<html>", R"({"data":[{"age":1})", "{\"meta\":1}x"}) {
    TervolanLogCapture log;
    EXPECT_FALSE(tervolan_history_read(body, false)) << body;
    ASSERT_EQ(log.messages().size(), 1u) << body;
    EXPECT_NE(log.messages()[0].find("Unable to parse data: "), std::string::npos)
        << log.messages()[0];
  }
}

TEST(History, AgeAxis) {
  struct Case {
    int span;
    double divisor;
    const char* unit;
    double world_max;
    const char* title;
  } cases[] = {
      {3600, 60, "min", 60, "Age (min)"},
      {3601, 3600, "hours", 3601 / 3600.0, "Age (hours)"},
      {86400, 3600, "hours", 24, "Age (hours)"},
      {86401, 86400, "days", 86401 / 86400.0, "Age (days)"},
      {604800, 86400, "days", 7, "Age (days)"},
      {604801, 1, "s", 604801, "Age (s)"},
      {1800, 60, "min", 30, "Age (min)"},
  };
  for (const Case& c : cases) {
    TervolanHistoryAxis a = tervolan_history_axis(c.span, true, 1700000000);
    EXPECT_EQ(a.divisor, c.divisor) << c.span;
    EXPECT_EQ(a.unit, c.unit) << c.span;
    EXPECT_DOUBLE_EQ(a.scale, 1 / c.divisor) << c.span;
    EXPECT_EQ(a.offset, 0) << c.span;
    EXPECT_EQ(a.world_min, 0) << c.span;
    EXPECT_DOUBLE_EQ(a.world_max, c.world_max) << c.span;
    EXPECT_FALSE(a.datetime) << c.span;
    EXPECT_EQ(a.spacing, 0) << c.span;
    EXPECT_EQ(a.title, c.title) << c.span;
  }
  // The oldest reading of a full span lies at the right edge.
  TervolanHistoryAxis day = tervolan_history_axis(86400, true, 0);
  EXPECT_DOUBLE_EQ(86400 * day.scale + day.offset, day.world_max);
}

TEST(History, ClockAxis) {
  const gint64 now = 1700000000;
  struct Case {
    int span;
    const char* format;
    double spacing;
    const char* title;
  } cases[] = {
      {3600, "%H:%M", 600, "Time"},     {3601, "%H:%M", 14400, "Time"},
      {86400, "%H:%M", 14400, "Time"},  {86401, "%b-%d", 86400, "Date"},
      {604800, "%b-%d", 86400, "Date"}, {604801, "%Y-%m-%d", 0, "Date"},
  };
  for (const Case& c : cases) {
    TervolanHistoryAxis a = tervolan_history_axis(c.span, false, now);
    EXPECT_TRUE(a.datetime) << c.span;
    EXPECT_EQ(a.time_format, c.format) << c.span;
    EXPECT_EQ(a.spacing, c.spacing) << c.span;
    EXPECT_EQ(a.title, c.title) << c.span;
    EXPECT_EQ(a.world_min, double(now - c.span)) << c.span;
    EXPECT_EQ(a.world_max, double(now)) << c.span;
    // x is the Unix time of a reading: the reply's time less its age.
    EXPECT_EQ(600 * a.scale + a.offset, double(now - 600)) << c.span;
  }
  // Without a timestamp the range ends at 0.
  TervolanHistoryAxis a = tervolan_history_axis(3600, false, 0);
  EXPECT_EQ(a.world_min, -3600);
  EXPECT_EQ(a.world_max, 0);
  // A span of 0 or less gives no range the plot accepts.
  for (int span : {0, -5}) {
    EXPECT_GE(tervolan_history_axis(span, false, now).world_min,
              tervolan_history_axis(span, false, now).world_max);
    EXPECT_GE(tervolan_history_axis(span, true, now).world_min,
              tervolan_history_axis(span, true, now).world_max);
  }
  // Timestamps at the ends of the range do not wrap around.
  a = tervolan_history_axis(3600, false, G_MININT64);
  EXPECT_LT(a.world_min, 0);
  EXPECT_LE(a.world_min, a.world_max);
  a = tervolan_history_axis(3600, false, G_MAXINT64);
  EXPECT_GT(a.world_max, 0);
  EXPECT_LE(a.world_min, a.world_max);
}

}  // namespace
