/*
 * Fetches a JSON catalogue over HTTP, downloads the image it names when that version is not yet
 * recorded, and stores it under the web root once its MD5 digest matches. update_fw checks the
 * base URL and sends the first request; on_catalogue receives the reply and sends the second;
 * on_image writes, verifies and records the image. One heap-allocated FwUpdate carries the state
 * along this chain: each step releases it into the next request's user data, and the callback
 * takes ownership again. A step that returns early destroys it, and its destructor reports the end
 * through the callback given to update_fw.
 */
#include "server/jobs/firmware.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <climits>
#include <cstdio>
#include <memory>

#include "common/c_ptr.h"
#include "common/json_depth.h"
#include "common/log.h"
#include "server/core/server.h"
#include "server/core/settings.h"

namespace {

using GUriPtr = CPtr<GUri, g_uri_unref>;
using GChecksumPtr = CPtr<GChecksum, g_checksum_free>;

// Seconds a catalogue or image request may take.
constexpr guint kHttpTimeoutSeconds = 120;

// One update in flight; deleted when it ends.
struct FwUpdate {
  FwUpdate(TervolanServer& s, std::function<void()> d) : server(s), done(std::move(d)) {}

  TervolanServer& server;
  // Run by the destructor, so it fires once on whichever path ends the update; it may be empty.
  std::function<void()> done;
  // Kept here so that the session lives until the second request has finished; on_catalogue reuses
  // it for the image.
  GObjectPtr<SoupSession> session;
  std::string base;  // without trailing slashes
  int version = 0;
  std::string md5;
  std::string local_name;  // "/fw/<version>.bin"
  std::string local_path;  // www_path + local_name

  ~FwUpdate() {
    if (done) done();
  }
};

bool is_loopback_host(const char* host) {
  if (!host) return false;
  if (g_ascii_strcasecmp(host, "localhost") == 0) return true;
  GObjectPtr<GInetAddress> address(g_inet_address_new_from_string(host));
  return address && g_inet_address_get_is_loopback(address.get());
}

// Reads an integer member; absent or of another type reads 0, beyond int reads -1.
gint64 int_member(JsonObject* object, const char* name) {
  JsonNode* node = json_object_get_member(object, name);
  if (!node || json_node_get_value_type(node) != G_TYPE_INT64) return 0;
  gint64 value = json_node_get_int(node);
  // The -1 fails the version check in firmware_index_parse, where a plain cast could wrap:
  // 4294967302 would become 6 and pass as a real version.
  return value > INT_MAX || value < INT_MIN ? -1 : value;
}

std::string string_member(JsonObject* object, const char* name) {
  JsonNode* node = json_object_get_member(object, name);
  // The type check also covers JSON null, whose string would be a null pointer that std::string
  // must not be built from.
  if (!node || json_node_get_value_type(node) != G_TYPE_STRING) return "";
  return json_node_get_string(node);
}

// The MD5 of a file in lower-case hexadecimal, read in chunks; nothing when it cannot be read.
std::optional<std::string> file_md5(const std::string& path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GObjectPtr<GFileInputStream> in(g_file_read(file.get(), nullptr, nullptr));
  if (!in) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Failed opening stream to %s", path.c_str());
    return std::nullopt;
  }
  GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_MD5));
  guchar buffer[1024];
  for (;;) {
    GError* error = nullptr;
    gssize n =
        g_input_stream_read(G_INPUT_STREAM(in.get()), buffer, sizeof buffer, nullptr, &error);
    // A negative count is an error and zero the end of the file; an image of 5000 bytes needs at
    // least five reads of up to 1024.
    if (n < 0) {
      GErrorPtr owner(error);
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error->message);
      return std::nullopt;
    }
    if (n == 0) break;
    g_checksum_update(checksum.get(), buffer, n);
  }
  return std::string(g_checksum_get_string(checksum.get()));
}

// Writes `data` to a new private file beside `final_path`; its path, or nothing (logged).
std::optional<std::string> write_temporary(const std::string& final_path, GBytes* data) {
  // The name lies beside the final path, as in 6.bin.part-0badcafe, so the later move stays within
  // one directory. g_file_create refuses a name that already exists instead of overwriting it.
  GCharPtr suffix(g_strdup_printf(".part-%08x", g_random_int()));
  std::string path = final_path + suffix.get();
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GError* error = nullptr;
  GObjectPtr<GFileOutputStream> out(
      g_file_create(file.get(), G_FILE_CREATE_PRIVATE, nullptr, &error));
  gsize size = 0;
  const void* bytes = g_bytes_get_data(data, &size);
  bool ok = out &&
            g_output_stream_write_all(G_OUTPUT_STREAM(out.get()), bytes, size, nullptr, nullptr,
                                      &error) &&
            g_output_stream_close(G_OUTPUT_STREAM(out.get()), nullptr, &error);
  if (ok) return path;
  GErrorPtr owner(error);
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error_text(error));
  if (out) g_file_delete(file.get(), nullptr, nullptr);
  return std::nullopt;
}

// The reply body of a finished request, or nothing when the transport failed (logged).
GBytes* finish_request(SoupSession* session, GAsyncResult* result) {
  GError* error = nullptr;
  // Null means a transport failure. A 404 or 500 reply still has a body, so the callers check the
  // status themselves. The caller owns the result.
  GBytes* body = soup_session_send_and_read_finish(session, result, &error);
  if (!body) {
    GErrorPtr owner(error);
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error_text(error));
  }
  return body;
}

void on_image(GObject* source, GAsyncResult* result, gpointer data) {
  // Declared first and so destroyed last: the completion callback runs after the body and file
  // objects of this call are released.
  std::unique_ptr<FwUpdate> update(static_cast<FwUpdate*>(data));
  GBytesPtr body(finish_request(SOUP_SESSION(source), result));
  if (!body) return;
  SoupMessage* msg = soup_session_get_async_result_message(SOUP_SESSION(source), result);
  if (soup_message_get_status(msg) != SOUP_STATUS_OK) {
    printf("Download of firmware failed: %s\n", soup_message_get_reason_phrase(msg));
    fflush(stdout);
    return;
  }
  // The image goes to a temporary file first: only a verified image takes the final name, so a
  // bad download never blocks later attempts.
  std::optional<std::string> temporary = write_temporary(update->local_path, body.get());
  if (!temporary) return;
  GObjectPtr<GFile> file(g_file_new_for_path(temporary->c_str()));
  std::optional<std::string> digest = file_md5(*temporary);
  // The comparison is exact and file_md5 yields lower-case digits, so a digest written in upper
  // case counts as a mismatch.
  if (!digest || *digest != update->md5) {
    if (digest)
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Checksum mismatch: %s != %s", update->md5.c_str(),
                   digest->c_str());
    g_file_delete(file.get(), nullptr, nullptr);
    return;
  }
  GObjectPtr<GFile> target(g_file_new_for_path(update->local_path.c_str()));
  GError* error = nullptr;
  // Overwriting replaces a file left under this name without a record; the check before the
  // download asks the storage, not the directory.
  if (!g_file_move(file.get(), target.get(), G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr,
                   &error)) {
    GErrorPtr owner(error);
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error->message);
    g_file_delete(file.get(), nullptr, nullptr);
    return;
  }
  // The newest version is raised only after the row is stored. With 6 as the newest, a recorded 5
  // leaves it at 6.
  if (!update->server.storage().record_firmware({update->version, update->local_name, *digest}))
    return;
  // A catalogue that steps back to an older image never lowers the newest known version.
  if (update->version > update->server.latest_fw_version())
    update->server.set_latest_fw_version(update->version);
}

void on_catalogue(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FwUpdate> update(static_cast<FwUpdate*>(data));
  GBytesPtr body(finish_request(SOUP_SESSION(source), result));
  if (!body) return;
  SoupMessage* msg = soup_session_get_async_result_message(SOUP_SESSION(source), result);
  if (soup_message_get_status(msg) != SOUP_STATUS_OK) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Status code %u != 200 while checking firmware",
                 soup_message_get_status(msg));
    return;
  }
  gsize size = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
  std::optional<FirmwareIndex> index =
      firmware_index_parse(std::string_view(text ? text : "", size));
  if (!index) return;
  update->version = index->version;
  update->md5 = index->md5;
  std::optional<bool> known = update->server.storage().firmware_known(update->version);
  // No answer from the storage ends the update just as a known version does, so an image is
  // downloaded only when its version is positively unknown.
  if (!known || *known) return;

  std::optional<std::string> url = firmware_image_url(update->base, index->filename);
  if (!url) return;
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Downloading FW version %d from %s", update->version,
               url->c_str());
  // The stored name comes from the version, not from the catalogue's file name: sensor-6.0.bin
  // with version 6 becomes /fw/6.bin.
  update->local_name = "/fw/" + std::to_string(update->version) + ".bin";
  update->local_path = update->server.settings().web_root() + update->local_name;
  GUriPtr parsed(g_uri_parse(url->c_str(), G_URI_FLAGS_ENCODED, nullptr));
  GObjectPtr<SoupMessage> request(soup_message_new_from_uri(SOUP_METHOD_GET, parsed.get()));
  // Read before the call below, because arguments are evaluated in unspecified order and release()
  // empties `update`.
  SoupSession* session = update->session.get();
  soup_session_send_and_read_async(session, request.get(), G_PRIORITY_DEFAULT, nullptr, on_image,
                                   update.release());
}

}  // namespace

std::optional<FirmwareIndex> firmware_index_parse(std::string_view text) {
  if (tervolan_json_nested_too_deeply(text)) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Failed parsing firmware JSON");
    return std::nullopt;
  }
  GObjectPtr<JsonParser> parser(json_parser_new());
  GError* error = nullptr;
  // An empty view may have a null data pointer, while the parser wants a string; the length is
  // passed because a view need not end in a zero byte.
  if (!json_parser_load_from_data(parser.get(), text.empty() ? "" : text.data(),
                                  static_cast<gssize>(text.size()), &error)) {
    GErrorPtr owner(error);
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s", error->message);
    return std::nullopt;
  }
  gint64 version = 0;
  FirmwareIndex index;
  JsonNode* root = json_parser_get_root(parser.get());
  // Any other root leaves the version at 0 and both strings empty, which the check below rejects;
  // [1, 2] ends there.
  if (root && JSON_NODE_HOLDS_OBJECT(root)) {
    JsonObject* object = json_node_get_object(root);
    version = int_member(object, "version");
    index.filename = string_member(object, "filename");
    index.md5 = string_member(object, "md5");
  }
  if (index.filename.empty() || index.md5.empty() || version < 1) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Failed parsing firmware JSON");
    return std::nullopt;
  }
  index.version = static_cast<int>(version);
  return index;
}

std::optional<std::string> firmware_image_url(const std::string& base,
                                              const std::string& filename) {
  std::string url = base + "/fw/" + filename;
  // The file name comes from the catalogue: it may only add a path below /fw/ of the same server.
  GUriPtr parsed(g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  GUriPtr parsed_base(g_uri_parse(base.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!parsed || !parsed_base ||
      g_strcmp0(g_uri_get_host(parsed.get()), g_uri_get_host(parsed_base.get())) ||
      g_uri_get_port(parsed.get()) != g_uri_get_port(parsed_base.get())) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Invalid firmware download URL %s", url.c_str());
    return std::nullopt;
  }
  return url;
}

std::optional<std::string> firmware_catalogue_url(const std::string& base) {
  std::string trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  GUriPtr uri(g_uri_parse(trimmed.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  const char* scheme = uri ? g_uri_get_scheme(uri.get()) : nullptr;
  bool https = scheme && g_ascii_strcasecmp(scheme, "https") == 0;
  bool local_http = scheme && g_ascii_strcasecmp(scheme, "http") == 0 &&
                    is_loopback_host(g_uri_get_host(uri.get()));
  // A query or fragment is refused because the path is appended as text: after a base ending in ?x
  // it would become part of the query. The null test comes first, as the getters need a parsed
  // URI.
  if (!uri || !g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get()) ||
      g_uri_get_query(uri.get()) || g_uri_get_fragment(uri.get()) || !(https || local_http)) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                 "Invalid firmware URL %s (https, or http on a loopback address)", base.c_str());
    return std::nullopt;
  }
  return trimmed + "/fw/index.json";
}

void update_fw(TervolanServer& server, std::function<void()> done) {
  // Created before the first check, so that the early returns below run `done` too, in these cases
  // before update_fw itself returns.
  std::unique_ptr<FwUpdate> update(new FwUpdate(server, std::move(done)));
  const std::optional<std::string>& base = server.settings().firmware_url;
  if (!base || base->empty()) {
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "No firmware URL set, firmware check skipped");
    return;
  }
  std::optional<std::string> url = firmware_catalogue_url(*base);
  if (!url) return;
  update->base = url->substr(0, url->size() - std::string("/fw/index.json").size());
  std::string agent = std::string("tervoland/") + kTervolanVersion;
  update->session.reset(soup_session_new_with_options("timeout", kHttpTimeoutSeconds, "user-agent",
                                                      agent.c_str(), nullptr));
  GObjectPtr<SoupMessage> request(soup_message_new(SOUP_METHOD_GET, url->c_str()));
  if (!request) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Invalid firmware URL %s", base->c_str());
    return;
  }
  SoupSession* session = update->session.get();
  soup_session_send_and_read_async(session, request.get(), G_PRIORITY_DEFAULT, nullptr,
                                   on_catalogue, update.release());
}
