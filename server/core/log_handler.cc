#include "server/core/log_handler.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "common/c_ptr.h"
#include "server/core/server.h"
#include "server/core/settings.h"

namespace {

// Lines other threads may leave waiting for the loop; more are counted and reported, not kept.
constexpr size_t kMaxPending = 4096;
// Enough of a source position ("server/api/static_files.cc:33") to tell the callers apart; the
// end holds the file name and line.
constexpr size_t kMaxPositionKey = 128;

TervolanServer* g_log_server = nullptr;
// The thread that runs the main loop and alone touches the database; null until a server is set.
std::atomic<GThread*> g_log_thread{nullptr};
thread_local TervolanLogPeer* g_peer = nullptr;
std::unique_ptr<TervolanLogLimiter> g_limiter = std::make_unique<TervolanLogLimiter>();

struct PendingLine {
  GLogLevelFlags level;
  std::string message;
};

std::mutex g_pending_mutex;
std::deque<PendingLine> g_pending;
guint64 g_pending_lost = 0;
bool g_drain_scheduled = false;

void store_or_print(GLogLevelFlags level, const std::string& text) {
  if (g_log_server && g_log_server->can_store_log()) {
    g_log_server->log(level, text.c_str());
    return;
  }
  FILE* out = level == G_LOG_LEVEL_MESSAGE ? stdout : stderr;
  fprintf(out, "%s\n", text.c_str());
  fflush(out);
}

// The source position in front of the first ": ", or the start of a message without one.
std::string position_of(const char* message) {
  if (!message) return "";
  const char* end = strstr(message, ": ");
  size_t length = end ? static_cast<size_t>(end - message) : strlen(message);
  size_t skip = length > kMaxPositionKey ? length - kMaxPositionKey : 0;
  return std::string(message + skip, length - skip);
}

// Formats, limits and stores one line on the loop thread; `peer` is null outside requests.
void emit(GLogLevelFlags level, const char* message, TervolanLogPeer* peer) {
  std::optional<std::string> text =
      tervolan_log_format(level, message, g_log_server && g_log_server->settings().verbose);
  if (!text) return;
  if (peer) {
    std::optional<guint64> dropped =
        g_limiter->admit(peer->key(), position_of(message), g_get_monotonic_time());
    if (!dropped) return;
    if (*dropped > 0) {
      GCharPtr note(g_strdup_printf(" [%" G_GUINT64_FORMAT " similar lines from %s dropped]",
                                    *dropped, peer->key().c_str()));
      tervolan_log_bound(*text, kTervolanLogMaxLine - strlen(note.get()));
      text->append(note.get());
    }
  }
  store_or_print(level, *text);
}

gboolean drain_pending(gpointer) {
  tervolan_log_flush();
  return G_SOURCE_REMOVE;
}

// Another thread's line waits for the loop, which formats and stores it.
void hand_to_loop(GLogLevelFlags level, const char* message) {
  std::lock_guard lock(g_pending_mutex);
  if (g_pending.size() >= kMaxPending) {
    ++g_pending_lost;
    return;
  }
  g_pending.push_back({level, message ? message : ""});
  if (g_drain_scheduled) return;
  g_drain_scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_pending, nullptr, nullptr);
}

void handle_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  // Our own lines carry a source position; a library's (a log domain of its own) do not, so the
  // domain stands in for it and the whole text is kept.
  std::string with_domain;
  if (domain && message) {
    with_domain = std::string(domain) + ": " + message;
    message = with_domain.c_str();
  }
  GThread* loop_thread = g_log_thread.load();
  if (loop_thread && g_thread_self() != loop_thread) {
    hand_to_loop(level, message);
    return;
  }
  emit(level, message, g_peer);
}

}  // namespace

void tervolan_log_handler_install() {
  g_log_set_default_handler(handle_log, nullptr);
}

void tervolan_log_handler_set_server(TervolanServer* server) {
  tervolan_log_flush();
  g_log_server = server;
  g_log_thread = g_thread_self();
}

void tervolan_log_flush() {
  std::deque<PendingLine> lines;
  guint64 lost = 0;
  {
    std::lock_guard lock(g_pending_mutex);
    lines.swap(g_pending);
    std::swap(lost, g_pending_lost);
    g_drain_scheduled = false;
  }
  for (const PendingLine& line : lines) emit(line.level, line.message.c_str(), nullptr);
  if (lost > 0) {
    GCharPtr text(g_strdup_printf("Warning: %" G_GUINT64_FORMAT
                                  " log lines of other threads were lost (too many waiting)",
                                  lost));
    store_or_print(G_LOG_LEVEL_WARNING, text.get());
  }
}

void tervolan_log_set_limits(const TervolanLogLimiter::Rules& rules) {
  g_limiter = std::make_unique<TervolanLogLimiter>(rules);
}

std::optional<std::string> tervolan_log_format(GLogLevelFlags level, const char* message,
                                               bool verbose) {
  if (level != G_LOG_LEVEL_WARNING && level != G_LOG_LEVEL_MESSAGE &&
      !(level == G_LOG_LEVEL_INFO && verbose))
    return std::nullopt;
  std::string text = level == G_LOG_LEVEL_WARNING ? "Warning: " : "";
  // Drop the source position and its separator; the rest is the message, whole.
  const char* rest = message ? strstr(message, ": ") : nullptr;
  if (!rest) return text;
  text.append(rest + 2);
  tervolan_log_bound(text, kTervolanLogMaxLine);
  return text;
}

void tervolan_log_bound(std::string& text, size_t max) {
  if (text.size() <= max) return;
  GCharPtr marker(g_strdup_printf(" [... cut, %zu bytes in all]", text.size()));
  size_t marker_size = strlen(marker.get());
  size_t keep = max > marker_size ? max - marker_size : 0;
  // Never split a character: step back over UTF-8 continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text.append(marker.get(), std::min(marker_size, max));
}

TervolanLogPeer::TervolanLogPeer(SoupServerMessage* msg) : msg_(msg), previous_(g_peer) {
  g_peer = this;
}

TervolanLogPeer::TervolanLogPeer(std::string key) : key_(std::move(key)), previous_(g_peer) {
  g_peer = this;
}

TervolanLogPeer::~TervolanLogPeer() {
  g_peer = previous_;
}

const std::string& TervolanLogPeer::key() {
  if (!key_) {
    GSocketAddress* address = msg_ ? soup_server_message_get_remote_address(msg_) : nullptr;
    key_ = address ? tervolan_log_peer_key(address) : "unknown";
  }
  return *key_;
}
