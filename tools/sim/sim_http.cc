/*
 * Sends requests asynchronously through one shared libsoup session and hands each outcome to the
 * caller's callback as a SimReply. A heap record travels with each request as libsoup's user data,
 * and the completion handler takes it back, fills the reply and frees it. Failures use the same
 * callback, with `error` set. The SimHttp object must outlive its open requests, because their
 * records point back to it.
 */
#include "tools/sim/sim_http.h"

#include <glib.h>

struct SimHttp::Pending {
  SimHttp* http;
  GObjectPtr<SoupMessage> message;
  Callback done;
  gint64 started_us;
};

SimHttp::SimHttp(const std::string& base_url, const std::string& user,
                 const std::string& password) {
  // Sessions limit connections per host to 2 by default; every device needs its own.
  session_.reset(soup_session_new_with_options("max-conns", 100000, "max-conns-per-host", 100000,
                                               "timeout", 30, "user-agent", "tervolan-sim",
                                               "proxy-resolver", nullptr, nullptr));
  // Credentials travel with every request, so no 401 round trip and no retry loop.
  soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_AUTH_MANAGER);
  // Sensors ask for no compression.
  soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);
  // A URL that does not parse, has another scheme or lacks a host leaves `base_` empty.
  GUri* uri = g_uri_parse(base_url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri &&
      (g_strcmp0(g_uri_get_scheme(uri), "http") == 0 ||
       g_strcmp0(g_uri_get_scheme(uri), "https") == 0) &&
      g_uri_get_host(uri) && *g_uri_get_host(uri)) {
    base_.reset(uri);
  } else if (uri) {
    g_uri_unref(uri);
  }
  // Basic authentication encodes user and password joined by a colon: "u" and "p" give "dTpw".
  std::string pair = user + ":" + password;
  GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size()));
  authorization_ = std::string("Basic ") + encoded.get();
}

void SimHttp::send(const char* method, const std::string& target, const std::string& body,
                   Callback done) {
  GError* error = nullptr;
  CPtr<GUri, g_uri_unref> uri(
      base_ ? g_uri_parse_relative(base_.get(), target.c_str(), G_URI_FLAGS_ENCODED, &error)
            : nullptr);
  // Here the callback runs before send returns and the in-flight count is untouched, so callers
  // must have their own state ready before the call.
  if (!uri) {
    SimReply reply;
    reply.error = error ? error->message : "invalid server URL";
    g_clear_error(&error);
    done(reply);
    return;
  }
  auto* pending =
      new Pending{this, GObjectPtr<SoupMessage>(soup_message_new_from_uri(method, uri.get())),
                  std::move(done), g_get_monotonic_time()};
  SoupMessage* msg = pending->message.get();
  // Each request opens a connection of its own, and the header below asks the server to close it,
  // so the latency includes connecting.
  soup_message_add_flags(msg, SOUP_MESSAGE_NEW_CONNECTION);
  SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
  soup_message_headers_replace(headers, "Authorization", authorization_.c_str());
  soup_message_headers_replace(headers, "Connection", "close");
  if (!body.empty()) {
    GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
    soup_message_set_request_body_from_bytes(msg, "application/json", bytes.get());
  }
  ++in_flight_;
  soup_session_send_and_read_async(session_.get(), msg, G_PRIORITY_DEFAULT, nullptr, on_done,
                                   pending);
}

void SimHttp::on_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GBytesPtr bytes(soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error));
  SimReply reply;
  reply.latency_ms = (g_get_monotonic_time() - pending->started_us) / 1000.0;
  // An HTTP error such as 404 also arrives here, with its status and body; only a request that got
  // no complete reply takes the other branch.
  if (bytes) {
    reply.status = soup_message_get_status(pending->message.get());
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    // GLib may return null for empty data, hence the fallback.
    reply.body.assign(text ? text : "", size);
  } else {
    reply.error = error ? error->message : "no reply";
  }
  g_clear_error(&error);
  // Lowered before the callback, which may send the next request or read the count.
  --pending->http->in_flight_;
  pending->done(reply);
}

// Open requests end with an error, and their callbacks still run.
void SimHttp::abort() {
  soup_session_abort(session_.get());
}
