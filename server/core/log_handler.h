// The server's process-wide log handler: strips the source position from every message and stores
// kept lines in `server_logs`, or prints them while no database can take them.
//
// Lines are bounded in length. Lines logged while a request from a peer is handled (inside a
// TervolanLogPeer scope) are rate-limited per peer and source position, so that nobody can fill
// the disk through the log. Lines logged on another thread than the main loop's are handed to the
// main loop and stored there, in order: the database connection never leaves the loop thread.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <cstddef>
#include <optional>
#include <string>

#include "server/core/log_limiter.h"

class TervolanServer;

// The longest line stored or printed, in bytes; longer ones are cut with a marker.
inline constexpr size_t kTervolanLogMaxLine = 4096;

// Installs the handler as GLib's default log handler.
void tervolan_log_handler_install();
// Points the handler at `server` (nullptr: print everything) and makes the calling thread the one
// that stores lines; lines waiting from other threads are stored first.
void tervolan_log_handler_set_server(TervolanServer* server);
// Stores (or prints) the lines that other threads handed over; call on the loop thread. The main
// loop does this by itself when it is idle.
void tervolan_log_flush();
// Replaces the rate limiter for lines logged inside a TervolanLogPeer scope (for tests).
void tervolan_log_set_limits(const TervolanLogLimiter::Rules& rules);

// The text stored or printed for `message` at `level`, or nothing when the line is dropped.
std::optional<std::string> tervolan_log_format(GLogLevelFlags level, const char* message,
                                               bool verbose);
// Cuts `text` to at most `max` bytes, on a UTF-8 character boundary, ending in a visible marker
// that gives the original length.
void tervolan_log_bound(std::string& text, size_t max);

// While it lives, log lines of this thread are caused by the peer of a request and rate-limited.
// Request handlers open one first thing; scopes may nest.
class TervolanLogPeer {
 public:
  // The peer is the remote address of `msg`, looked up only when a line is logged.
  explicit TervolanLogPeer(SoupServerMessage* msg);
  // The peer is known by `key` (tests).
  explicit TervolanLogPeer(std::string key);
  ~TervolanLogPeer();
  TervolanLogPeer(const TervolanLogPeer&) = delete;
  TervolanLogPeer& operator=(const TervolanLogPeer&) = delete;

  // The text the peer is known by.
  const std::string& key();

 private:
  SoupServerMessage* msg_ = nullptr;
  std::optional<std::string> key_;
  TervolanLogPeer* previous_;
};
