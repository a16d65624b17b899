// The firmware catalogue through the real program: a loopback download server, the cron timer,
// the image served from the web root and the upgrade offered to older devices.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "common/c_ptr.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/json_path.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// A download server on a loopback port, run by a thread of its own; replies are fixed by path.
class DownloadServer {
 public:
  // With `tls_pem` (certificate and key) the server speaks HTTPS.
  explicit DownloadServer(std::map<std::string, std::string> files, const char* tls_pem = nullptr)
      : files_(std::move(files)), tls_pem_(tls_pem) {
    // The constructor blocks until run() publishes its port, so base() works as soon as the object
    // exists, and context_ and loop_, set earlier on that thread, are visible to the destructor.
    std::promise<int> port;
    std::future<int> ready = port.get_future();
    // Started in the body, not the initializer list: thread_ is declared before context_, loop_
    // and port_, whose initializers could otherwise overwrite what run() has set.
    thread_ = std::thread([this, &port] { run(port); });
    port_ = ready.get();
  }
  ~DownloadServer() {
    // The context is owned by the server thread, so the quit call is queued there and takes effect
    // inside g_main_loop_run(), even if the object is destroyed before the loop has started.
    // Joining afterwards keeps files_ alive until the last handler has returned.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  std::string base() const {
    return (tls_pem_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
  }
  int requests() const { return requests_; }

 private:
  void run(std::promise<int>& port) {
    context_ = g_main_context_new();
    // This also acquires the context for the thread. libsoup attaches its listening sockets to the
    // thread-default context; without this they would wait on the global one instead of the loop
    // run below.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    SoupServer* soup = soup_server_new(nullptr, nullptr);
    auto options = SOUP_SERVER_LISTEN_IPV4_ONLY;
    if (tls_pem_) {
      GError* error = nullptr;
      GTlsCertificate* certificate = g_tls_certificate_new_from_file(tls_pem_, &error);
      EXPECT_NE(certificate, nullptr) << error_text(error);
      soup_server_set_tls_certificate(soup, certificate);
      g_clear_object(&certificate);
      g_clear_error(&error);
      options = SoupServerListenOptions(options | SOUP_SERVER_LISTEN_HTTPS);
    }
    soup_server_add_handler(soup, "/", handle, this, nullptr);
    soup_server_listen_local(soup, 0, options, nullptr);
    // Port 0 let the kernel choose, so the real port is read back here; an empty list, after a
    // failed listen, gives 0. The socket already listens when the port is published, so an early
    // connection waits in the backlog until the loop runs.
    GSList* uris = soup_server_get_uris(soup);
    port.set_value(uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0);
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    g_main_loop_run(loop_);
    g_object_unref(soup);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<DownloadServer*>(data);
    // Counted before the lookup, so a path answered 404 counts too. The test thread reads the
    // counter while this one runs, hence the atomic.
    ++self->requests_;
    auto it = self->files_.find(path);
    if (it == self->files_.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY,
                                     it->second.data(), it->second.size());
  }

  std::map<std::string, std::string> files_;
  // Borrowed, not copied: the string must outlive the server, since run() and base() both read it.
  const char* tls_pem_;
  std::atomic<int> requests_{0};
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int port_ = 0;
};

TEST(FirmwareDownload, NewImageIsServedAndOfferedToOlderDevices) {
  const std::string image = std::string("\xe9\x00firmware v6", 13) + std::string(3000, '\x11');
  GCharPtr md5(g_compute_checksum_for_data(
      G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(image.data()), image.size()));
  // The index names the file sensor-6.bin, yet the test expects it under /fw/6.bin: the published
  // name follows the version, not the index. The checksum is taken from the very bytes served, so
  // the two agree.
  DownloadServer download({{"/fw/index.json", R"({"version": 6, "filename": "sensor-6.bin", )"
                                              R"("md5": ")" +
                                                  std::string(md5.get()) + "\"}"},
                           {"/fw/sensor-6.bin", image}});
  GCharPtr md5_of_7(g_compute_checksum_for_string(G_CHECKSUM_MD5, "seven", -1));
  // Runs from the start but stays unused until its address is written to the config table below.
  DownloadServer later({{"/fw/index.json", R"({"version": 7, "filename": "s7.bin", "md5": ")" +
                                               std::string(md5_of_7.get()) + "\"}"},
                        {"/fw/s7.bin", "seven"}});
  TempDir dir;
  std::string db = dir.file("t.db");
  std::string www = dir.file("www");
  g_mkdir_with_parents((www + "/fw").c_str(), 0700);
  fixture_db_create(db, kTervolanDbSchemaVersion);
  // One device on each side of the new version: 5 is older than 6 and should get the offer, 6 is
  // current and should not.
  fixture_db_exec(db,
                  "INSERT INTO users (id, name, pass) VALUES (1, 'u', 'p');"
                  "INSERT INTO devices (id, user_id, mac, firmware_version) VALUES "
                  "(1, 1, 'A0A0A0A0A0A1', 5), (2, 1, 'A0A0A0A0A0A2', 6)");
  // Polls up to 100 times, 100 ms apart, so about 10 seconds at most. It returns the last rows
  // read, so after a timeout the failed comparison shows what was there. Columns are joined by "|"
  // and rows by a newline.
  auto wait_recorded = [&](const std::string& expected) {
    std::string recorded;
    for (int i = 0; i < 100 && recorded != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      recorded = fixture_db_query(db, "SELECT version, filename, md5 FROM firmware");
    }
    return recorded;
  };
  {
    // The block ends this server before the stored address is edited and a second one opens the
    // same database.
    ServerProcess server(db, {"--www-path", www, "--cron-interval", "1", "--firmware-url",
                              download.base(), "--save-config"});
    ASSERT_TRUE(server.ready()) << server.process().err();
    EXPECT_EQ(wait_recorded("6|/fw/6.bin|" + std::string(md5.get())),
              "6|/fw/6.bin|" + std::string(md5.get()));

    HttpReply file = http_request(server.port(), "GET", "/fw/6.bin");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, image);
    EXPECT_EQ(file.header("content-type"), "application/octet-stream");

    HttpReply older = http_request(server.port(), "GET", "/api/devices?device=1", "u:p");
    EXPECT_EQ(json_at(older.body, "firmware_upgrade"), "6") << older.body;
    HttpReply current = http_request(server.port(), "GET", "/api/devices?device=2", "u:p");
    EXPECT_EQ(json_at(current.body, "firmware_upgrade"), "<missing>") << current.body;
  }
  // The download server is a stored setting like the others; the next start uses the stored one.
  EXPECT_EQ(fixture_db_query(db, "SELECT value FROM config WHERE key = 'firmware-url'"),
            download.base());
  fixture_db_exec(db,
                  "UPDATE config SET value = '" + later.base() + "' WHERE key = 'firmware-url'");
  // Neither the web root nor the download address is given, so both must come from what
  // --save-config stored.
  ServerProcess server(db, {"--cron-interval", "1"});
  ASSERT_TRUE(server.ready()) << server.process().err();
  // The row for version 6 must survive the arrival of 7, so both are expected.
  std::string both = "6|/fw/6.bin|" + std::string(md5.get()) + "\n7|/fw/7.bin|" + md5_of_7.get();
  EXPECT_EQ(wait_recorded(both), both);
  // Device 2 got no offer while 6 was the newest image; with 7 recorded it counts as older.
  HttpReply upgrade = http_request(server.port(), "GET", "/api/devices?device=2", "u:p");
  EXPECT_EQ(json_at(upgrade.body, "firmware_upgrade"), "7") << upgrade.body;
}

TEST(FirmwareDownload, HttpsNeedsACertificateTheSystemTrusts) {
  // The index is present at the path the first test uses, so a failure cannot be put down to a
  // 404.
  DownloadServer download(
      {{"/fw/index.json", R"({"version": 6, "filename": "f.bin", "md5": "x"})"}},
      TERVOLAN_EXTRAS_DIR "/untrusted_cert.pem");
  TempDir dir;
  std::string db = dir.file("t.db");
  fixture_db_create(db, kTervolanDbSchemaVersion);
  ServerProcess server(
      db, {"--www-path", dir.path(), "--cron-interval", "1", "--firmware-url", download.base()});
  ASSERT_TRUE(server.ready()) << server.process().err();
  std::string warning;
  // Level 16 is GLib's G_LOG_LEVEL_WARNING. The loop ends at the first such message or after about
  // 10 seconds, when the empty text fails the check below.
  for (int i = 0; i < 100 && warning.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    warning = fixture_db_query(db, "SELECT message FROM server_logs WHERE level = 16 LIMIT 1");
  }
  // The self-signed certificate is refused before any request is made.
  EXPECT_NE(warning.find("TLS certificate"), std::string::npos) << warning;
  EXPECT_EQ(download.requests(), 0);
  EXPECT_EQ(fixture_db_query(db, "SELECT count(*) FROM firmware"), "0");
}

}  // namespace
