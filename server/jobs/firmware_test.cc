/*
 * Drives whole firmware updates against an HTTP server in the same process. DownloadServer answers
 * on a loopback port from a table of replies, and FirmwareTest points a server object with a
 * temporary database and web root at it. Client and download server share the main loop, so
 * run_update only has to turn it until the completion callback fires. A test sets the replies,
 * runs an update, then looks at the traces it left, such as request counts, database rows, files
 * in fw/ and logged messages.
 */
#include "server/jobs/firmware.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <map>
#include <string>

#include "common/c_ptr.h"
#include "server/core/log_handler.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "tests/support/fixture_db.h"
#include "tests/support/temp_dir.h"

namespace {

// The firmware download server: fixed replies by path, and a count of requests per path.
class DownloadServer {
 public:
  struct Reply {
    guint status = 200;
    std::string body;
  };

  DownloadServer() : soup_(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(soup_.get(), "/", handle, this, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system pick a free port; it is read back from the URI that the IPv4-only
    // listener yields.
    soup_server_listen_local(soup_.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
    EXPECT_EQ(error, nullptr);
    GSList* uris = soup_server_get_uris(soup_.get());
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::map<std::string, Reply> replies;
  std::map<std::string, int> hits;

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<DownloadServer*>(data);
    ++self->hits[path];
    auto it = self->replies.find(path);
    // Unlisted paths answer 404, which the missing-image test relies on.
    if (it == self->replies.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    soup_server_message_set_status(msg, it->second.status, nullptr);
    soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY,
                                     it->second.body.data(), it->second.body.size());
  }

  GObjectPtr<SoupServer> soup_;
  int port_ = 0;
};

std::string md5_of(const std::string& data) {
  GCharPtr hex(g_compute_checksum_for_data(
      G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(data.data()), data.size()));
  return hex.get();
}

// The strings are inserted without escaping, so they must hold no quotes or backslashes. The extra
// `notes` member checks that unknown members do no harm.
std::string catalogue(int version, const std::string& filename, const std::string& md5) {
  return "{\"version\": " + std::to_string(version) + ", \"filename\": \"" + filename +
         "\", \"md5\": \"" + md5 + "\", \"notes\": \"ignored\"}";
}

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.settings().db_path = db_;
    server_.settings().www_path = www_;
    server_.settings().verbose = true;
    server_.settings().firmware_url = download_.base();
    fixture_db_create(db_, kTervolanDbSchemaVersion);
    g_mkdir_with_parents((www_ + "/fw").c_str(), 0700);
    // The fixture database is created before this call, and the log handler gets the server only
    // after it, when there is an open database to write to.
    ASSERT_TRUE(server_.open_db());
    tervolan_log_handler_install();
    tervolan_log_handler_set_server(&server_);
  }
  // Runs before the members are destroyed, so the log handler does not keep a pointer to a dead
  // server.
  void TearDown() override { tervolan_log_handler_set_server(nullptr); }

  // Runs one update to its end on this thread's main loop.
  void run_update() {
    bool finished = false;
    // `finished` may be set before this returns, for instance with no URL configured; the loop
    // below then does not turn at all.
    update_fw(server_, [&] { finished = true; });
    // The iteration blocks until something is ready, so this timeout wakes it at 20 seconds to let
    // the deadline be checked.
    guint guard = g_timeout_add_seconds(
        20, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
    gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!finished && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(guard);
    ASSERT_TRUE(finished);
  }
  // Rows read as level and message: 16 is GLib's warning level (1 << 4) and 64 its info level (1
  // << 6).
  std::string logs() {
    return fixture_db_query(db_, "SELECT level || ' ' || message FROM server_logs ORDER BY id");
  }
  std::string firmware_rows() {
    return fixture_db_query(db_, "SELECT version, filename, md5 FROM firmware ORDER BY version");
  }
  // The names in fw/, sorted.
  std::string fw_files() {
    std::string names;
    GDir* dir = g_dir_open((www_ + "/fw").c_str(), 0, nullptr);
    if (!dir) return "<no fw>";
    std::vector<std::string> list;
    while (const char* name = g_dir_read_name(dir)) list.push_back(name);
    g_dir_close(dir);
    std::sort(list.begin(), list.end());
    for (const std::string& n : list) names += (names.empty() ? "" : " ") + n;
    return names;
  }

  // Declared first because the two paths below are built from it; being destroyed last, it also
  // outlives both servers.
  TempDir dir_;
  std::string db_ = dir_.file("t.db");
  std::string www_ = dir_.file("www");
  DownloadServer download_;
  TervolanServer server_;
};

TEST_F(FirmwareTest, NewVersionIsDownloadedVerifiedAndRecorded) {
  // Longer than the 1024-byte buffer in file_md5, so the digest spans several reads.
  const std::string image(5000, '\x5a');
  download_.replies["/fw/index.json"] = {200, catalogue(6, "sensor-6.0.bin", md5_of(image))};
  download_.replies["/fw/sensor-6.0.bin"] = {200, image};
  run_update();
  EXPECT_EQ(firmware_rows(), "6|/fw/6.bin|" + md5_of(image));
  EXPECT_EQ(read_file(www_ + "/fw/6.bin"), image);
  EXPECT_EQ(fw_files(), "6.bin");
  EXPECT_EQ(server_.latest_fw_version(), 6);
  // Comparing the whole log shows that a successful run logs this one line only.
  EXPECT_EQ(logs(), "64 Downloading FW version 6 from " + download_.base() + "/fw/sensor-6.0.bin");

  // Known now: the next run fetches only the catalogue.
  run_update();
  EXPECT_EQ(download_.hits["/fw/index.json"], 2);
  EXPECT_EQ(download_.hits["/fw/sensor-6.0.bin"], 1);

  // A catalogue stepping back to an older, unknown image records it without lowering the newest.
  download_.replies["/fw/index.json"] = {200, catalogue(5, "sensor-5.bin", md5_of("five"))};
  download_.replies["/fw/sensor-5.bin"] = {200, "five"};
  run_update();
  EXPECT_EQ(fw_files(), "5.bin 6.bin");
  // 5 > 6 is false, so the newest version stays at 6 although 5 is now recorded.
  EXPECT_EQ(server_.latest_fw_version(), 6);
}

TEST_F(FirmwareTest, FailuresRecordNothingAndLeaveNoFile) {
  const std::string image = "firmware image";
  std::string upper = md5_of(image);
  for (char& c : upper) c = g_ascii_toupper(c);
  struct Case {
    const char* what;
    DownloadServer::Reply index;
    DownloadServer::Reply file;
    bool fw_dir;
    std::string log;  // a line expected in server_logs
  } cases[] = {
      {"version 0",
       {200, catalogue(0, "f.bin", md5_of(image))},
       {200, image},
       true,
       "16 Warning: Failed parsing firmware JSON"},
      {"empty md5",
       {200, catalogue(3, "f.bin", "")},
       {200, image},
       true,
       "16 Warning: Failed parsing firmware JSON"},
      {"version of another type",
       {200, R"({"version": "3", "filename": "f.bin", "md5": "x"})"},
       {200, image},
       true,
       "16 Warning: Failed parsing firmware JSON"},
      {"not an object",
       {200, "[1, 2]"},
       {200, image},
       true,
       "16 Warning: Failed parsing firmware JSON"},
      {"nested deeper than any catalogue",
       {200, std::string(100000, '[') + std::string(100000, ']')},
       {200, image},
       true,
       "16 Warning: Failed parsing firmware JSON"},
      {"not JSON",
       {200, "<html>no</html>"},
       {200, image},
       true,
       "16 Warning: <data>:1:1: Parse error"},
      {"catalogue missing",
       {500, "x"},
       {200, image},
       true,
       "16 Warning: Status code 500 != 200 while checking firmware"},
      {"digest mismatch",
       {200, catalogue(3, "f.bin", upper)},
       {200, image},
       true,
       "16 Warning: Checksum mismatch: " + upper + " != " + md5_of(image)},
      {"no fw directory",
       {200, catalogue(3, "f.bin", md5_of(image))},
       {200, image},
       false,
       "16 Warning: Error opening file"},
  };
  // The cases share one fixture. That works because a failed update records nothing, so version 3
  // is still unknown when a later case offers it again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture_db_exec(db_, "DELETE FROM server_logs");
    // g_rmdir removes only an empty directory, so this depends on the earlier cases having left no
    // file.
    if (!c.fw_dir) g_rmdir((www_ + "/fw").c_str());
    download_.replies["/fw/index.json"] = c.index;
    download_.replies["/fw/f.bin"] = c.file;
    run_update();
    // Searched anywhere in the log, since cases that get as far as the download log an info line
    // first.
    EXPECT_NE(logs().find(c.log), std::string::npos) << logs();
    EXPECT_EQ(firmware_rows(), "");
    EXPECT_EQ(server_.latest_fw_version(), 0);
    EXPECT_EQ(fw_files(), c.fw_dir ? "" : "<no fw>");
    g_mkdir_with_parents((www_ + "/fw").c_str(), 0700);
  }
}

TEST_F(FirmwareTest, MissingImageIsReportedOnStandardOutput) {
  download_.replies["/fw/index.json"] = {200, catalogue(4, "gone.bin", md5_of("x"))};
  // A bad status for the image is printed to standard output, not logged, so the test captures it.
  testing::internal::CaptureStdout();
  run_update();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Download of firmware failed: Not Found\n");
  EXPECT_EQ(firmware_rows(), "");
  EXPECT_EQ(fw_files(), "");
}

TEST_F(FirmwareTest, BadDownloadDoesNotBlockTheNextAttempt) {
  const std::string image = "good image";
  download_.replies["/fw/index.json"] = {200, catalogue(8, "f8.bin", md5_of(image))};
  // The digest of this body differs from the catalogue's, so the temporary file is deleted and
  // version 8 stays unrecorded, leaving the second run free to fetch it again.
  download_.replies["/fw/f8.bin"] = {200, "truncated"};
  run_update();
  EXPECT_EQ(firmware_rows(), "");
  download_.replies["/fw/f8.bin"] = {200, image};
  run_update();
  EXPECT_EQ(firmware_rows(), "8|/fw/8.bin|" + md5_of(image));
  EXPECT_EQ(read_file(www_ + "/fw/8.bin"), image);
}

TEST_F(FirmwareTest, UrlSettingDecidesWhetherAndWhereToAsk) {
  // Version 0 is rejected by the parser, so an accepted URL ends with that warning and no image is
  // requested.
  download_.replies["/fw/index.json"] = {200, catalogue(0, "", "")};
  struct Case {
    std::optional<std::string> url;
    int requests;
    const char* log;
  } cases[] = {
      {std::nullopt, 0, "64 No firmware URL set, firmware check skipped"},
      {"", 0, "64 No firmware URL set, firmware check skipped"},
      {"http://firmware.example.org", 0,
       "16 Warning: Invalid firmware URL http://firmware.example.org"},
      {"ftp://127.0.0.1", 0, "16 Warning: Invalid firmware URL ftp://127.0.0.1"},
      {"not a url", 0, "16 Warning: Invalid firmware URL not a url"},
      {download_.base() + "/", 1, "16 Warning: Failed parsing firmware JSON"},
      {"http://localhost:" + download_.base().substr(download_.base().rfind(':') + 1), 1,
       "16 Warning: Failed parsing firmware JSON"},
      {"http://127.0.0.1:1", 0, "16 Warning: "},  // nothing listens: the transport error is logged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("(unset)"));
    fixture_db_exec(db_, "DELETE FROM server_logs");
    download_.hits.clear();
    server_.settings().firmware_url = c.url;
    run_update();
    // Indexing a path that was not requested creates an entry of 0, which matches the cases
    // expecting none.
    EXPECT_EQ(download_.hits["/fw/index.json"], c.requests);
    // rfind with position 0 matches only at the start, so the expected text must open the log.
    EXPECT_EQ(logs().rfind(c.log, 0), 0u) << logs();
  }
  EXPECT_EQ(firmware_catalogue_url("https://fw.example.org:8443/"),
            "https://fw.example.org:8443/fw/index.json");
}

}  // namespace
