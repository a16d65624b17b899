#include "server/core/listener.h"

#include "common/log.h"

namespace {

// Connections accepted in one turn of the main loop at most, so that a flood of new connections
// cannot starve the ones already open.
constexpr int kAcceptBurst = 64;
// After a failed accept (out of file descriptors, say) the listener rests this long instead of
// spinning on a socket that stays readable.
constexpr guint kPauseMs = 100;

}  // namespace

TervolanListener::TervolanListener(SoupServer* soup, GSocket* socket)
    : soup_(soup), socket_(G_SOCKET(g_object_ref(socket))) {
  // Accepting must report "nothing waiting" instead of blocking the main loop.
  g_socket_set_blocking(socket_.get(), FALSE);
  watch();
}

TervolanListener::~TervolanListener() {
  unwatch();
  if (resume_id_) g_source_remove(resume_id_);
  g_socket_close(socket_.get(), nullptr);
}

void TervolanListener::watch() {
  source_ = g_socket_create_source(socket_.get(), G_IO_IN, nullptr);
  g_source_set_callback(source_, G_SOURCE_FUNC(on_ready), this, nullptr);
  g_source_attach(source_, g_main_context_get_thread_default());
}

void TervolanListener::unwatch() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

gboolean TervolanListener::on_ready(GSocket*, GIOCondition, gpointer self) {
  auto* listener = static_cast<TervolanListener*>(self);
  if (listener->accept_waiting()) return G_SOURCE_CONTINUE;
  // The source is released by unwatch(); returning G_SOURCE_REMOVE as well is harmless.
  listener->unwatch();
  listener->resume_id_ = g_timeout_add(kPauseMs, on_resume, listener);
  return G_SOURCE_REMOVE;
}

gboolean TervolanListener::on_resume(gpointer self) {
  auto* listener = static_cast<TervolanListener*>(self);
  listener->resume_id_ = 0;
  listener->watch();
  return G_SOURCE_REMOVE;
}

bool TervolanListener::accept_waiting() {
  for (int i = 0; i < kAcceptBurst; ++i) {
    GError* error = nullptr;
    GObjectPtr<GSocket> client(g_socket_accept(socket_.get(), nullptr, &error));
    if (!client) {
      bool waiting = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      // A peer that gave up while its connection waited in the queue costs nothing.
      bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
                  g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE);
      if (!waiting && !gone)
        TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Cannot accept a connection: %s", error->message);
      g_error_free(error);
      if (waiting) return true;
      if (gone) continue;
      return false;
    }
    GObjectPtr<GSocketAddress> local(g_socket_get_local_address(client.get(), nullptr));
    GObjectPtr<GSocketAddress> remote(g_socket_get_remote_address(client.get(), nullptr));
    GObjectPtr<GSocketConnection> connection(
        g_socket_connection_factory_create_connection(client.get()));
    if (!local || !remote) {  // the peer has already gone
      g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
      continue;
    }
    soup_server_accept_iostream(soup_, G_IO_STREAM(connection.get()), local.get(), remote.get(),
                                nullptr);
    ++accepted_;
  }
  return true;
}
