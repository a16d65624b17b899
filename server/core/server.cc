#include "server/core/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/log.h"
#include "server/core/request_limits.h"

namespace {

// libsoup listens with a backlog of 10, which drops sensors' connections under load.
constexpr int kListenBacklog = 1024;

// Marks a message that is counted among the requests in flight.
GQuark in_flight_quark() {
  return g_quark_from_static_string("tervolan-in-flight");
}

// Timer periods in milliseconds, kept within what a GLib timeout can hold.
guint period_ms(int seconds) {
  return static_cast<guint>(std::clamp(seconds, 1, static_cast<int>(G_MAXUINT / 1000))) * 1000;
}

}  // namespace

TervolanServer::TervolanServer(TervolanSettings settings)
    : settings_(std::move(settings)),
      soup_(static_cast<SoupServer*>(g_object_new(SOUP_TYPE_SERVER, nullptr))),
      database_(std::make_unique<TervolanSqliteDatabase>(settings_)) {
  // A request counts from its start until it finishes or is aborted, or else until its message
  // is freed: a connection that closes before it sent anything gets neither signal.
  auto started = +[](SoupServer*, SoupServerMessage* msg, gpointer self) {
    auto* count = new std::shared_ptr<int>(static_cast<TervolanServer*>(self)->requests_in_flight_);
    ++**count;
    g_object_set_qdata_full(G_OBJECT(msg), in_flight_quark(), count, [](gpointer data) {
      auto* count = static_cast<std::shared_ptr<int>*>(data);
      --**count;
      delete count;
    });
  };
  auto ended = +[](SoupServer*, SoupServerMessage* msg, gpointer) {
    g_object_set_qdata(G_OBJECT(msg), in_flight_quark(), nullptr);  // runs the notify above
  };
  g_signal_connect(soup_.get(), "request-started", G_CALLBACK(started), this);
  g_signal_connect(soup_.get(), "request-finished", G_CALLBACK(ended), this);
  g_signal_connect(soup_.get(), "request-aborted", G_CALLBACK(ended), this);
  // Before the handlers are installed, so a request refused here reaches none of them.
  tervolan_request_limits_install(soup_.get());
}

TervolanServer::~TervolanServer() {
  if (cron_source_id_) g_source_remove(cron_source_id_);
  if (alert_source_id_) g_source_remove(alert_source_id_);
  if (batch_open_) commit_batch();
  listeners_.clear();
  soup_server_disconnect(soup_.get());
  connections_.reset();
}

bool TervolanServer::open_db() {
  if (!database_->open()) return false;
  std::tie(latest_fw_version_, latest_fw_filename_) = database_->latest_firmware();
  return true;
}

bool TervolanServer::listen_on(GSocketFamily family, GError** error) {
  GObjectPtr<GSocket> socket(
      g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error));
  if (!socket) return false;
  if (family == G_SOCKET_FAMILY_IPV6 &&
      !g_socket_set_option(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1, error))
    return false;
  g_socket_set_listen_backlog(socket.get(), kListenBacklog);
  // Accepted connections inherit it: replies leave at once instead of waiting for an ACK.
  g_socket_set_option(socket.get(), IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  GObjectPtr<GInetAddress> any(g_inet_address_new_any(family));
  GObjectPtr<GSocketAddress> address(
      g_inet_socket_address_new(any.get(), static_cast<guint16>(settings_.port)));
  if (!g_socket_bind(socket.get(), address.get(), TRUE, error) ||
      !g_socket_listen(socket.get(), error))
    return false;
  listeners_.push_back(
      std::make_unique<TervolanListener>(soup_.get(), socket.get(), *connections_, taker_));
  return true;
}

bool TervolanServer::start(GError** error, const TervolanConnectionLimits& limits) {
  if (settings_.port <= 0 || settings_.port > 65535) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid port %d", settings_.port);
    return false;
  }
  // Every connection held takes a descriptor; the cap on connections follows from the limit.
  tervolan_raise_descriptor_limit();
  connections_ = std::make_unique<TervolanConnections>(soup_.get(), limits);
  if (!listen_on(G_SOCKET_FAMILY_IPV4, error)) return false;
  // A machine without IPv6 still serves IPv4; a port taken on IPv6 is a real failure.
  GError* v6_error = nullptr;
  if (!listen_on(G_SOCKET_FAMILY_IPV6, &v6_error)) {
    if (g_error_matches(v6_error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) {
      g_propagate_error(error, v6_error);
      listeners_.clear();
      return false;
    }
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "No IPv6 listener: %s", v6_error->message);
    g_error_free(v6_error);
  }
  restart_cron_timer();
  alert_source_id_ = g_timeout_add(60000, on_alert, this);
  return true;
}

void TervolanServer::restart_cron_timer() {
  if (cron_source_id_) g_source_remove(cron_source_id_);
  cron_source_id_ = g_timeout_add(period_ms(settings_.cron_interval), on_cron, this);
}

gboolean TervolanServer::on_cron(gpointer self) {
  auto* server = static_cast<TervolanServer*>(self);
  if (server->cron_job) server->cron_job(*server);
  return G_SOURCE_CONTINUE;
}

gboolean TervolanServer::on_alert(gpointer self) {
  auto* server = static_cast<TervolanServer*>(self);
  if (server->alert_job) server->alert_job(*server);
  return G_SOURCE_CONTINUE;
}

void TervolanServer::begin_batch() {
  if (batch_open_) return;
  if (!database_->begin_batch()) return;  // the writes then commit one by one
  batch_open_ = true;
  // Opened by a write that is counted already: the batch counts as one until it ends.
  checkpointer().begin_write(true);
  if (request_alone()) return;  // no timers: the dispatcher commits it right away
  auto commit = [](gpointer self) {
    static_cast<TervolanServer*>(self)->commit_batch();
    return G_SOURCE_REMOVE;
  };
  // The idle runs once the requests that are ready in this turn of the loop have been handled,
  // so those share the transaction. The time-out bounds the wait when requests keep arriving.
  batch_idle_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, commit, this, nullptr);
  batch_timeout_id_ = g_timeout_add_full(G_PRIORITY_DEFAULT, 5, commit, this, nullptr);
}

void TervolanServer::after_batch(std::function<void(bool committed)> done) {
  if (batch_open_)
    after_batch_.push_back(std::move(done));
  else
    done(true);
}

bool TervolanServer::commit_batch() {
  if (!batch_open_) return true;
  batch_open_ = false;
  // Whichever source fired returns G_SOURCE_REMOVE; the other one is removed here.
  GSource* idle =
      batch_idle_id_ ? g_main_context_find_source_by_id(nullptr, batch_idle_id_) : nullptr;
  GSource* timeout =
      batch_timeout_id_ ? g_main_context_find_source_by_id(nullptr, batch_timeout_id_) : nullptr;
  if (idle && !g_source_is_destroyed(idle) && g_main_current_source() != idle)
    g_source_destroy(idle);
  if (timeout && !g_source_is_destroyed(timeout) && g_main_current_source() != timeout)
    g_source_destroy(timeout);
  batch_idle_id_ = batch_timeout_id_ = 0;
  bool committed = database_->commit_batch();
  checkpointer().end_write();
  std::vector<std::function<void(bool)>> waiting;
  waiting.swap(after_batch_);
  for (auto& done : waiting) done(committed);
  return committed;
}

void tervolan_main_loop() {
  GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(loop.get());
}
