// Crash safety: the real server is killed (SIGKILL) again and again while sensors post. Every
// measurement it answered 200 must be in the database after a restart, and the file must be
// sound.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kKills = 6;
// The sensor's number is the last digit of its MAC, so more than ten would make the MACs too long.
constexpr int kSensors = 4;

TEST(CrashSafety, AcknowledgedMeasurementsSurviveKills) {
  TempDir dir;
  std::string db = dir.file("crash.db");
  fixture_db_create(db, kTervolanDbSchemaVersion);
  fixture_db_exec(db, "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p')");

  // A fixed seed repeats the same pauses in each run, though thread timing still varies.
  std::mt19937 random(20261214);
  // Shared by all sensors and rounds, so a value is posted at most once and a stored temperature
  // identifies its post.
  std::atomic<int> next_value{1};
  std::mutex mutex;
  std::set<int> acknowledged;
  int attempts = 0;
  for (int kill_round = 0; kill_round < kKills; ++kill_round) {
    ServerProcess server(db);
    ASSERT_TRUE(server.ready()) << server.process().err();
    std::atomic<bool> stop{false};
    std::vector<std::thread> sensors;
    for (int s = 0; s < kSensors; ++s) {
      sensors.emplace_back([&, s] {
        std::string mac = "AABBCCDDEE0" + std::to_string(s);
        while (!stop) {
          int value = next_value++;
          std::string body = "{\"mac\":\"" + mac + "\",\"T\":" + std::to_string(value) + "}";
          HttpReply reply = http_request(server.port(), "POST", "/api/data", "u:p", body);
          std::lock_guard<std::mutex> lock(mutex);
          ++attempts;
          // A post cut off by the kill may or may not be stored; either is fine, so only a 200 is
          // held against the server.
          if (reply.status == 200) acknowledged.insert(value);
        }
      });
    }
    // Waits 300 to 799 ms: a draw of 1234 gives 300 + 234 = 534.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 500));
    // Killed before stop is set, so that the sensors are still posting when the process dies.
    ASSERT_EQ(kill(server.process().pid(), SIGKILL), 0);
    server.process().wait_exit();
    stop = true;
    // The threads hold references to this round's server and stop, so they must end before the
    // round does.
    for (std::thread& sensor : sensors) sensor.join();
  }

  // A last start recovers the log, as the next real start would.
  {
    ServerProcess server(db);
    ASSERT_TRUE(server.ready()) << server.process().err();
  }
  std::set<int> stored;
  std::string rows = fixture_db_query(db, "SELECT CAST(temperature AS INTEGER) FROM data");
  // For "7\n9" the first pass takes "7" and moves start to 2; the second finds no newline and
  // takes the rest.
  for (size_t start = 0; start < rows.size();) {
    size_t end = rows.find('\n', start);
    if (end == std::string::npos) end = rows.size();
    stored.insert(std::stoi(rows.substr(start, end - start)));
    start = end + 1;
  }
  // With few acknowledgements the loss check below would pass while proving little.
  ASSERT_GT(acknowledged.size(), 100u) << "the sensors hardly got through";
  int lost = 0;
  for (int value : acknowledged) lost += stored.count(value) ? 0 : 1;
  EXPECT_EQ(lost, 0) << "of " << acknowledged.size() << " acknowledged measurements";
  EXPECT_EQ(fixture_db_query(db, "PRAGMA integrity_check"), "ok");
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  RecordProperty("attempts", attempts);
}

}  // namespace
