// The client's one way to the network: an HTTP exchange that completes on the main loop. The
// program uses the libsoup implementation (http_soup.h); the core's tests use a scripted fake
// (client/core/testing/http_fake.h), so every operation can be tried without a server.
#pragma once

#include <glib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How large a reply of each kind may be: a device list or a configuration is small, a week of
// history is not, and an export can be large. A reply over its bound is a failed request.
inline constexpr gsize kTervolanReplySmall = 1 << 20;     // helo, configurations, readings
inline constexpr gsize kTervolanReplyList = 16 << 20;     // device list
inline constexpr gsize kTervolanReplyHistory = 64 << 20;  // History view
inline constexpr gsize kTervolanReplyExport = 1u << 30;   // export files

// A compressed reply may unpack to at most this many times the bytes that came over the wire,
// once it is past kTervolanUnpackFreeBytes: real replies pack far less tightly than that, a
// compression bomb (a megabyte of zeros' gzip is a gigabyte) far more.
inline constexpr guint64 kTervolanMostUnpackRatio = 100;
inline constexpr guint64 kTervolanUnpackFreeBytes = 4 << 20;

// Takes one piece of a reply body as it arrives; returns why the exchange must stop, or none.
using TervolanHttpBodySink = std::function<std::optional<std::string>(std::string_view piece)>;

// One request.
struct TervolanHttpRequest {
  std::string method = "GET";
  std::string url;  // "http://127.0.0.1:8080/api/devices"
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as application/json
  // The whole exchange (connect, send, every byte of the reply) must end within this time, so
  // a peer that trickles bytes cannot hold the request open.
  guint deadline_ms = 60000;
  // Nothing arrives for this long: the exchange fails (0 keeps the implementation's default).
  guint idle_timeout_ms = 0;
  // The reply body may not grow beyond this many bytes (after any content decoding).
  gsize max_body = kTervolanReplySmall;
  // When set, the body of a 200 reply goes here piece by piece as it arrives (an export writes
  // it straight to its file) and the reply's body stays empty; the bounds above apply all the
  // same. Any other reply is kept in the reply's body as usual, bounded by kTervolanReplySmall.
  TervolanHttpBodySink body_sink;
};

// How a request ended. `status` is 0 when no HTTP reply arrived; `error` then says why
// (refused, timed out, too large, ...).
struct TervolanHttpReply {
  guint status = 0;
  std::string body;
  std::string error;
};

// Runs once, on the main loop, with the outcome.
using TervolanHttpDone = std::function<void(TervolanHttpReply reply)>;

class TervolanHttp {
 public:
  virtual ~TervolanHttp() = default;
  // Starts a request; `done` runs later on the main loop, never from inside send(). Destroying
  // the TervolanHttp drops every pending request: their callbacks never run.
  virtual void send(TervolanHttpRequest request, TervolanHttpDone done) = 0;
};
