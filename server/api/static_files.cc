#include "server/api/static_files.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/log.h"
#include "server/api/log_excerpt.h"
#include "server/core/log_handler.h"
#include "server/core/server.h"
#include "server/core/settings.h"

namespace {

constexpr const char* kOutsideRoot = "The path leaves the web root";

// True when a segment of `path` is "..", with either slash as the separator.
bool has_parent_segment(const char* path) {
  const char* segment = path;
  for (const char* p = path;; ++p) {
    if (*p == '/' || *p == '\\' || *p == '\0') {
      if (p - segment == 2 && segment[0] == '.' && segment[1] == '.') return true;
      if (*p == '\0') return false;
      segment = p + 1;
    }
  }
}

// The most bytes of a requested file name that a log line shows.
constexpr std::size_t kLoggedPathLimit = 256;

// Why a file that exists could not be read. GLib's own text quotes the file's full name, which
// would show where the web root lies on disk.
constexpr const char* kUnreadable = "The file cannot be read";

// Logs a miss of request path `path` (below the web root, never the root's own place on disk:
// every user can read the log).
void log_miss(const std::string& path, const char* reason) {
  // The path holds bytes anyone may send, as many as the request line takes: keep the log line
  // short and valid UTF-8.
  std::string shown = log_excerpt(path, kLoggedPathLimit);
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Failed opening file %s: %s", shown.c_str(), reason);
}

// The real path of `name`, with symbolic links resolved; nothing (errno set) when it is missing.
std::optional<std::string> real_path(const std::string& name) {
#ifdef G_OS_WIN32
  GCharPtr full(g_canonicalize_filename(name.c_str(), nullptr));
  if (!g_file_test(full.get(), G_FILE_TEST_EXISTS)) {
    errno = ENOENT;
    return std::nullopt;
  }
  return std::string(full.get());
#else
  char* resolved = realpath(name.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out = resolved;
  free(resolved);
  return out;
#endif
}

void static_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                    gpointer server) {
  tervolan_static_serve(*static_cast<TervolanServer*>(server), msg, path);
}

// The HTTP layer itself answers 400 to a path with ".." segments before any handler runs; for
// files outside /api such a request is answered like every other path that leaves the root.
void on_got_headers(SoupServerMessage* msg, gpointer) {
  TervolanLogPeer log_peer(msg);
  if (soup_server_message_get_status(msg) != SOUP_STATUS_BAD_REQUEST) return;
  GUri* uri = soup_server_message_get_uri(msg);
  if (!uri) return;
  GCharPtr decoded(g_uri_unescape_string(g_uri_get_path(uri), nullptr));
  if (!decoded || g_str_has_prefix(decoded.get(), "/api") || !has_parent_segment(decoded.get()))
    return;
  log_miss(decoded.get(), kOutsideRoot);
  tervolan_static_security_headers(soup_server_message_get_response_headers(msg));
  soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
  soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
}

}  // namespace

StaticReply static_file(const std::string& root, const char* path) {
  StaticReply reply;
  g_return_val_if_fail(path != nullptr, reply);
  std::string requested = path;
  if (requested.empty() || requested.back() == '/') requested += "index.html";
  std::string name = root + requested;
  if (has_parent_segment(path)) {
    log_miss(requested, kOutsideRoot);
    return reply;
  }
  std::optional<std::string> real_root = real_path(root);
  std::optional<std::string> real_name = real_path(name);
  if (!real_root || !real_name) {
    log_miss(requested, g_strerror(errno));
    return reply;
  }
  std::string inside = *real_root;
  if (inside.empty() || inside.back() != G_DIR_SEPARATOR) inside += G_DIR_SEPARATOR;
  if (real_name->compare(0, inside.size(), inside) != 0) {
    log_miss(requested, kOutsideRoot);
    return reply;
  }
  gchar* contents = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(real_name->c_str(), &contents, &size, &error)) {
    GErrorPtr owner(error);
    log_miss(requested, kUnreadable);
    return reply;
  }
  reply.body.reset(g_bytes_new_take(contents, size));
  GCharPtr type(
      g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(contents), size, nullptr));
  GCharPtr mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
  reply.content_type = mime ? mime.get() : "application/octet-stream";
  reply.status = 200;
  return reply;
}

void tervolan_static_serve(const TervolanServer& server, SoupServerMessage* msg, const char* path) {
  TervolanLogPeer log_peer(msg);
  StaticReply reply = static_file(server.settings().web_root(), path);
  tervolan_static_security_headers(soup_server_message_get_response_headers(msg));
  if (reply.status != SOUP_STATUS_OK) {
    soup_server_message_set_status(msg, reply.status, nullptr);
    soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
    return;
  }
  gsize size = 0;
  const void* data = g_bytes_get_data(reply.body.get(), &size);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, reply.content_type.c_str(), SOUP_MEMORY_COPY,
                                   static_cast<const char*>(data), size);
}

void tervolan_static_security_headers(SoupMessageHeaders* headers) {
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Content-Security-Policy", kTervolanStaticCsp);
  soup_message_headers_replace(headers, "X-Frame-Options", "DENY");
}

void tervolan_static_install(TervolanServer& server) {
  soup_server_add_handler(server.soup(), "/", static_handler, &server, nullptr);
  g_signal_connect(server.soup(), "request-started", G_CALLBACK(on_request_started), nullptr);
}
