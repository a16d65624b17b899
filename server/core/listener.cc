#include "server/core/listener.h"

#include "common/log.h"
#include "server/core/request_stream.h"

namespace {

// Connections accepted in one turn of the main loop at most, so that a flood of new connections
// cannot starve the ones already open.
constexpr int kAcceptBurst = 64;
// After accepting failed for want of descriptors (or kept failing), the listener rests this long
// instead of spinning on a socket that stays readable.
constexpr guint kPauseMs = 100;
// Failed accepts in one turn after which the listener rests; a single failure (a peer that gave
// up while it waited, say) only skips that connection.
constexpr int kFailuresBeforePause = 3;

// Keys of the socket and of the request stream attached to the remote address object that
// libsoup keeps for a connection.
constexpr char kSocketKey[] = "tervolan-socket";
constexpr char kStreamKey[] = "tervolan-request-stream";

}  // namespace

GSocket* tervolan_message_socket(SoupServerMessage* msg) {
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  return remote ? static_cast<GSocket*>(g_object_get_data(G_OBJECT(remote), kSocketKey)) : nullptr;
}

GInputStream* tervolan_message_request_stream(SoupServerMessage* msg) {
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  return remote ? static_cast<GInputStream*>(g_object_get_data(G_OBJECT(remote), kStreamKey))
                : nullptr;
}

bool tervolan_listener_hand_over(SoupServer* soup, TervolanConnections& connections,
                                 GSocket* client, GSocketAddress* remote) {
  GObjectPtr<GSocketConnection> connection(g_socket_connection_factory_create_connection(client));
  GObjectPtr<GSocketAddress> local(g_socket_get_local_address(client, nullptr));
  if (!local) {  // the peer has gone already
    connections.forget(remote);
    g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
    return false;
  }
  g_object_set_data_full(G_OBJECT(remote), kSocketKey, g_object_ref(client), g_object_unref);
  // libsoup reads the requests through a stream that follows their framing.
  GObjectPtr<GInputStream> input(tervolan_request_stream_new(connection.get()));
  GObjectPtr<GIOStream> stream(g_simple_io_stream_new(
      input.get(), g_io_stream_get_output_stream(G_IO_STREAM(connection.get()))));
  g_object_set_data_full(G_OBJECT(remote), kStreamKey, g_object_ref(input.get()), g_object_unref);
  if (!soup_server_accept_iostream(soup, stream.get(), local.get(), remote, nullptr)) {
    connections.forget(remote);
    g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
    return false;
  }
  return true;
}

TervolanListener::TervolanListener(SoupServer* soup, GSocket* socket,
                                   TervolanConnections& connections, TervolanConnectionTaker* taker)
    : soup_(soup),
      connections_(connections),
      taker_(taker),
      socket_(G_SOCKET(g_object_ref(socket))),
      context_(g_main_context_ref_thread_default()) {
  // Accepting must report "nothing waiting" instead of blocking the main loop.
  g_socket_set_blocking(socket_.get(), FALSE);
  watch();
}

TervolanListener::~TervolanListener() {
  drop(&source_);
  drop(&resume_);
  g_main_context_unref(context_);
  g_socket_close(socket_.get(), nullptr);
}

void TervolanListener::watch() {
  source_ = g_socket_create_source(socket_.get(), G_IO_IN, nullptr);
  g_source_set_callback(source_, G_SOURCE_FUNC(on_ready), this, nullptr);
  g_source_attach(source_, context_);
}

void TervolanListener::drop(GSource** source) {
  if (!*source) return;
  g_source_destroy(*source);
  g_source_unref(*source);
  *source = nullptr;
}

gboolean TervolanListener::on_ready(GSocket*, GIOCondition, gpointer self) {
  auto* listener = static_cast<TervolanListener*>(self);
  if (listener->accept_waiting()) return G_SOURCE_CONTINUE;
  drop(&listener->source_);  // destroyed here; returning G_SOURCE_REMOVE as well is harmless
  listener->resume_ = g_timeout_source_new(kPauseMs);
  g_source_set_callback(listener->resume_, on_resume, listener, nullptr);
  g_source_attach(listener->resume_, listener->context_);
  return G_SOURCE_REMOVE;
}

gboolean TervolanListener::on_resume(gpointer self) {
  auto* listener = static_cast<TervolanListener*>(self);
  drop(&listener->resume_);
  listener->watch();
  return G_SOURCE_REMOVE;
}

bool TervolanListener::accept_waiting() {
  int failures = 0;
  for (int i = 0; i < kAcceptBurst; ++i) {
    GError* error = nullptr;
    GObjectPtr<GSocket> client(g_socket_accept(socket_.get(), nullptr, &error));
    if (!client) {
      bool waiting = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      bool out_of_descriptors = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES);
      // Logged once until a connection is accepted again, not at every retry. The message
      // holds ": " of its own, so it goes in brackets to reach the log whole.
      if (!waiting && !failing_)
        TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Cannot accept connections (%s)", error->message);
      g_error_free(error);
      if (waiting) return true;
      ++failed_;
      failing_ = true;
      if (out_of_descriptors || ++failures >= kFailuresBeforePause) return false;
      continue;
    }
    failing_ = false;
    GObjectPtr<GSocketAddress> remote(g_socket_get_remote_address(client.get(), nullptr));
    // Without an address the peer has already gone; without admission there is no room for it.
    if (!remote || !connections_.admit(client.get(), remote.get())) {
      g_socket_close(client.get(), nullptr);
      continue;
    }
    if (!(taker_ && taker_->take(client.get(), remote.get())) &&
        !tervolan_listener_hand_over(soup_, connections_, client.get(), remote.get()))
      continue;
    ++accepted_;
  }
  return true;
}
