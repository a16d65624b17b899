// The program's network: TervolanHttp over one libsoup session. Every exchange has an overall
// deadline and an idle time-out of its own, and its reply is read as a stream with the decoded
// bytes counted, so a peer that trickles, never ends or sends a compression bomb (a body over its
// bound, or one that unpacks to more than kTervolanMostUnpackRatio times its wire size) fails the
// request instead of holding the client, its memory or its disk.
#pragma once

#include <memory>

#include "client/core/http.h"

// How long nothing may arrive (no reply head yet, or no next piece of the body) before an
// exchange fails, when its request leaves idle_timeout_ms at 0: libsoup's own default.
inline constexpr guint kTervolanHttpIdleMs = 60000;

// The program's network: one libsoup session.
std::unique_ptr<TervolanHttp> tervolan_http_soup_new();
