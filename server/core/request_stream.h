// The input side of a client connection as libsoup reads it, with the framing of each request
// followed on the way: a chunked body whose chunk sizes libsoup (3.2) would misread is refused.
//
// libsoup reads a chunk size with strtoul(): "zz" reads as 0 and ends the body, "-5" and numbers
// of more than 16 hex digits read as negative lengths and end it too, "0x5" and " 5" read as 5;
// it takes any line after a chunk's data and the first line after the last chunk as the end, and
// then reads whatever follows as the next request. Here a chunk size must be 1 to 16 hex digits
// (at most 2^63 - 1), optionally followed by ";extension"; a chunk's data must end with an empty
// line and the last chunk with another. Anything else is answered 400 on the socket, and libsoup
// sees a read error, so it gives the request up and closes the connection.
//
// To know where each body starts, the stream passes a request's head to libsoup only up to its
// end and holds what follows until it is told how that body is framed (from libsoup's own reading
// of the headers, through tervolan_request_stream_expect_body()).
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

// The framing of a stream of requests, byte by byte; no I/O.
class TervolanRequestFraming {
 public:
  // How many of the `size` bytes at `data` (the next ones of the stream) may go to libsoup now:
  // fewer when a head ends among them (the rest waits for expect_body()), -1 when they break the
  // framing (the bytes before the fault have been passed in an earlier call or are passed now
  // and the fault is reported at the next call).
  ssize_t pass(const char* data, size_t size);
  // The head just passed announces a body of this encoding (and length, for Content-Length).
  void expect_body(SoupEncoding encoding, goffset length);
  // A head has ended and its body's framing is not known yet.
  bool waiting() const { return state_ == State::kWaiting; }
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State {
    kHead,
    kWaiting,
    kLength,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kLastEnd,
    kAll,
    kFailed
  };
  // Ends the current line (its bytes are in line_); false when it breaks the framing.
  bool end_line();

  State state_ = State::kHead;
  std::string line_;       // the line being read (head lines: only its length counts)
  size_t line_size_ = 0;   // bytes in the current line
  size_t head_size_ = 0;   // bytes of the head before the current line
  guint64 remaining_ = 0;  // body or chunk bytes still to come
};

// A stream over `connection` for libsoup: reads its input through a TervolanRequestFraming and,
// when the framing breaks, answers 400 on the connection's socket and fails the read. Closing it
// closes the connection.
GInputStream* tervolan_request_stream_new(GSocketConnection* connection);
// Tells `stream` how the body of the request whose head it passed last is framed.
void tervolan_request_stream_expect_body(GInputStream* stream, SoupEncoding encoding,
                                         goffset length);
