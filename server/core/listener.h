// TervolanListener: accepts the connections of one listening socket and hands each to libsoup.
//
// libsoup's own listener (3.2) keeps a reference to every accepted socket that is never dropped,
// about 350 bytes per connection; sensors open a connection per request, so a server running for
// months would grow without bound. It also accepts one connection per turn of the main loop. This
// listener drains the queue of waiting connections in each turn (up to a burst), so the requests
// that arrive together are handled, and their writes committed, together. Every connection is
// put on the books of a TervolanConnections first, which bounds how long it is held and how
// many are.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "common/c_ptr.h"
#include "server/core/connections.h"

// The socket under `msg`, for a connection accepted by a TervolanListener; null otherwise.
// (libsoup knows no socket for connections handed to it as streams.)
GSocket* tervolan_message_socket(SoupServerMessage* msg);

// The stream through which libsoup reads the requests of `msg`'s connection (see
// request_stream.h), for a connection accepted by a TervolanListener; null otherwise.
GInputStream* tervolan_message_request_stream(SoupServerMessage* msg);

// Offered each admitted connection before libsoup gets it (server/api/ingest.h): it may serve the
// connection itself, or hand it to libsoup later with tervolan_listener_hand_over().
class TervolanConnectionTaker {
 public:
  virtual ~TervolanConnectionTaker() = default;
  // True when it took the connection (it then closes it, or hands it over, and forgets it on
  // the books); false leaves it to libsoup at once.
  virtual bool take(GSocket* client, GSocketAddress* remote) = 0;
};

// Hands an admitted connection, nothing of it read yet, to libsoup, reading its requests through
// a stream that follows their framing; closes it (and forgets it on `connections`) when libsoup
// will not take it. False then.
bool tervolan_listener_hand_over(SoupServer* soup, TervolanConnections& connections,
                                 GSocket* client, GSocketAddress* remote);

class TervolanListener {
 public:
  // Starts accepting on `socket` (bound and listening) in the thread-default main context;
  // `connections` (which must outlive the listener) admits each connection, and `taker`, if
  // given, is offered it before libsoup.
  TervolanListener(SoupServer* soup, GSocket* socket, TervolanConnections& connections,
                   TervolanConnectionTaker* taker = nullptr);
  // Stops accepting and closes the listening socket; accepted connections stay with libsoup.
  ~TervolanListener();
  TervolanListener(const TervolanListener&) = delete;
  TervolanListener& operator=(const TervolanListener&) = delete;

  // Connections handed to libsoup so far, and accepts that failed (for tests).
  guint64 accepted() const { return accepted_; }
  guint64 failed() const { return failed_; }

 private:
  static gboolean on_ready(GSocket* socket, GIOCondition condition, gpointer self);
  static gboolean on_resume(gpointer self);
  void watch();
  // Destroys and releases *source if it is set.
  static void drop(GSource** source);
  // Accepts what is waiting; false when accepting keeps failing and the listener must rest.
  bool accept_waiting();

  SoupServer* soup_;
  TervolanConnections& connections_;
  TervolanConnectionTaker* taker_;
  GObjectPtr<GSocket> socket_;
  GMainContext* context_;
  GSource* source_ = nullptr;
  GSource* resume_ = nullptr;
  bool failing_ = false;  // the latest attempt failed; its warning has been logged
  guint64 accepted_ = 0;
  guint64 failed_ = 0;
};
