// SimHttp: the simulated sensors' HTTP client. Every request goes out on a connection of its own
// ("Connection: close"), with Basic authorization sent up front, as the sensors' firmware does.
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <string>

#include "common/c_ptr.h"

// The outcome of one request.
struct SimReply {
  guint status = 0;   // HTTP status; 0 when no reply arrived
  std::string error;  // the transport error when status is 0
  std::string body;
  double latency_ms = 0;  // from sending to the whole reply read

  // True for a 2xx reply.
  bool ok() const { return status >= 200 && status < 300; }
};

class SimHttp {
 public:
  using Callback = std::function<void(const SimReply&)>;

  // `base_url` such as "http://127.0.0.1:8080"; the credentials of the devices' owner.
  SimHttp(const std::string& base_url, const std::string& user, const std::string& password);

  // False when the base URL is not an http or https URL.
  bool valid() const { return base_ != nullptr; }
  // Sends `method` to `target` (a path with optional query) with a JSON `body` (none when empty)
  // and calls `done` on the main context when the reply has been read or the request failed.
  void send(const char* method, const std::string& target, const std::string& body, Callback done);
  // Requests sent and not yet completed.
  int in_flight() const { return in_flight_; }
  // Cancels every request in flight; their callbacks still run, with a transport error.
  void abort();

 private:
  struct Pending;
  static void on_done(GObject* source, GAsyncResult* result, gpointer data);

  GObjectPtr<SoupSession> session_;
  CPtr<GUri, g_uri_unref> base_;
  std::string authorization_;
  int in_flight_ = 0;
};
