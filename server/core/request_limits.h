// Checks made on every request as soon as its headers are in, before any handler or body:
// the request line and headers must fit in kTervolanMaxRequestHeaderBytes (431 otherwise), and
// the body length must be given one way only: Content-Length as a single decimal number (equal
// values repeated are one), never together with Transfer-Encoding (400 otherwise). A request
// failing them is answered at once and its connection closed soon after the reply; whatever body
// it sends meanwhile is dropped, never kept. (Chunked bodies are checked as they are read, by
// request_stream.h.)
//
// libsoup (3.2) takes up to 64 KiB of request line and headers and closes the connection
// without a reply beyond that; it takes the last of differing Content-Length fields, a "+"
// sign, and a Content-Length beside Transfer-Encoding (then reading the body as chunked); it
// takes a negative Content-Length as no body (-5) or as "until the connection ends" (-1, and
// numbers past 2^63).
//
// Any request that already has a status when its headers are in (refused here, refused
// credentials, a body too large) keeps no body in memory either.
#pragma once

#include <libsoup/soup.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Request line and headers together, in bytes as sent, that a request may have.
constexpr size_t kTervolanMaxRequestHeaderBytes = 8 * 1024;

// Ends the request `msg` with `status` now, before its body: the reply (HTTP/1.0, the extra
// `headers`, `body` as JSON when not empty) goes straight out on the socket, whose sending side
// is then shut, and the connection lingers a moment before it is closed (connections.h). No
// handler runs, since the status is set; libsoup drops whatever body it still reads, and its
// own late reply fails quietly on the shut socket. On a connection not accepted by a
// TervolanListener libsoup sends the reply itself after the body.
void tervolan_refuse_request(SoupServerMessage* msg, guint status, const char* phrase,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body);

// Checks every request of `soup`; install it before the handlers that look at request headers.
void tervolan_request_limits_install(SoupServer* soup);

// The body length that the Content-Length fields `values` give (several fields joined by ", ",
// as libsoup keeps them); nothing when a value is not a plain decimal number or two differ.
std::optional<goffset> tervolan_content_length(std::string_view values);
