// TervolanConnections: the books of the connections the server holds, so that no peer can keep
// one forever and the idle ones cannot take every descriptor.
//
// Each connection is in one phase at a time. Waiting for a request (line and headers), it must
// have them all within a bound counted from the moment it opened or its previous reply went
// out: a peer that sends nothing or dribbles a byte at a time is closed then. Reading the body
// has a bound of its own from the end of the headers. While the server handles the request
// nothing is timed; writing the reply must make progress within a bound, so a peer that stops
// reading is closed too. Closing shuts the socket down: libsoup then sees the end of the
// stream, gives up the request and releases the connection with everything it held.
//
// The connections held are capped below the descriptor limit. At the cap a newcomer is still
// served: the connection that has waited longest for its request makes room for it, and only
// when none waits is the newcomer closed at once.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstddef>
#include <list>
#include <unordered_map>
#include <vector>

#include "common/c_ptr.h"

// Default bounds: a sensor sends its whole request in milliseconds, a browser on a slow link in
// well under these.
constexpr gint64 kTervolanHeadersTimeoutMs = 15000;
constexpr gint64 kTervolanBodyTimeoutMs = 30000;
constexpr gint64 kTervolanReplyStallMs = 30000;
// Descriptors kept free of connections: the database and its log, standard streams, listening
// sockets, GLib's own, outgoing mail and firmware downloads, and the connections of one accept
// burst that may be open beside those they replace until libsoup has closed the old ones.
constexpr size_t kTervolanReservedDescriptors = 128;

// The bounds a TervolanConnections applies; tests shorten them.
struct TervolanConnectionLimits {
  gint64 headers_ms = kTervolanHeadersTimeoutMs;  // request line and headers, all of them
  gint64 body_ms = kTervolanBodyTimeoutMs;        // the whole body, from the end of the headers
  gint64 reply_stall_ms = kTervolanReplyStallMs;  // a reply that makes no progress
  size_t max_connections = 0;  // connections held at most; 0: from the soft descriptor limit
};

// Raises the soft descriptor limit to the hard one; returns the soft limit now in force.
size_t tervolan_raise_descriptor_limit();
// The connections a process with `descriptors` descriptors may hold.
size_t tervolan_connection_cap(size_t descriptors);

class TervolanConnections {
 public:
  // Follows the connections of `soup` that are admitted here, in the thread-default context.
  TervolanConnections(SoupServer* soup, const TervolanConnectionLimits& limits);
  ~TervolanConnections();
  TervolanConnections(const TervolanConnections&) = delete;
  TervolanConnections& operator=(const TervolanConnections&) = delete;

  // Takes a newly accepted connection on the books before it goes to libsoup, which must be
  // given this `remote` address object: libsoup keeps that very object, and it tells the
  // connection of each request. False: the cap is reached and no connection waits for a
  // request, so the caller closes this one.
  bool admit(GSocket* socket, GSocketAddress* remote);
  // Forgets a connection admitted but never handed to libsoup.
  void forget(GSocketAddress* remote);

  // Connections held (admitted and not closed), the cap, and counts since the start (for tests
  // and the log).
  size_t held() const { return held_; }
  size_t cap() const { return limits_.max_connections; }
  guint64 timed_out() const { return timed_out_; }
  guint64 evicted() const { return evicted_; }
  guint64 refused() const { return refused_; }

 private:
  enum class Phase { kRequest, kBody, kHandling, kReply };
  struct Entry {
    GObjectPtr<GSocket> socket;
    GObjectPtr<GSocketAddress> remote;  // the key: held, so no other connection gets its address
    GObjectPtr<SoupServerMessage> msg;  // the request in progress
    Phase phase = Phase::kRequest;
    gint64 deadline = 0;  // monotonic microseconds; 0: none
    gsize body_bytes = 0;
    bool closing = false;
    bool waits = false;  // in waiting_, at `waiting`
    std::list<GSocketAddress*>::iterator waiting;
  };

  static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self);
  static void on_got_headers(SoupServerMessage* msg, gpointer self);
  static void on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer self);
  static void on_got_body(SoupServerMessage* msg, gpointer self);
  static void on_wrote(SoupServerMessage* msg, gpointer self);
  static void on_wrote_data(SoupServerMessage* msg, guint size, gpointer self);
  static void on_finished(SoupServerMessage* msg, gpointer self);
  static void on_disconnected(SoupServerMessage* msg, gpointer self);
  static gboolean on_sweep(gpointer self);

  Entry* find(SoupServerMessage* msg);
  void enter(Entry& entry, Phase phase, gint64 bound_ms);
  void stop_waiting(Entry& entry);
  // Shuts the socket down; libsoup closes the connection when it sees that.
  void close(Entry& entry);
  void drop(GSocketAddress* remote);
  void sweep();

  SoupServer* soup_;
  TervolanConnectionLimits limits_;
  std::unordered_map<GSocketAddress*, Entry> entries_;
  std::list<GSocketAddress*> waiting_;  // connections waiting for a request, longest first
  size_t held_ = 0;
  GSource* sweeper_ = nullptr;
  gint64 sweep_us_;
  gint64 last_sweep_;
  gsize released_bytes_ = 0;  // request bodies freed since memory was last given back
  size_t peak_held_ = 0;      // connections held at most since then
  bool at_cap_ = false;       // the cap was reached and has been logged
  guint64 timed_out_ = 0;
  guint64 evicted_ = 0;
  guint64 refused_ = 0;
  guint64 episode_evicted_ = 0;
  guint64 episode_refused_ = 0;
};
