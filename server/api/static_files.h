// The static file handler: every path outside /api is a file below the web root
// (the settings' web root), "index.html" for a path ending in "/". Paths that leave the root,
// through ".." segments or symbolic links, are answered like missing files.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <string>

#include "common/c_ptr.h"

class TervolanServer;

// A loaded file (status 200) or a miss (status 404, no body).
struct StaticReply {
  unsigned status = 404;
  std::string content_type;
  GBytesPtr body;
};

// Loads the file for request path `path` (starting with "/") below `root`; a miss is logged with
// the request path only: the log is shown to users, the web root's place on disk is not theirs.
StaticReply static_file(const std::string& root, const char* path);

// The Content-Security-Policy of the web root: scripts, styles and connections from this server
// only, no plugins, and no framing by any page.
inline constexpr const char* kTervolanStaticCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// Adds the headers every reply of the web root carries: no type sniffing, the policy above and,
// for browsers without frame-ancestors, X-Frame-Options.
void tervolan_static_security_headers(SoupMessageHeaders* headers);

// Answers `msg` with the file for request path `path` below the web root, or 404 with no body.
void tervolan_static_serve(const TervolanServer& server, SoupServerMessage* msg, const char* path);

// Registers the handler for "/" on the server's HTTP server.
void tervolan_static_install(TervolanServer& server);
