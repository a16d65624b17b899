// Replies that leave in pieces. An endpoint whose reply can be long (a year of readings) writes it
// piece by piece, each piece a bounded number of rows, on the request loop: other requests are
// handled between two pieces, and a piece is made only when fewer than kTervolanPiecesAhead made
// before it still wait to be written, so memory stays bounded however long the reply and however
// slowly the peer reads. The pieces form one HTTP/1.0 body that ends when the connection closes; a
// peer that goes away ends the work. A reply that fits in its first piece leaves as any other.
#pragma once

#include <libsoup/soup.h>

#include <string>

#include "server/api/dispatcher.h"

// The most pieces made and not yet written to the peer's socket.
inline constexpr int kTervolanPiecesAhead = 2;

// The reply whose body `pieces` writes: its first piece is made at once; when that is the whole
// body the reply is an ordinary one, otherwise the dispatcher sends the rest as it is made.
ApiReply tervolan_reply_in_pieces(ApiPieces pieces);

// Answers `msg` with `reply` (status, first piece in `body`, the rest from `more`), piece by piece
// from the main loop. Called by the dispatcher instead of setting a whole reply.
void tervolan_reply_stream(SoupServerMessage* msg, ApiReply reply);

// What the replies in pieces have done since the process started (for tests and benchmarks).
struct TervolanStreamStats {
  int active = 0;              // replies still being sent
  long long pieces = 0;        // pieces made after the first ones
  int most_queued = 0;         // the most pieces that ever waited to be written at once
  long long abandoned = 0;     // replies whose peer went away before their end
  long long rows_written = 0;  // rows written into any piece (history and bucket rows)
};
const TervolanStreamStats& tervolan_stream_stats();
// Counts rows put into pieces (called by the endpoints that make them).
void tervolan_stream_count_rows(long long rows);
