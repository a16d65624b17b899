// A scripted stand-in for the network in the core's tests: replies by request, delays, hosts
// that refuse and hosts that never answer. Everything completes on the main loop, as the real
// session does.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/core/http.h"

class TervolanHttpFake : public TervolanHttp {
 public:
  // One scripted answer.
  struct Script {
    guint status = 200;
    std::string body;
    guint delay_ms = 0;
    // With status 0: the transport error reported instead of a reply.
    std::string error = "Connection refused";
  };

  TervolanHttpFake();
  ~TervolanHttpFake() override;

  // A request with a body sink gets a 200 reply's body in pieces of this many bytes.
  static constexpr size_t kSinkPiece = 5;

  // Answers requests matching `key`, first match wins: "METHOD http://host:port/path?query", then
  // "METHOD /path?query", then "METHOD /path". Unscripted requests are refused (status 0) at once.
  void on(const std::string& key, Script script);
  // Shorthand: status 200 with `body`.
  void on(const std::string& key, const std::string& body) { on(key, Script{200, body}); }
  // Every request to `host` (dotted address) never gets an answer: it fails when its deadline
  // has passed, as a silent host on a real network does.
  void silent_host(const std::string& host);

  void send(TervolanHttpRequest request, TervolanHttpDone done) override;

  // Everything sent so far, in order.
  const std::vector<TervolanHttpRequest>& requests() const { return requests_; }
  // The sent requests as "METHOD /path?query" (and " body" when there is one).
  std::vector<std::string> sent() const;
  // How many requests are waiting for their answer.
  int pending() const { return static_cast<int>(pending_.size()); }
  // The most requests that were waiting at the same time.
  int most_pending() const { return most_pending_; }

  // The path and query of a URL ("/api/helo"), and its host ("127.0.0.1").
  static std::string path_of(const std::string& url);
  static std::string host_of(const std::string& url);

 private:
  struct Pending;
  static gboolean fire(gpointer data);

  std::map<std::string, Script> scripts_;
  std::set<std::string> silent_;
  std::vector<TervolanHttpRequest> requests_;
  std::set<Pending*> pending_;
  int most_pending_ = 0;
};
