// tervolan-sim against the real tervoland on loopback: its devices register, post measurements
// and battery reports, report their intervals, take queued messages, apply interval changes to
// their schedule and acknowledge them; failures end in a non-zero exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/integration/api_fixture.h"
#include "tests/support/server_process.h"

namespace {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.err(); }

  // The simulator's command line against our server as alice, with `extra` options.
  std::vector<std::string> sim(std::vector<std::string> extra, int port = 0) const {
    std::vector<std::string> argv = {
        bin_path("tervolan-sim"),
        "--server",
        "http://127.0.0.1:" + std::to_string(port ? port : server_.port()),
        "--user",
        "alice",
        "--password",
        "wonder"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::string query(const std::string& sql) const { return server_.query(sql); }

  ApiServer server_{std::vector<std::string>{}};
};

// Milliseconds since midnight of each output line that contains `text`.
std::vector<int> line_times(const std::string& out, const std::string& text) {
  std::vector<int> times;
  std::regex stamp(R"(^(\d\d):(\d\d):(\d\d)\.(\d\d\d) )");
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    std::smatch m;
    if (line.find(text) != std::string::npos && std::regex_search(line, m, stamp))
      times.push_back(((std::stoi(m[1]) * 60 + std::stoi(m[2])) * 60 + std::stoi(m[3])) * 1000 +
                      std::stoi(m[4]));
    start = end + 1;
  }
  return times;
}

TEST_F(SimTest, DevicesRegisterPostAndReportTheirSettings) {
  RunResult run = run_program(
      sim({"--devices", "3", "--duration", "3", "--measure-interval", "1", "--update-interval", "1",
           "--rescan-interval", "77", "--firmware", "4", "--mac-base", "02ab000000fe"}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("02AB000000FE POST /api/data {\"mac\":\"02AB000000FE\",\"age\":"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("-> 200"), std::string::npos);
  EXPECT_EQ(run.out.find("failed: "), std::string::npos) << run.out;

  // MACs count up across the byte boundary; every device belongs to alice and carries the
  // intervals and firmware it reported.
  EXPECT_EQ(query("SELECT mac, user_id, update_interval, measure_interval, rescan_interval, "
                  "firmware_version FROM devices ORDER BY mac"),
            "02AB000000FE|1|1|1|77|4\n02AB000000FF|1|1|1|77|4\n02AB00000100|1|1|1|77|4");
  // About three uploads each: at least two measurements and battery reports per device.
  EXPECT_EQ(query("SELECT count(*) FROM (SELECT device_id FROM data GROUP BY device_id "
                  "HAVING count(*) >= 2)"),
            "3");
  EXPECT_EQ(query("SELECT count(*) FROM (SELECT device_id FROM power GROUP BY device_id "
                  "HAVING count(*) >= 2)"),
            "3");
  // Plausible values, ages that put every measurement within the run, and the trigger's copy
  // of the latest reading on each device row.
  EXPECT_EQ(query("SELECT count(*) FROM data WHERE temperature NOT BETWEEN -20 AND 45 OR "
                  "pressure NOT BETWEEN 95000 AND 105000 OR humidity NOT BETWEEN 5 AND 95 OR "
                  "timestamp < strftime('%s','now') - 30 OR timestamp > strftime('%s','now')"),
            "0");
  EXPECT_EQ(query("SELECT count(*) FROM power WHERE voltage NOT BETWEEN 3200 AND 4300 OR "
                  "percent NOT BETWEEN 0 AND 100"),
            "0");
  EXPECT_EQ(query("SELECT count(*) FROM devices WHERE temperature IS NULL OR "
                  "battery_level IS NULL"),
            "0");
}

TEST_F(SimTest, QueuedIntervalChangesAreAppliedAndAcknowledged) {
  ChildProcess child(sim({"--devices", "1", "--duration", "7", "--measure-interval", "1",
                          "--update-interval", "1", "--mac-base", "02AB00000020"}));
  ASSERT_TRUE(child.wait_for_output("PATCH /api/devices")) << child.out() << child.err();
  std::string id = query("SELECT id FROM devices WHERE mac = '02AB00000020'");
  ASSERT_FALSE(id.empty());
  // Two interval changes the device applies, and a command it does not know.
  HttpReply queued = server_.send(
      "POST", "/api/messages",
      R"({"device":)" + id +
          R"(,"messages":[{"set":"update_interval","value":2},{"set":"measure_interval","value":3},{"cmd":"selfdestruct"}]})");
  ASSERT_EQ(queued.status, 200) << queued.body;

  ASSERT_EQ(child.wait_exit(20000), 0) << child.out() << child.err();
  std::string out = child.out();
  EXPECT_NE(out.find("applied update_interval = 2"), std::string::npos) << out;
  EXPECT_NE(out.find("applied measure_interval = 3"), std::string::npos) << out;
  EXPECT_NE(out.find("refused message {\"cmd\":\"selfdestruct\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("02AB00000020: update_interval 2, measure_interval 3"), std::string::npos);

  // Accepted messages are acknowledged for good; the refused one was answered "ok" false.
  EXPECT_EQ(query("SELECT status FROM device_msgs ORDER BY id"), "1\n1\n0");
  EXPECT_NE(query("SELECT attempt FROM device_msgs WHERE status = 0"), "0");
  // The device reported its new intervals.
  EXPECT_EQ(query("SELECT update_interval, measure_interval FROM devices WHERE id = " + id), "2|3");
  // And its schedule follows them: after the change it polls every two seconds, not every one.
  std::vector<int> applied = line_times(out, "applied update_interval");
  ASSERT_EQ(applied.size(), 1u);
  std::vector<int> polls;
  for (int t : line_times(out, "GET /api/messages"))
    if (t > applied[0]) polls.push_back(t);
  ASSERT_GE(polls.size(), 2u) << out;
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 1800) << out;
}

TEST_F(SimTest, FloodSendsExactlyTheRequestedMeasurements) {
  RunResult run = run_program(sim({"--flood", "--devices", "5", "--requests", "200", "--duration",
                                   "0", "--quiet", "--mac-base", "02AB00000030"}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("200x200"), std::string::npos) << run.out;
  EXPECT_EQ(query("SELECT count(*), count(DISTINCT device_id) FROM data"), "200|5");
}

TEST_F(SimTest, RunsUntilStoppedAndThenSummarises) {
  // Without a duration the devices run until a signal; the clock runs ten times faster.
  ChildProcess child(sim({"--devices", "2", "--duration", "0", "--rate", "10", "--measure-interval",
                          "5", "--update-interval", "10"}));
  ASSERT_TRUE(child.wait_for_output("POST /api/power")) << child.out() << child.err();
  kill(child.pid(), SIGTERM);
  ASSERT_EQ(child.wait_exit(10000), 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("\ntotal "), std::string::npos) << child.out();
  // Measurements buffered for up to ten device seconds carry their ages.
  EXPECT_EQ(query("SELECT count(*) FROM data WHERE timestamp < strftime('%s','now') - 12"), "0");
  EXPECT_NE(query("SELECT count(*) FROM data"), "0");
  EXPECT_TRUE(std::regex_search(child.out(), std::regex(R"("age":[1-9])"))) << child.out();
}

TEST_F(SimTest, FailuresEndWithNonZeroStatus) {
  // Bob's device: alice's simulator posting under its MAC must not write to it.
  server_.exec("INSERT INTO devices (user_id, mac) VALUES (2, '02AB00000040')");
  int nobody = free_port();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int port;
    int status;
    const char* output;
  } cases[] = {
      {"wrong password", {"--password", "wrong"}, 0, 1, "-> 401"},
      {"server not running", {}, nobody, 1, "failed: "},
      {"another user's MAC",
       {"--mac-base", "02AB00000040"},
       0,
       1,
       "-> 404 {\"message\":\"DB error\"}"},
      {"bad option", {"--devices", "0"}, 0, 2, ""},
      {"bad MAC", {"--mac-base", "02AB0000004"}, 0, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--devices",         "1", "--duration", "1.5",
                                        "--update-interval", "1"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    RunResult run = run_program(sim(options, c.port));
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(c.output), std::string::npos) << c.name << "\n" << run.out;
    if (c.status == 2) {
      EXPECT_NE(run.err.find("--help"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(query("SELECT count(*) FROM data"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM devices"), "1");
}

}  // namespace
