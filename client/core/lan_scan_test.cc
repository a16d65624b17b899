// The LAN scan: it never blocks the loop, probes a bounded number of addresses at once, and the
// lowest address that passes wins, whatever order the answers come in.
#include "client/core/lan_scan.h"

#include "client/core/testing/core_fixture.h"

namespace {

constexpr const char* kHelo = R"({"application":"tervolan","api":3,"revision":0,"age":1})";

class LanScanTest : public CoreTest {
 protected:
  void SetUp() override { g_setenv("TERVOLAN_LAN_ADDRESS", "127.0.0.77", TRUE); }
  void TearDown() override { g_setenv("TERVOLAN_LAN_ADDRESS", "127.0.0.1", TRUE); }
};

TEST_F(LanScanTest, SilentNetworkFinishesInSecondsWhileTheLoopRuns) {
  for (int i = 1; i <= 254; ++i) http->silent_host("127.0.0." + std::to_string(i));
  int ticks = 0;
  guint timer = g_timeout_add(
      50, [](gpointer n) -> gboolean { return ++*static_cast<int*>(n), G_SOURCE_CONTINUE; },
      &ticks);
  std::optional<bool> found;
  gint64 start = g_get_monotonic_time();
  ASSERT_TRUE(app->scan_lan([&](bool f) { found = f; }));
  EXPECT_FALSE(app->scan_lan());  // one scan at a time
  ASSERT_TRUE(run_until([&] { return found.has_value(); }, 30));
  double seconds = (g_get_monotonic_time() - start) / 1e6;
  g_source_remove(timer);
  EXPECT_FALSE(*found);
  EXPECT_EQ(http->requests().size(), 254u);
  EXPECT_LE(http->most_pending(), TervolanLanScan::kParallel);
  // 254 silent hosts at one second each would take over four minutes one after another.
  EXPECT_LT(seconds, 10);
  // The loop kept running all along: a 50 ms timer fired throughout.
  EXPECT_GE(ticks, static_cast<int>(seconds * 20 * 0.5));
  EXPECT_FALSE(app->scan().running());
  EXPECT_FALSE(app->server_found());
  EXPECT_EQ(listener.events.back(), "scan none");
}

TEST_F(LanScanTest, LowestPassingAddressWinsEvenWhenAHigherOneAnswersFirst) {
  // .5 answers late, .9 at once, the rest are silent: .5 must win.
  for (int i = 1; i <= 254; ++i)
    if (i != 5 && i != 9) http->silent_host("127.0.0." + std::to_string(i));
  http->on("GET http://127.0.0.5:8080/api/helo", TervolanHttpFake::Script{200, kHelo, 600});
  http->on("GET http://127.0.0.9:8080/api/helo", kHelo);
  std::optional<bool> found;
  ASSERT_TRUE(app->scan_lan([&](bool f) { found = f; }));
  ASSERT_TRUE(run_until([&] { return found.has_value(); }, 30));
  EXPECT_TRUE(*found);
  EXPECT_EQ(app->connection().server_address(), "127.0.0.5");
  EXPECT_EQ(text_setting("rest-addr"), "127.0.0.5");
  EXPECT_EQ(app->scan().range(), "127.0.0.1-254");
  // Nothing above the first 64 was probed: the winner was known before the window moved on.
  for (const TervolanHttpRequest& r : http->requests())
    EXPECT_LE(std::stoi(TervolanHttpFake::host_of(r.url).substr(8)), 64 + 5) << r.url;
}

TEST_F(LanScanTest, ScanningForgetsTheServerAndAStaleAnswerIsIgnored) {
  connect();
  http->on("GET http://127.0.0.3:8080/api/helo", TervolanHttpFake::Script{200, kHelo, 300});
  std::optional<bool> found;
  ASSERT_TRUE(app->scan_lan([&](bool f) { found = f; }));
  EXPECT_FALSE(app->server_found());
  EXPECT_EQ(listener.events.back(), "lost");
  ASSERT_TRUE(run_until([&] { return found.has_value(); }));
  EXPECT_TRUE(*found);
  EXPECT_EQ(app->connection().server_address(), "127.0.0.3");
}

TEST_F(LanScanTest, NoLocalAddressNoScan) {
  g_setenv("TERVOLAN_LAN_ADDRESS", "not an address", TRUE);
  EXPECT_FALSE(app->scan_lan());
  EXPECT_EQ(listener.warnings, std::vector<std::string>{"Cannot determine the local IPv4 address"});
  EXPECT_TRUE(http->requests().empty());
}

}  // namespace
