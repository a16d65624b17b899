/*
 * Keeps one entry per admitted connection, keyed by its remote address object, and moves it from
 * phase to phase as libsoup emits signals for its current request. admit() must therefore run
 * before that request starts, since a request whose address object has no entry is ignored.
 * enter() sets the phase and its deadline, and a repeating timer closes the entries whose deadline
 * has passed. Closing only shuts the socket down: the entry stays until drop() removes it, on the
 * message's "disconnected" signal or when a sweep finds the socket closed. Nothing here takes a
 * lock, so all calls belong on the thread running that main context.
 */
#include "server/core/connections.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <unordered_set>

#include "common/log.h"
#include "server/core/listener.h"
#include "server/core/request_stream.h"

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

// Key under which a message carries its connection's address object. The pointer is stored without
// a reference and serves only for lookup in entries_, so it does no harm once the entry is gone.
GQuark key_quark() {
  return g_quark_from_static_string("tervolan-connection");
}

// Key under which a message carries the books following it, so that code holding only the message
// can reach them. It is a plain pointer, to be checked against live_books() before use.
GQuark books_quark() {
  return g_quark_from_static_string("tervolan-connection-books");
}

// Books alive now: a message may outlive the books that followed it.
std::unordered_set<const void*>& live_books() {
  static std::unordered_set<const void*> books;
  return books;
}

// Body time in the first second does not count towards the floor rate: a client may take a
// round trip or two to start.
constexpr gint64 kBodyGraceUs = G_USEC_PER_SEC;

// Gives the address without its port, so that all connections from one host share one count. The
// result is empty for a socket that is not IP, which exempts it from the per-address limit.
std::string address_of(GSocketAddress* remote) {
  if (!G_IS_INET_SOCKET_ADDRESS(remote)) return std::string();
  GCharPtr text(
      g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote))));
  return text.get();
}

}  // namespace

// Falls back to 1024 when the limit cannot be read. If raising fails, the old soft limit is
// returned, so the result is what the process really has. A soft limit already above 1 << 20 is
// left alone.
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

// Takes off the fixed reserve while that leaves more than half, and otherwise keeps half. With a
// reserve of 128, 1024 descriptors give 896, 257 give 129, 256 give 128 and 200 give 100, so there
// is no jump where the rule changes. The result is at least 1, even for 0 descriptors.
size_t tervolan_connection_cap(size_t descriptors) {
  if (descriptors > 2 * kTervolanReservedDescriptors)
    return descriptors - kTervolanReservedDescriptors;
  return std::max<size_t>(descriptors / 2, 1);
}

// `soup` is kept without a reference and used again in the destructor, so it must outlive the
// books. With max_connections at 0 the cap comes from the soft limit in force now; raising that
// limit later does not change it.
TervolanConnections::TervolanConnections(SoupServer* soup, const TervolanConnectionLimits& limits)
    : soup_(soup), limits_(limits) {
  if (limits_.max_connections == 0) {
    rlimit limit{};
    size_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    limits_.max_connections = tervolan_connection_cap(descriptors);
  }
  gint64 shortest = std::min({limits_.headers_ms, limits_.body_ms, limits_.reply_stall_ms});
  // With the default bounds the shortest is 15000 ms, a quarter is 3750 ms, and the sweep runs
  // every 1000 ms. The lower clamp keeps the interval above zero when the bounds are only a few
  // milliseconds. linger_ms takes no part, so a lingering connection may be closed up to a sweep
  // after its time.
  gint64 sweep_ms = std::clamp(shortest / 4, kMinSweepMs, kMaxSweepMs);
  sweep_us_ = sweep_ms * 1000;
  last_sweep_ = g_get_monotonic_time();
  sweeper_ = g_timeout_source_new(static_cast<guint>(sweep_ms));
  g_source_set_callback(sweeper_, on_sweep, this, nullptr);
  g_source_attach(sweeper_, g_main_context_get_thread_default());
  g_signal_connect(soup_, "request-started", G_CALLBACK(on_request_started), this);
  live_books().insert(this);
}

// Messages can live on after this, so their handlers are disconnected here; a later signal would
// otherwise call into freed books. Leaving live_books() makes entry_of() return null for messages
// that still carry this pointer.
TervolanConnections::~TervolanConnections() {
  live_books().erase(this);
  g_source_destroy(sweeper_);
  g_source_unref(sweeper_);
  g_signal_handlers_disconnect_by_data(soup_, this);
  for (auto& [remote, entry] : entries_)
    if (entry.msg) g_signal_handlers_disconnect_by_data(entry.msg.get(), this);
}

bool TervolanConnections::admit(GSocket* socket, GSocketAddress* remote) {
  std::string address = address_of(remote);
  // Checked before the cap, so that an address already at its share cannot push out somebody
  // else's connection.
  if (limits_.per_address && !address.empty()) {
    auto count = per_address_.find(address);
    if (count != per_address_.end() && count->second >= limits_.per_address) {
      ++refused_per_address_;
      gint64 now = g_get_monotonic_time();
      if (now - per_address_logged_ >= 60 * G_USEC_PER_SEC) {
        TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                     "Client %s holds %zu connections, the most one address may; new ones are "
                     "refused",
                     address.c_str(), count->second);
        per_address_logged_ = now;
      }
      return false;
    }
  }
  // Room is sought among lingering connections, then those waiting longest for a request, then
  // bodies below the floor rate. at() cannot miss, because drop() takes an entry off its list
  // before erasing it.
  if (held_ >= limits_.max_connections) {
    if (!at_cap_) {
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                   "Holding %zu connections, the most allowed; refused, idle and slow ones make "
                   "room for new ones, new ones are refused while there are none",
                   held_);
      at_cap_ = true;
    }
    Entry* room = nullptr;
    if (!lingering_.empty())
      room = &entries_.at(lingering_.front());
    else if (!waiting_.empty())
      room = &entries_.at(waiting_.front());
    else
      room = slowest_body(false);
    if (!room) {
      ++refused_;
      ++episode_refused_;
      return false;
    }
    close(*room);
    ++evicted_;
    ++episode_evicted_;
  }
  auto [it, inserted] = entries_.try_emplace(remote);
  // An address object already on the books keeps its entry as it is, so neither held_ nor the
  // address count grows twice.
  if (!inserted) return true;
  // The entry holds its own references: the socket must still be there to be shut down or asked
  // whether it is closed, and the address object is the map key.
  it->second.socket.reset(G_SOCKET(g_object_ref(socket)));
  it->second.remote.reset(G_SOCKET_ADDRESS(g_object_ref(remote)));
  it->second.address = std::move(address);
  if (!it->second.address.empty()) ++per_address_[it->second.address];
  ++held_;
  peak_held_ = std::max(peak_held_, held_);
  enter(it->second, Phase::kRequest, limits_.headers_ms);
  return true;
}

void TervolanConnections::forget(GSocketAddress* remote) {
  drop(remote);
}

void TervolanConnections::handling(GSocketAddress* remote) {
  auto it = entries_.find(remote);
  if (it != entries_.end() && !it->second.closing) enter(it->second, Phase::kHandling, 0);
}

void TervolanConnections::on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  // soup_server_message_get_socket() is null for connections handed over as streams.
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  auto it = books->entries_.find(remote);
  if (it == books->entries_.end() || it->second.closing) return;
  // The entry is reused for each request on a kept-alive connection. Entering kRequest again below
  // restarts the headers bound and puts the connection at the back of waiting_.
  Entry& entry = it->second;
  // The previous request of a kept-alive connection is over; only the new one is followed.
  if (entry.msg) g_signal_handlers_disconnect_by_data(entry.msg.get(), books);
  entry.msg.reset(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
  entry.body_bytes = 0;
  entry.held = false;
  books->release_body(entry);
  g_object_set_qdata(G_OBJECT(msg), key_quark(), remote);
  g_object_set_qdata(G_OBJECT(msg), books_quark(), books);
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), books);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), books);
  g_signal_connect(msg, "got-body", G_CALLBACK(on_got_body), books);
  g_signal_connect(msg, "wrote-headers", G_CALLBACK(on_wrote), books);
  g_signal_connect(msg, "wrote-body-data", G_CALLBACK(on_wrote_data), books);
  g_signal_connect(msg, "finished", G_CALLBACK(on_finished), books);
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_disconnected), books);
  books->enter(entry, Phase::kRequest, books->limits_.headers_ms);
}

// Null unless `msg` is the request the entry follows now and the connection is not closing.
// Comparing the message also protects against a stale key: a new address object may be allocated
// where an old one was, but its entry holds another message.
TervolanConnections::Entry* TervolanConnections::find(SoupServerMessage* msg) {
  auto* remote = static_cast<GSocketAddress*>(g_object_get_qdata(G_OBJECT(msg), key_quark()));
  auto it = entries_.find(remote);
  if (it == entries_.end() || it->second.msg.get() != msg || it->second.closing) return nullptr;
  return &it->second;
}

// Looks the pointer up in live_books() before calling through it, since the message may carry
// books already destroyed.
TervolanConnections::Entry* TervolanConnections::entry_of(SoupServerMessage* msg,
                                                          TervolanConnections** books) {
  *books = static_cast<TervolanConnections*>(g_object_get_qdata(G_OBJECT(msg), books_quark()));
  if (!*books || !live_books().count(*books)) return nullptr;
  return (*books)->find(msg);
}

void TervolanConnections::on_got_headers(SoupServerMessage* msg, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  // The body is framed as libsoup reads it; the stream checks that framing from here on.
  if (GInputStream* stream = tervolan_message_request_stream(msg)) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    tervolan_request_stream_expect_body(stream, encoding,
                                        encoding == SOUP_ENCODING_CONTENT_LENGTH
                                            ? soup_message_headers_get_content_length(headers)
                                            : 0);
  }
  Entry* entry = books->find(msg);
  // A request held for its login or already refused keeps its state.
  if (entry && !entry->held && entry->phase != Phase::kLinger)
    books->enter(*entry, Phase::kBody, books->limits_.body_ms);
}

// Counts each chunk for the rate and, while libsoup accumulates the body, towards the memory
// shared by all connections. Past the bound, the slowest bodies are closed until the total fits.
void TervolanConnections::on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  Entry* entry = books->find(msg);
  if (!entry) return;
  gsize size = g_bytes_get_size(chunk);
  entry->body_bytes += size;
  entry->phase_bytes += size;
  if (!soup_message_body_get_accumulate(soup_server_message_get_request_body(msg))) {
    books->release_body(*entry);  // refused: what it had is truncated
    return;
  }
  entry->held_bytes += size;
  books->held_bytes_ += size;
  // Each pass closes one entry, which slowest_body() then skips, so the loop ends. The victim may
  // hold no bytes yet, in which case another pass follows, and it may be the very connection that
  // sent this chunk. Bodies already read in full still count but cannot be picked, hence the
  // break.
  while (books->held_bytes_ > books->limits_.max_body_bytes) {
    Entry* slowest = books->slowest_body(true);
    if (!slowest) break;
    gint64 now = g_get_monotonic_time();
    if (now - books->body_cap_logged_ >= 60 * G_USEC_PER_SEC) {
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                   "Request bodies take %zu bytes, the most allowed; the slowest ones are dropped",
                   static_cast<size_t>(books->held_bytes_));
      books->body_cap_logged_ = now;
    }
    books->close(*slowest);
    ++books->bodies_dropped_;
  }
}

void TervolanConnections::on_got_body(SoupServerMessage* msg, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  if (Entry* entry = books->find(msg)) books->enter(*entry, Phase::kHandling, 0);
}

// Every piece written starts the stall bound afresh, so a long reply may take any time as long as
// no gap between pieces exceeds reply_stall_ms.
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
  // Moved into released_bytes_ and zeroed here, so that drop() does not count the same body again.
  books->released_bytes_ += entry->body_bytes;
  entry->body_bytes = 0;
  books->release_body(*entry);
  if (entry->phase == Phase::kLinger) return;
  // Either the next request starts (kept alive) or libsoup closes the connection now.
  books->enter(*entry, Phase::kHandling, 0);
}

// Does not go through find(), which hides closing entries: those are just the ones that must be
// dropped here. The message is compared so that an earlier request cannot remove the entry of a
// later one.
void TervolanConnections::on_disconnected(SoupServerMessage* msg, gpointer self) {
  auto* books = static_cast<TervolanConnections*>(self);
  auto* remote = static_cast<GSocketAddress*>(g_object_get_qdata(G_OBJECT(msg), key_quark()));
  auto it = books->entries_.find(remote);
  if (it != books->entries_.end() && it->second.msg.get() == msg) books->drop(remote);
}

// The single place where a phase changes. A bound of 0 means no deadline. Once lingering, an entry
// accepts no other phase, so signals that still arrive for the refused request cannot give it more
// time.
void TervolanConnections::enter(Entry& entry, Phase phase, gint64 bound_ms) {
  if (entry.phase == Phase::kLinger && phase != Phase::kLinger) return;  // only closing is left
  // Must come before the phase is overwritten, because stop_waiting() picks the list by the old
  // phase; erasing through the other list would corrupt both.
  stop_waiting(entry);
  entry.phase = phase;
  entry.since = g_get_monotonic_time();
  entry.deadline = bound_ms > 0 ? entry.since + bound_ms * 1000 : 0;
  entry.phase_bytes = 0;
  if (phase == Phase::kRequest || phase == Phase::kLinger) {
    std::list<GSocketAddress*>& list = phase == Phase::kRequest ? waiting_ : lingering_;
    // Appending keeps each list ordered by time of entry, so its front is the one that has waited
    // longest. The iterator is kept to allow removal without a search.
    entry.waiting = list.insert(list.end(), entry.remote.get());
    entry.waits = true;
  }
}

void TervolanConnections::stop_waiting(Entry& entry) {
  if (!entry.waits) return;
  (entry.phase == Phase::kLinger ? lingering_ : waiting_).erase(entry.waiting);
  entry.waits = false;
}

// Compares average rates since the body phase began. Without `any`, 3000 bytes in 4 s make 750
// bytes/s, below the default floor of 1024, so that connection qualifies; the same bytes in 2 s
// make 1500 and it does not. With `any`, neither the grace second nor the floor applies. Requests
// held for their login are passed over, as the wait is the server's.
TervolanConnections::Entry* TervolanConnections::slowest_body(bool any) {
  gint64 now = g_get_monotonic_time();
  Entry* slowest = nullptr;
  double slowest_rate = 0;
  for (auto& [remote, entry] : entries_) {
    if (entry.closing || entry.held || entry.phase != Phase::kBody) continue;
    gint64 elapsed = now - entry.since;
    double rate =
        entry.phase_bytes * static_cast<double>(G_USEC_PER_SEC) / std::max<gint64>(elapsed, 1);
    if (!any && (elapsed < kBodyGraceUs || rate >= limits_.min_body_rate)) continue;
    if (!slowest || rate < slowest_rate) {
      slowest = &entry;
      slowest_rate = rate;
    }
  }
  return slowest;
}

void TervolanConnections::release_body(Entry& entry) {
  // The total is unsigned; taking the smaller value keeps it from wrapping below zero.
  held_bytes_ -= std::min(held_bytes_, entry.held_bytes);
  entry.held_bytes = 0;
}

// Must not be called twice for one entry, as held_ is reduced each time; callers pick entries that
// are not closing. The entry remains in the map, so loops over entries_ may call this, and its
// address goes on counting until drop().
void TervolanConnections::close(Entry& entry) {
  stop_waiting(entry);
  release_body(entry);
  entry.closing = true;
  entry.deadline = 0;
  --held_;
  g_socket_shutdown(entry.socket.get(), TRUE, TRUE, nullptr);
  // A request held for its login is paused: it must run again to see the end of the stream.
  if (entry.held && entry.msg) soup_server_message_unpause(entry.msg.get());
}

void TervolanConnections::drop(GSocketAddress* remote) {
  auto it = entries_.find(remote);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  stop_waiting(entry);
  release_body(entry);
  // close() has already taken a closing entry out of held_.
  if (!entry.closing) --held_;
  if (!entry.address.empty()) {
    auto count = per_address_.find(entry.address);
    if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
  }
  released_bytes_ += entry.body_bytes;
  if (entry.msg) g_signal_handlers_disconnect_by_data(entry.msg.get(), this);
  // Releases the references to the socket, address object and message, so neither `entry` nor,
  // possibly, `remote` is usable afterwards.
  entries_.erase(it);
}

gboolean TervolanConnections::on_sweep(gpointer self) {
  static_cast<TervolanConnections*>(self)->sweep();
  return G_SOURCE_CONTINUE;
}

void TervolanConnections::sweep() {
  gint64 now = g_get_monotonic_time();
  // Time beyond the expected interval. With a 1 s sweep, a gap of 5 s gives 4 s late and each
  // running deadline moves by 4 s; a gap of 1.5 s is only 0.5 s late and changes nothing.
  gint64 late = now - last_sweep_ - sweep_us_;
  last_sweep_ = now;
  // The main loop was held up (a long job, say): no peer could be read meanwhile, so that time
  // does not count against them.
  if (late > sweep_us_)
    for (auto& [remote, entry] : entries_)
      if (entry.deadline) entry.deadline += late;
  // Collected first and dropped afterwards, because drop() erases from the map being walked.
  std::vector<GSocketAddress*> gone;
  for (auto& [remote, entry] : entries_) {
    if (g_socket_is_closed(entry.socket.get())) {
      gone.push_back(remote);  // closed without a word to us
    } else if (!entry.closing && entry.deadline && now >= entry.deadline) {
      // A lingering connection reaching its deadline is the normal end of a refusal, so it is not
      // counted as timed out.
      if (entry.phase != Phase::kLinger) ++timed_out_;
      close(entry);
    }
  }
  for (GSocketAddress* remote : gone) drop(remote);
  // For connections both conditions must hold: a fall from 600 to 300 trims, while one from 400 to
  // 200 does not, being fewer than 256. The peak then restarts from the present count, so the same
  // fall does not trim at every sweep.
  if (released_bytes_ >= kTrimAfterBytes ||
      (peak_held_ >= held_ + kTrimAfterConnections && held_ <= peak_held_ / 2)) {
    malloc_trim(0);
    released_bytes_ = 0;
    peak_held_ = held_;
  }
  // The episode ends only below three quarters of the cap, for instance under 750 of 1000, so that
  // a count hovering at the cap does not log again and again.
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

// Stops the clock and marks the entry held. The mark keeps on_got_headers() from starting the body
// bound and tells close() that the message has to be unpaused.
void tervolan_connection_hold(SoupServerMessage* msg) {
  TervolanConnections* books = nullptr;
  if (TervolanConnections::Entry* entry = TervolanConnections::entry_of(msg, &books)) {
    books->enter(*entry, TervolanConnections::Phase::kHandling, 0);
    entry->held = true;
  }
}

// Entering kBody anew resets the start time and byte count, so the time spent on the login lowers
// neither the body bound nor the measured rate.
void tervolan_connection_resume(SoupServerMessage* msg) {
  TervolanConnections* books = nullptr;
  if (TervolanConnections::Entry* entry = TervolanConnections::entry_of(msg, &books)) {
    entry->held = false;
    books->enter(*entry, TervolanConnections::Phase::kBody, books->limits_.body_ms);
  }
}

// Clears the held mark, so close() will not unpause the message, and puts the connection in
// lingering_, the first place admit() looks for room.
void tervolan_connection_linger(SoupServerMessage* msg) {
  TervolanConnections* books = nullptr;
  if (TervolanConnections::Entry* entry = TervolanConnections::entry_of(msg, &books)) {
    entry->held = false;
    books->enter(*entry, TervolanConnections::Phase::kLinger, books->limits_.linger_ms);
  }
}
