#include "server/api/reply_stream.h"

#include <algorithm>
#include <utility>

namespace {

TervolanStreamStats g_stats;

// Below the sockets, timers and the batch commit: a request that is ready is handled before the
// next piece is made.
constexpr int kPiecePriority = G_PRIORITY_DEFAULT_IDLE;

// One reply on its way. It holds a reference on its message until the message ends (sent, or
// its peer gone); then the pieces still to come, and the work behind them, are dropped.
struct Stream {
  SoupServerMessage* msg = nullptr;
  ApiPieces more;
  guint idle = 0;
  int queued = 0;  // pieces appended and not yet written
  bool complete = false;
  bool ended = false;
};

SoupMessageBody* body_of(Stream* stream) {
  return soup_server_message_get_response_body(stream->msg);
}

// Hands `piece` to libsoup without copying it.
void append(Stream* stream, std::string&& piece) {
  auto* owned = new std::string(std::move(piece));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned);
  soup_message_body_append_bytes(body_of(stream), bytes);
  g_bytes_unref(bytes);
  ++stream->queued;
  g_stats.most_queued = std::max(g_stats.most_queued, stream->queued);
}

gboolean make_piece(gpointer data) {
  auto* stream = static_cast<Stream*>(data);
  std::string piece;
  bool going = stream->more(piece);
  ++g_stats.pieces;
  bool wrote = !piece.empty();
  if (wrote) append(stream, std::move(piece));
  if (!going) {
    stream->complete = true;
    stream->more = nullptr;  // the work behind the body is done: free it now
    soup_message_body_complete(body_of(stream));
  }
  // libsoup paused the message when it ran out of body; more is there now.
  if (wrote || !going) soup_server_message_unpause(stream->msg);
  if (going && stream->queued < kTervolanPiecesAhead) return G_SOURCE_CONTINUE;
  stream->idle = 0;
  return G_SOURCE_REMOVE;
}

void schedule(Stream* stream) {
  if (stream->idle || stream->complete || stream->ended) return;
  stream->idle = g_idle_add_full(kPiecePriority, make_piece, stream, nullptr);
}

void on_wrote_chunk(SoupServerMessage*, gpointer data) {
  auto* stream = static_cast<Stream*>(data);
  if (stream->queued > 0) --stream->queued;
  if (stream->queued < kTervolanPiecesAhead) schedule(stream);
}

// The message is over: sent, or its connection gone (both signals may come; the first ends it).
void on_end(SoupServerMessage* msg, gpointer data) {
  auto* stream = static_cast<Stream*>(data);
  if (stream->ended) return;
  stream->ended = true;
  if (!stream->complete) ++g_stats.abandoned;
  if (stream->idle) g_source_remove(stream->idle);
  g_signal_handlers_disconnect_by_data(msg, stream);
  --g_stats.active;
  delete stream;
  g_object_unref(msg);
}

}  // namespace

ApiReply tervolan_reply_in_pieces(ApiPieces pieces) {
  std::string first;
  bool going = pieces(first);
  ApiReply reply{SOUP_STATUS_OK, std::move(first)};
  if (going) reply.more = std::move(pieces);
  return reply;
}

void tervolan_reply_stream(SoupServerMessage* msg, ApiReply reply) {
  soup_server_message_set_status(msg, reply.status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, "application/json", nullptr);
  // The length is not known ahead: the body ends when the connection closes (HTTP/1.0).
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_EOF);
  // Each piece is freed once written.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);

  auto* stream = new Stream;
  stream->msg = static_cast<SoupServerMessage*>(g_object_ref(msg));
  stream->more = std::move(reply.more);
  ++g_stats.active;
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), stream);
  g_signal_connect(msg, "finished", G_CALLBACK(on_end), stream);
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_end), stream);
  if (reply.body && !reply.body->empty()) append(stream, std::move(*reply.body));
  schedule(stream);
}

const TervolanStreamStats& tervolan_stream_stats() {
  return g_stats;
}

void tervolan_stream_count_rows(long long rows) {
  g_stats.rows_written += rows;
}
