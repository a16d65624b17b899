// The sensors' hot path. A sensor opens a connection per measurement and sends one small
// `POST /api/data` with Basic credentials; libsoup's machinery for a request (a message object,
// its signals, header tables, a stream over the socket) costs more than parsing, checking and
// storing the measurement together. So a connection whose whole request is already there when it
// is accepted (or as soon as it can be read), and has exactly that shape, is served here:
//
//   - the request line is `POST /api/data HTTP/1.0` or `HTTP/1.1` (with Host), the head is at
//     most 4 KiB of well-formed header lines, Content-Length is given once, as digits, for a body
//     of 1 to 4096 bytes that has arrived whole and is all there is; no Transfer-Encoding,
//     Expect or Content-Encoding;
//   - the Basic credentials are in the cache of verified logins (checked against the stored
//     hash, as every request is);
//
// and it is then handled as the dispatcher handles it: the login's row and role read, the
// endpoint run, the write joined to the batch and answered, with the same headers, only once the
// batch is committed, writes waiting while the log starts over. Anything else, and any doubt, goes
// to libsoup untouched (nothing is read from the socket until the request is known to be served
// here), where the framing check, the request limits and the login checks with their throttle
// apply as before. The connection stays on the books from its admission to its close.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class TervolanServer;

// A post of the shape served here, read from the bytes waiting on a connection.
struct TervolanIngestPost {
  std::string name;
  std::string password;
  size_t size = 0;  // of the request, head and body
  std::string_view body;
};

// The post in `data` (all the bytes waiting on a connection) when it is whole, all there is and
// of the shape served here; nothing when libsoup is to have the connection.
std::optional<TervolanIngestPost> tervolan_ingest_parse(std::string_view data);

// Serves the sensors' posts of `server`'s connections as described above; lives as long as the
// server's HTTP server. Before start().
void tervolan_ingest_install(TervolanServer& server);
