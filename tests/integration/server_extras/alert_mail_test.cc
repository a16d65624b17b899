// Alert mail against a real SMTP server: the alert check in-process with the clock in the test's
// hand, and once through the real program, from a measurement posted over HTTP to the mail; and a
// relay that never answers, while sensors keep posting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/c_ptr.h"
#include "server/core/log_handler.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/jobs/alerts.h"
#include "server/startup.h"
#include "tests/integration/server_extras/smtp_sink.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr gint64 kNow = 1800000000;

// A mail relay that accepts connections and never says a word.
class SilentRelay {
 public:
  SilentRelay()
      : socket_(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                             nullptr)) {
    GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    GObjectPtr<GSocketAddress> any_port(g_inet_socket_address_new(loopback.get(), 0));
    if (!g_socket_bind(socket_.get(), any_port.get(), TRUE, nullptr) ||
        !g_socket_listen(socket_.get(), nullptr))
      return;
    GObjectPtr<GSocketAddress> bound(g_socket_get_local_address(socket_.get(), nullptr));
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
  }
  bool ready() const { return port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Takes a connection that has come in; false when none did within `timeout_ms`.
  bool accept(int timeout_ms) {
    if (!g_socket_condition_timed_wait(socket_.get(), G_IO_IN, gint64{timeout_ms} * 1000, nullptr,
                                       nullptr))
      return false;
    GSocket* client = g_socket_accept(socket_.get(), nullptr, nullptr);
    if (client) clients_.emplace_back(client);
    return client != nullptr;
  }
  // Hangs up on every client: they read the end of the stream.
  void close() {
    for (auto& client : clients_) g_socket_close(client.get(), nullptr);
    g_socket_close(socket_.get(), nullptr);
  }

 private:
  GObjectPtr<GSocket> socket_;
  std::vector<GObjectPtr<GSocket>> clients_;
  int port_ = 0;
};

class AlertMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink_.ready()) << "the SMTP test server (python3-aiosmtpd) did not start";
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    fixture_db_exec(db_, "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p')");
    server_.settings().db_path = db_;
    server_.settings().verbose = true;
    server_.settings().smtp_server = sink_.address();
    server_.settings().email_from = "tervolan@example.org";
    server_.settings().email_to = "ops@example.org";
    ASSERT_TRUE(server_.open_db());
    tervolan_log_handler_install();
    tervolan_log_handler_set_server(&server_);
  }
  void TearDown() override { tervolan_log_handler_set_server(nullptr); }

  // A device with e-mail alerts on, 0..30 °C, 0..200 kPa, 0..100 %, battery above 10 %.
  void add_device(int id, const std::string& name, bool email_alerts = true,
                  int remind_interval = 3600) {
    fixture_db_exec(db_,
                    "INSERT INTO devices (id, user_id, mac, name, temperature_max, "
                    "email_alerts, remind_interval) VALUES (" +
                        std::to_string(id) + ", 1, 'AABBCCDDEE" + std::to_string(10 + id) + "', " +
                        name + ", 30, " + (email_alerts ? "1" : "0") + ", " +
                        std::to_string(remind_interval) + ")");
  }
  void measure(int id, double t, double p = 100000, double h = 50) {
    fixture_db_exec(db_, "INSERT INTO data VALUES (" + std::to_string(id) + ", " +
                             std::to_string(kNow) + ", " + std::to_string(t) + ", " +
                             std::to_string(p) + ", " + std::to_string(h) + ")");
  }
  void battery(int id, double percent) {
    fixture_db_exec(db_, "INSERT INTO power (device_id, voltage, percent, alert) VALUES (" +
                             std::to_string(id) + ", 3300, " + std::to_string(percent) + ", 0)");
  }
  std::string stamp(int id) {
    return fixture_db_query(db_,
                            "SELECT email_timestamp FROM devices WHERE id = " + std::to_string(id));
  }
  std::string logs() {
    return fixture_db_query(db_, "SELECT level || ' ' || message FROM server_logs ORDER BY id");
  }
  // Runs one check and returns the mails received since the last call.
  std::vector<SmtpSink::Mail> tick(gint64 now) {
    check_alerts_at(server_, now);
    check_alerts_wait(server_);
    std::vector<SmtpSink::Mail> all = sink_.mails();
    std::vector<SmtpSink::Mail> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  SmtpSink sink_;
  TempDir dir_;
  std::string db_ = dir_.file("t.db");
  TervolanServer server_;
  size_t seen_ = 0;
};

TEST_F(AlertMailTest, TemperatureAlertMailsExactlyTheExpectedMessage) {
  add_device(1, "'Kitchen'");
  measure(1, 31);
  std::vector<SmtpSink::Mail> mails = tick(kNow);
  ASSERT_EQ(mails.size(), 1u);
  const SmtpSink::Mail& mail = mails[0];
  EXPECT_EQ(mail.from, "tervolan@example.org");
  EXPECT_EQ(mail.to, std::vector<std::string>{"ops@example.org"});
  EXPECT_EQ(mail.header("Subject"), "Tervolan alert");
  EXPECT_EQ(mail.header("From"), "tervolan@example.org");
  EXPECT_EQ(mail.header("To"), "ops@example.org");
  EXPECT_FALSE(mail.header("Date").empty());
  EXPECT_EQ(mail.body(), "Tervolan alert from device #1 (Kitchen)\r\nTemperature = 31!\r\n");
  EXPECT_EQ(stamp(1), std::to_string(kNow));
  EXPECT_EQ(logs(),
            "16 Warning: Sent alert on device 1\n"
            "64 Tervolan alert from device #1 (Kitchen)\nTemperature = 31!\n");
}

TEST_F(AlertMailTest, BodiesForPressureBothFlagsAndUnnamedDevices) {
  struct Case {
    const char* what;
    const char* name;
    double t, p, battery_level;
    const char* body;
  } cases[] = {
      {"pressure in kPa", "'Cellar'", 20, 250000, 80,
       "Tervolan alert from device #1 (Cellar)\r\nPressure = 250 kPa!\r\n"},
      {"both flags", "'Attic'", -3.5, 100000, 4,
       "Tervolan alert from device #1 (Attic)\r\nTemperature = -3.5!\r\nBattery level = 4!\r\n"},
      {"battery only, no name", "NULL", 20, 100000, 9.5,
       "Tervolan alert from device #1 (AABBCCDDEE11)\r\nBattery level = 9.5!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture_db_exec(db_, "DELETE FROM data; DELETE FROM power; DELETE FROM devices");
    add_device(1, c.name);
    measure(1, c.t, c.p);
    battery(1, c.battery_level);
    std::vector<SmtpSink::Mail> mails = tick(kNow);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].body(), c.body);
  }
}

TEST_F(AlertMailTest, LongDeviceNameStillReachesTheMailbox) {
  // 300 non-ASCII bytes become 1200 characters of escapes: more than a mail line may hold.
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xe6\xb8\xa9";
  std::string escaped;
  for (int i = 0; i < 100; ++i) escaped += "\\346\\270\\251";
  add_device(1, "'" + name + "'");
  measure(1, 31);
  std::vector<SmtpSink::Mail> mails = tick(kNow);
  ASSERT_EQ(mails.size(), 1u) << logs();
  EXPECT_EQ(mails[0].header("Content-Transfer-Encoding"), "quoted-printable");
  std::string body = mails[0].body();
  // Undone: the soft line breaks, and "=" written as "=3D" (the only byte here that needs it).
  for (size_t at = 0; (at = body.find("=\r\n", at)) != std::string::npos;) body.erase(at, 3);
  for (size_t at = 0; (at = body.find("=3D", at)) != std::string::npos; ++at) body.erase(at + 1, 2);
  EXPECT_EQ(body, "Tervolan alert from device #1 (" + escaped + ")\r\nTemperature = 31!\r\n");
}

TEST_F(AlertMailTest, ReminderIntervalSpacesTheMailsAndZeroMailsEveryTick) {
  add_device(1, "'Kitchen'", true, 3600);
  measure(1, 31);
  EXPECT_EQ(tick(kNow).size(), 1u);
  EXPECT_EQ(tick(kNow + 60).size(), 0u);
  EXPECT_EQ(tick(kNow + 3600).size(), 0u);  // not before the interval has fully passed
  EXPECT_EQ(tick(kNow + 3601).size(), 1u);
  EXPECT_EQ(stamp(1), std::to_string(kNow + 3601));

  fixture_db_exec(db_, "UPDATE devices SET remind_interval = 0");
  EXPECT_EQ(tick(kNow + 3661).size(), 1u);
  EXPECT_EQ(tick(kNow + 3721).size(), 1u);

  // A measurement back in range ends the mails.
  measure(1, 25);
  EXPECT_EQ(tick(kNow + 3781).size(), 0u);
}

TEST_F(AlertMailTest, RecipientsAreSplitAndTrimmed) {
  server_.settings().email_to = " first@example.org ,second@example.org  ";
  add_device(1, "'Kitchen'");
  measure(1, 31);
  std::vector<SmtpSink::Mail> mails = tick(kNow);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, (std::vector<std::string>{"first@example.org", "second@example.org"}));
  EXPECT_EQ(mails[0].header("To"), "first@example.org, second@example.org");
}

TEST_F(AlertMailTest, EachAlertingDeviceGetsItsOwnMailAndStamp) {
  add_device(1, "'One'");
  add_device(2, "'Two'");
  add_device(3, "'Quiet'");
  add_device(4, "'Muted'", false);
  measure(1, 31);
  measure(2, 35);
  measure(3, 20);
  measure(4, 99);
  std::vector<SmtpSink::Mail> mails = tick(kNow);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].body(), "Tervolan alert from device #1 (One)\r\nTemperature = 31!\r\n");
  EXPECT_EQ(mails[1].body(), "Tervolan alert from device #2 (Two)\r\nTemperature = 35!\r\n");
  EXPECT_EQ(fixture_db_query(db_, "SELECT id, email_timestamp FROM devices ORDER BY id"),
            "1|" + std::to_string(kNow) + "\n2|" + std::to_string(kNow) + "\n3|0\n4|0");
  // The device without e-mail alerts never gets one, whatever its flags.
  EXPECT_EQ(tick(kNow + 7200).size(), 2u);
  EXPECT_EQ(stamp(4), "0");
}

TEST_F(AlertMailTest, FailedSendsAreLoggedAndStillStamped) {
  int closed_port = free_port();
  struct Case {
    const char* what;
    std::optional<std::string> server, from, to;
    std::string log;
  } cases[] = {
      {"unreachable server", "127.0.0.1:" + std::to_string(closed_port), "tervolan@example.org",
       "ops@example.org",
       "16 Warning: Failed to open SMTP connection. Status: 2 (Failed to connect to the mail "
       "server)\n"},
      {"no server set", std::nullopt, "tervolan@example.org", "ops@example.org",
       "16 Warning: Failed to open SMTP connection. Status: 2 (Failed to connect to the mail "
       "server)\n"},
      {"recipient the client refuses", sink_.address(), "tervolan@example.org",
       "ops@example.org, not an address",
       "16 Warning: address_add() failed. Status: 9 (Invalid parameter)\n"},
      {"no recipient set", sink_.address(), "tervolan@example.org", std::nullopt,
       "16 Warning: mail() failed. Status: 9 (Invalid parameter)\n"},
      {"recipient the server refuses", sink_.address(), "tervolan@example.org",
       "ops@example.org, refused@example.org",
       "16 Warning: mail() failed. Status: 8 (SMTP server sent back an unexpected status "
       "code)\n"},
      {"no sender set", sink_.address(), std::nullopt, "ops@example.org",
       "16 Warning: No sender address set (email-from), alert mail not sent"},
  };
  add_device(1, "'Kitchen'");
  measure(1, 31);
  gint64 now = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture_db_exec(db_, "DELETE FROM server_logs");
    server_.settings().smtp_server = c.server;
    server_.settings().email_from = c.from;
    server_.settings().email_to = c.to;
    now += 7200;
    EXPECT_EQ(tick(now).size(), 0u);
    // No "Sent alert" line; the alert itself is still traced, so the operator sees what was lost.
    EXPECT_EQ(logs(), c.log + "\n64 Tervolan alert from device #1 (Kitchen)\nTemperature = 31!\n");
    EXPECT_EQ(stamp(1), std::to_string(now));
  }
}

TEST_F(AlertMailTest, MailGoesWithTheSettingsOfItsCheck) {
  add_device(1, "'Kitchen'");
  measure(1, 31);
  check_alerts_at(server_, kNow);
  // Changed (PATCH /api/config) while the mail is on its way: the mail keeps what the check saw.
  server_.settings().smtp_server = "127.0.0.1:" + std::to_string(free_port());
  server_.settings().email_to = "later@example.org";
  check_alerts_wait(server_);
  std::vector<SmtpSink::Mail> mails = sink_.mails();
  ASSERT_EQ(mails.size(), 1u) << logs();
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"ops@example.org"});
}

// The relay holds the mail for its whole time-out; the server answers sensors meanwhile.
TEST_F(AlertMailTest, SensorPostsAreAnsweredWhileTheRelayIsSilent) {
  SilentRelay relay;
  ASSERT_TRUE(relay.ready());
  server_.settings().smtp_server = relay.address();
  add_device(1, "'Kitchen'", true, 0);
  measure(1, 31);
  TervolanSettings settings = server_.settings();
  settings.port = free_port();
  std::unique_ptr<TervolanServer> server = tervolan_server_new(settings);
  ASSERT_TRUE(server->open_db());
  tervolan_log_handler_set_server(server.get());
  // Goes before the server: the worker is let go and the log no longer points at the server.
  struct Restore {
    SilentRelay& relay;
    TervolanServer& fixture_server;
    ~Restore() {
      relay.close();
      tervolan_log_handler_set_server(&fixture_server);
    }
  } restore{relay, server_};
  GError* error = nullptr;
  ASSERT_TRUE(server->start(&error)) << error_text(error);
  GErrorPtr error_owner(error);

  gint64 started = g_get_monotonic_time();
  check_alerts_at(*server, kNow);
  std::atomic<bool> done{false};
  std::vector<int> statuses;
  std::thread sensor([&] {
    for (int i = 0; i < 5; ++i)
      statuses.push_back(http_request(server->settings().port, "POST", "/api/data", "u:p",
                                      R"({"mac": "AABBCCDDEE11", "age": 0, "T": 32})")
                             .status);
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  sensor.join();
  gint64 answered = g_get_monotonic_time() - started;
  EXPECT_EQ(statuses, std::vector<int>(5, 200));
  // The relay's greeting may keep the mail for 15 s; the posts did not wait for it.
  EXPECT_LT(answered, 15 * G_USEC_PER_SEC);
  ASSERT_TRUE(relay.accept(1000)) << "the mail never reached the relay";

  // The next check leaves the device alone while its mail is still on the way.
  check_alerts_at(*server, kNow + 60);
  EXPECT_EQ(stamp(1), std::to_string(kNow));

  // The relay hangs up: the failure is logged as before, from the worker, and stored by the loop.
  relay.close();
  check_alerts_wait(*server);
  std::string stored = logs();
  EXPECT_NE(stored.find("16 Warning: Failed to open SMTP connection. Status: 6 (Failed to receive "
                        "bytes from the server)\n\n64 Tervolan alert from device #1 (Kitchen)\n"
                        "Temperature = 31!\n"),
            std::string::npos)
      << stored;
  EXPECT_EQ(stored.find("Sent alert"), std::string::npos);
}

// The whole road: a measurement posted to the real server, its alert timer, the mail.
TEST_F(AlertMailTest, RealServerMailsAnAlertWithinAMinute) {
  TempDir dir;
  std::string db = dir.file("server.db");
  fixture_db_create(db, kTervolanDbSchemaVersion);
  fixture_db_exec(db,
                  "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p');"
                  "INSERT INTO devices (id, user_id, mac, name, temperature_max, "
                  "email_alerts) VALUES (5, 1, 'A0B1C2D3E4F5', 'Greenhouse', 30, 1);"
                  "INSERT INTO config VALUES ('smtp-server', '" +
                      sink_.address() +
                      "'), "
                      "('email-from', 'tervolan@example.org'), "
                      "('email-to', 'gardener@example.org')");
  ServerProcess server(db);
  ASSERT_TRUE(server.ready()) << server.process().err();
  HttpReply posted = http_request(server.port(), "POST", "/api/data", "u:p",
                                  R"({"mac": "A0B1C2D3E4F5", "age": 0, "T": 42.5, "P": 101000,)"
                                  R"( "H": 40})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  // The alert timer fires once a minute.
  std::vector<SmtpSink::Mail> mails = sink_.wait_for(1, 75000);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"gardener@example.org"});
  EXPECT_EQ(mails[0].header("Subject"), "Tervolan alert");
  EXPECT_EQ(mails[0].body(),
            "Tervolan alert from device #5 (Greenhouse)\r\nTemperature = 42.5!\r\n");
  // The log line is written just after the mail was accepted.
  std::string line;
  for (int i = 0; i < 50 && line.empty(); ++i) {
    line =
        fixture_db_query(db, "SELECT message FROM server_logs WHERE message LIKE 'Warning: Sent%'");
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(line, "Warning: Sent alert on device 5");
}

}  // namespace
