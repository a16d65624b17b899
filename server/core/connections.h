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
// A request refused before its body (bad login, bad framing) has had its reply written straight
// to the socket and its sending side shut: its connection lingers a moment, so the reply is not
// lost to a reset while the client still sends, and is then closed; its body is dropped unread
// by us. A request whose login is being checked waits without a clock.
//
// The connections held are capped below the descriptor limit, and those of one client address
// too. At the cap a newcomer is still served: a lingering connection makes room for it, else the
// one that has waited longest for its request, else the slowest one sending its body below a
// floor rate; only when there is none of these is the newcomer closed at once. The request bodies
// held in memory by all connections together are bounded as well: past the bound, the slowest
// body is dropped with its connection.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstddef>
#include <list>
#include <string>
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
// Connections one client address may hold; a household's sensors and browsers need far fewer.
constexpr size_t kTervolanMaxConnectionsPerAddress = 64;
// A body arriving slower than this (bytes per second, after its first second) may make room.
constexpr gsize kTervolanMinBodyRate = 1024;
// Request bodies held in memory by all connections together.
constexpr gsize kTervolanMaxBodyBytes = 64 * 1024 * 1024;
// How long a refused request's connection lingers after its reply.
constexpr gint64 kTervolanLingerMs = 2000;

// The bounds a TervolanConnections applies; tests shorten them.
struct TervolanConnectionLimits {
  gint64 headers_ms = kTervolanHeadersTimeoutMs;  // request line and headers, all of them
  gint64 body_ms = kTervolanBodyTimeoutMs;        // the whole body, from the end of the headers
  gint64 reply_stall_ms = kTervolanReplyStallMs;  // a reply that makes no progress
  size_t max_connections = 0;  // connections held at most; 0: from the soft descriptor limit
  size_t per_address = kTervolanMaxConnectionsPerAddress;  // connections of one address; 0: any
  gsize min_body_rate = kTervolanMinBodyRate;              // bytes per second
  gsize max_body_bytes = kTervolanMaxBodyBytes;
  gint64 linger_ms = kTervolanLingerMs;
};

// For the units that answer a request before the handler (request limits, authentication); each
// does nothing for a request whose connection is on no books.
// The request waits for the server (its login being checked): no clock runs, it is not evicted.
void tervolan_connection_hold(SoupServerMessage* msg);
// The request goes on to read its body, with a fresh bound.
void tervolan_connection_resume(SoupServerMessage* msg);
// The request has been refused and answered: its connection lingers, then closes.
void tervolan_connection_linger(SoupServerMessage* msg);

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
  // A connection served without libsoup has its whole request: no clock runs while the server
  // works on it.
  void handling(GSocketAddress* remote);

  // Connections held (admitted and not closed), the cap, and counts since the start (for tests
  // and the log).
  size_t held() const { return held_; }
  size_t cap() const { return limits_.max_connections; }
  guint64 timed_out() const { return timed_out_; }
  guint64 evicted() const { return evicted_; }
  guint64 refused() const { return refused_; }
  guint64 refused_per_address() const { return refused_per_address_; }
  // Request bodies held in memory now, and bodies dropped to keep that bounded.
  gsize body_bytes_held() const { return held_bytes_; }
  guint64 bodies_dropped() const { return bodies_dropped_; }

 private:
  friend void tervolan_connection_hold(SoupServerMessage* msg);
  friend void tervolan_connection_resume(SoupServerMessage* msg);
  friend void tervolan_connection_linger(SoupServerMessage* msg);

  enum class Phase { kRequest, kBody, kHandling, kReply, kLinger };
  struct Entry {
    GObjectPtr<GSocket> socket;
    GObjectPtr<GSocketAddress> remote;  // the key: held, so no other connection gets its address
    GObjectPtr<SoupServerMessage> msg;  // the request in progress
    std::string address;                // the client's address, for its count
    Phase phase = Phase::kRequest;
    gint64 deadline = 0;    // monotonic microseconds; 0: none
    gint64 since = 0;       // when the phase began
    gsize body_bytes = 0;   // of the request in progress
    gsize phase_bytes = 0;  // body bytes since the body phase began
    gsize held_bytes = 0;   // body bytes kept in memory
    bool closing = false;
    bool held = false;   // its login is being checked
    bool waits = false;  // in waiting_ or lingering_ (by phase), at `waiting`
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

  // The books and entry of `msg`, when it is followed by live books.
  static Entry* entry_of(SoupServerMessage* msg, TervolanConnections** books);
  Entry* find(SoupServerMessage* msg);
  void enter(Entry& entry, Phase phase, gint64 bound_ms);
  void stop_waiting(Entry& entry);
  // The connection sending its body slowest, below the floor rate unless `any`; null if none.
  Entry* slowest_body(bool any);
  void release_body(Entry& entry);
  // Shuts the socket down; libsoup closes the connection when it sees that.
  void close(Entry& entry);
  void drop(GSocketAddress* remote);
  void sweep();

  SoupServer* soup_;
  TervolanConnectionLimits limits_;
  std::unordered_map<GSocketAddress*, Entry> entries_;
  std::list<GSocketAddress*> waiting_;    // connections waiting for a request, longest first
  std::list<GSocketAddress*> lingering_;  // refused ones lingering, longest first
  std::unordered_map<std::string, size_t> per_address_;
  size_t held_ = 0;
  gsize held_bytes_ = 0;
  GSource* sweeper_ = nullptr;
  gint64 sweep_us_;
  gint64 last_sweep_;
  gsize released_bytes_ = 0;  // request bodies freed since memory was last given back
  size_t peak_held_ = 0;      // connections held at most since then
  bool at_cap_ = false;       // the cap was reached and has been logged
  guint64 timed_out_ = 0;
  guint64 evicted_ = 0;
  guint64 refused_ = 0;
  guint64 refused_per_address_ = 0;
  guint64 bodies_dropped_ = 0;
  gint64 per_address_logged_ = 0;
  gint64 body_cap_logged_ = 0;
  guint64 episode_evicted_ = 0;
  guint64 episode_refused_ = 0;
};
