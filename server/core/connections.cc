#include "server/core/connections.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

#include "common/log.h"

namespace {

// The allocator keeps what it is given back in small pieces (request bodies arrive in 8 KiB
// ones, and each connection holds some 20 KiB of buffers), so after a crowd of connections or a
// burst of large bodies the process would stay at its peak. The heap's free pages are returned
// to the system once this much request body has been freed, or once the connections held have
// dropped to half their peak, by this many at least; a steady load does neither.
constexpr gsize kTrimAfterBytes = 8 * 1024 * 1024;
constexpr size_t kTrimAfterConnections = 256;
// The books are checked this often at most, and at least four times per shortest bound.
constexpr gint64 kMaxSweepMs = 1000;
constexpr gint64 kMinSweepMs = 5;

GQuark key_quark() {
  return g_quark_from_static_string("tervolan-connection");
}

}  // namespace

size_t tervolan_raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // The kernel refuses an unlimited soft limit for descriptors; a million is far beyond need.
  rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 1 << 20);
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
    else
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Cannot raise the descriptor limit from %llu to %llu",
                   static_cast<unsigned long long>(limit.rlim_cur),
                   static_cast<unsigned long long>(wanted));
  }
  return static_cast<size_t>(limit.rlim_cur);
}

size_t tervolan_connection_cap(size_t descriptors) {
  if (descriptors > 2 * kTervolanReservedDescriptors)
    return descriptors - kTervolanReservedDescriptors;
  return std::max<size_t>(descriptors / 2, 1);
}

TervolanConnections::TervolanConnections(SoupServer* soup, const TervolanConnectionLimits& limits)
    : soup_(soup), limits_(limits) {
  if (limits_.max_connections == 0) {
    rlimit limit{};
    size_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    limits_.max_connections = tervolan_connection_cap(descriptors);
  }
  gint64 shortest = std::min({limits_.headers_ms, limits_.body_ms, limits_.reply_stall_ms});
  gint64 sweep_ms = std::clamp(shortest / 4, kMinSweepMs, kMaxSweepMs);
  sweep_us_ = sweep_ms * 1000;
  last_sweep_ = g_get_monotonic_time();
  sweeper_ = g_timeout_source_new(static_cast<guint>(sweep_ms));
  g_source_set_callback(sweeper_, on_sweep, this, nullptr);
  g_source_attach(sweeper_, g_main_context_get_thread_default());
  g_signal_connect(soup_, "request-started", G_CALLBACK(on_request_started), this);
}

TervolanConnections::~TervolanConnections() {
  g_source_destroy(sweeper_);
  g_source_unref(sweeper_);
  g_signal_handlers_disconnect_by_data(soup_, this);
  for (auto& [remote, entry] : entries_)
    if (entry.msg) g_signal_handlers_disconnect_by_data(entry.msg.get(), this);
}

bool TervolanConnections::admit(GSocket* socket, GSocketAddress* remote) {
  if (held_ >= limits_.max_connections) {
    if (!at_cap_) {
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                   "Holding %zu connections, the most allowed; the ones waiting longest for a "
                   "request make room for new ones, new ones are refused while none waits",
                   held_);
      at_cap_ = true;
    }
    if (waiting_.empty()) {
      ++refused_;
      ++episode_refused_;
      return false;
    }
    close(entries_.at(waiting_.front()));
    ++evicted_;
    ++episode_evicted_;
  }
  auto [it, inserted] = entries_.try_emplace(remote);
  if (!inserted) return true;
  it->second.socket.reset(G_SOCKET(g_object_ref(socket)));
  it->second.remote.reset(G_SOCKET_ADDRESS(g_object_ref(remote)));
  ++held_;
  peak_held_ = std::max(peak_held_, held_);
  enter(it->second, Phase::kRequest, limits_.headers_ms);
  return true;
}

void TervolanConnections::forget(GSocketAddress* remote) {
  drop(remote);
}

void TervolanConnections::on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  // soup_server_message_get_socket() is null for connections handed over as streams.
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  auto it = books->entries_.find(remote);
  if (it == books->entries_.end() || it->second.closing) return;
  Entry& entry = it->second;
  // The previous request of a kept-alive connection is over; only the new one is followed.
  if (entry.msg) g_signal_handlers_disconnect_by_data(entry.msg.get(), books);
  entry.msg.reset(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
  entry.body_bytes = 0;
  g_object_set_qdata(G_OBJECT(msg), key_quark(), remote);
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), books);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), books);
  g_signal_connect(msg, "got-body", G_CALLBACK(on_got_body), books);
  g_signal_connect(msg, "wrote-headers", G_CALLBACK(on_wrote), books);
  g_signal_connect(msg, "wrote-body-data", G_CALLBACK(on_wrote_data), books);
  g_signal_connect(msg, "finished", G_CALLBACK(on_finished), books);
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_disconnected), books);
  books->enter(entry, Phase::kRequest, books->limits_.headers_ms);
}

TervolanConnections::Entry* TervolanConnections::find(SoupServerMessage* msg) {
  auto* remote = static_cast<GSocketAddress*>(g_object_get_qdata(G_OBJECT(msg), key_quark()));
  auto it = entries_.find(remote);
  if (it == entries_.end() || it->second.msg.get() != msg || it->second.closing) return nullptr;
  return &it->second;
}

void TervolanConnections::on_got_headers(SoupServerMessage* msg, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  if (Entry* entry = books->find(msg)) books->enter(*entry, Phase::kBody, books->limits_.body_ms);
}

void TervolanConnections::on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  if (Entry* entry = books->find(msg)) entry->body_bytes += g_bytes_get_size(chunk);
}

void TervolanConnections::on_got_body(SoupServerMessage* msg, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  if (Entry* entry = books->find(msg)) books->enter(*entry, Phase::kHandling, 0);
}

void TervolanConnections::on_wrote(SoupServerMessage* msg, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  if (Entry* entry = books->find(msg))
    books->enter(*entry, Phase::kReply, books->limits_.reply_stall_ms);
}

void TervolanConnections::on_wrote_data(SoupServerMessage* msg, guint, gpointer self) {
  on_wrote(msg, self);
}

void TervolanConnections::on_finished(SoupServerMessage* msg, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  Entry* entry = books->find(msg);
  if (!entry) return;
  books->released_bytes_ += entry->body_bytes;
  entry->body_bytes = 0;
  // Either the next request starts (kept alive) or libsoup closes the connection now.
  books->enter(*entry, Phase::kHandling, 0);
}

void TervolanConnections::on_disconnected(SoupServerMessage* msg, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  auto* remote = static_cast<GSocketAddress*>(g_object_get_qdata(G_OBJECT(msg), key_quark()));
  auto it = books->entries_.find(remote);
  if (it != books->entries_.end() && it->second.msg.get() == msg) books->drop(remote);
}

void TervolanConnections::enter(Entry& entry, Phase phase, gint64 bound_ms) {
  stop_waiting(entry);
  entry.phase = phase;
  entry.deadline = bound_ms > 0 ? g_get_monotonic_time() + bound_ms * 1000 : 0;
  if (phase == Phase::kRequest) {
    entry.waiting = waiting_.insert(waiting_.end(), entry.remote.get());
    entry.waits = true;
  }
}

void TervolanConnections::stop_waiting(Entry& entry) {
  if (!entry.waits) return;
  waiting_.erase(entry.waiting);
  entry.waits = false;
}

void TervolanConnections::close(Entry& entry) {
  stop_waiting(entry);
  entry.closing = true;
  entry.deadline = 0;
  --held_;
  g_socket_shutdown(entry.socket.get(), TRUE, TRUE, nullptr);
}

void TervolanConnections::drop(GSocketAddress* remote) {
  auto it = entries_.find(remote);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  stop_waiting(entry);
  if (!entry.closing) --held_;
  released_bytes_ += entry.body_bytes;
  if (entry.msg) g_signal_handlers_disconnect_by_data(entry.msg.get(), this);
  entries_.erase(it);
}

gboolean TervolanConnections::on_sweep(gpointer self) {
  static_cast<TervolanConnections*>(self)->sweep();
  return G_SOURCE_CONTINUE;
}

void TervolanConnections::sweep() {
  gint64 now = g_get_monotonic_time();
  gint64 late = now - last_sweep_ - sweep_us_;
  last_sweep_ = now;
  // The main loop was held up (a long job, say): no peer could be read meanwhile, so that time
  // does not count against them.
  if (late > sweep_us_)
    for (auto& [remote, entry] : entries_)
      if (entry.deadline) entry.deadline += late;
  std::vector<GSocketAddress*> gone;
  for (auto& [remote, entry] : entries_) {
    if (g_socket_is_closed(entry.socket.get())) {
      gone.push_back(remote);  // closed without a word to us
    } else if (!entry.closing && entry.deadline && now >= entry.deadline) {
      close(entry);
      ++timed_out_;
    }
  }
  for (GSocketAddress* remote : gone) drop(remote);
  if (released_bytes_ >= kTrimAfterBytes ||
      (peak_held_ >= held_ + kTrimAfterConnections && held_ <= peak_held_ / 2)) {
    malloc_trim(0);
    released_bytes_ = 0;
    peak_held_ = held_;
  }
  if (at_cap_ && held_ < limits_.max_connections / 4 * 3) {
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE,
                 "Connections back under the limit (%llu waiting ones closed early, %llu new "
                 "ones refused meanwhile)",
                 static_cast<unsigned long long>(episode_evicted_),
                 static_cast<unsigned long long>(episode_refused_));
    at_cap_ = false;
    episode_evicted_ = episode_refused_ = 0;
  }
}
