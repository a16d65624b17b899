#include "client/core/http_soup.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <set>
#include <string>

#include "common/c_ptr.h"

namespace {

// One read from the reply stream.
constexpr gsize kChunk = 64 * 1024;
// The most memory set aside on the strength of a Content-Length alone; a longer body grows as
// it arrives.
constexpr goffset kMostReserved = 64 << 20;
// The session's connection limit: a LAN scan probes many hosts at once, and libsoup's default
// of 10 would queue the rest while their deadlines run.
constexpr int kMaxConnections = 64;

// "2 s", "0.5 s": whole and fractional seconds without the locale's decimal separator.
std::string seconds_text(guint ms) {
  std::string text = std::to_string(ms / 1000);
  if (guint rest = ms % 1000) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + " s";
}

class SoupHttp;

// One exchange in flight. Whichever asynchronous step is under way holds it; when the
// TervolanHttp goes first, the exchange is cancelled and frees itself once libsoup hands it back.
struct Exchange {
  SoupHttp* owner = nullptr;  // nullptr once the owner is gone: nothing is reported
  TervolanHttpDone done;
  GObjectPtr<SoupMessage> message;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  GObjectPtr<GInputStream> stream;
  std::string body;
  TervolanHttpBodySink sink;  // takes the body instead of `body` when set
  guint64 decoded = 0;        // body bytes read so far, after any content decoding
  bool packed = false;        // the reply has a content coding
  gsize max_body = 0;
  guint deadline_ms = 0;
  guint idle_ms = 0;
  guint deadline_source = 0;
  guint idle_source = 0;
  guint report_source = 0;  // a failure found in send(), reported from the main loop
  TervolanHttpReply early;  // that failure
  std::string stopped;      // why we cancelled the exchange ourselves
  std::unique_ptr<char[]> chunk{new char[kChunk]};
};

class SoupHttp : public TervolanHttp {
 public:
  SoupHttp();
  ~SoupHttp() override;
  void send(TervolanHttpRequest request, TervolanHttpDone done) override;

  void forget(Exchange* exchange) { live_.erase(exchange); }

 private:
  GObjectPtr<SoupSession> session_;
  std::set<Exchange*> live_;
};

void clear_timers(Exchange* exchange) {
  if (exchange->deadline_source) g_source_remove(exchange->deadline_source);
  if (exchange->idle_source) g_source_remove(exchange->idle_source);
  exchange->deadline_source = exchange->idle_source = 0;
}

// Ends the exchange: frees it, then reports to its owner when there still is one.
void finish(Exchange* raw, TervolanHttpReply reply) {
  std::unique_ptr<Exchange> exchange(raw);
  clear_timers(raw);
  if (exchange->stream) {
    // Closing an unfinished reply stream would read the rest of the body first (an endless one
    // never ends); with the exchange cancelled, libsoup drops the connection instead.
    if (reply.status == 0) g_cancellable_cancel(exchange->cancellable.get());
    g_input_stream_close(exchange->stream.get(), exchange->cancellable.get(), nullptr);
  }
  if (!exchange->owner) return;
  exchange->owner->forget(raw);
  TervolanHttpDone done = std::move(exchange->done);
  exchange.reset();
  done(std::move(reply));
}

void fail(Exchange* exchange, std::string text) {
  finish(exchange, TervolanHttpReply{0, "", std::move(text)});
}

// A failed step: our own reason when we cancelled it, else libsoup's.
void fail(Exchange* exchange, const GError* error) {
  fail(exchange, exchange->stopped.empty() ? error_text(error) : exchange->stopped);
}

// Cancels the step under way with `why`; its callback may run (and free the exchange) before
// this returns.
void stop(Exchange* exchange, std::string why) {
  if (exchange->stopped.empty()) exchange->stopped = std::move(why);
  GObjectPtr<GCancellable> cancellable(
      static_cast<GCancellable*>(g_object_ref(exchange->cancellable.get())));
  g_cancellable_cancel(cancellable.get());
}

gboolean on_deadline(gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->deadline_source = 0;
  stop(exchange, "The server did not answer within " + seconds_text(exchange->deadline_ms));
  return G_SOURCE_REMOVE;
}

gboolean on_idle(gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->idle_source = 0;
  stop(exchange, "The server sent nothing for " + seconds_text(exchange->idle_ms));
  return G_SOURCE_REMOVE;
}

// Something arrived: the idle time-out starts again.
void rearm_idle(Exchange* exchange) {
  if (exchange->idle_source) g_source_remove(exchange->idle_source);
  exchange->idle_source = g_timeout_add(exchange->idle_ms, on_idle, exchange);
}

gboolean on_report(gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->report_source = 0;
  finish(exchange, std::move(exchange->early));
  return G_SOURCE_REMOVE;
}

void on_read(GObject* source, GAsyncResult* result, gpointer data);

// Always a whole chunk, even when the bound is nearly reached: libsoup's chunked decoding
// never completes a one-byte read at a chunk's end. So the body may pass its bound by up to a
// chunk before the check after the read catches it.
void read_next(Exchange* exchange) {
  g_input_stream_read_async(exchange->stream.get(), exchange->chunk.get(), kChunk,
                            G_PRIORITY_DEFAULT, exchange->cancellable.get(), on_read, exchange);
}

std::string too_large(const Exchange* exchange) {
  return "The reply is larger than " + std::to_string(exchange->max_body) + " bytes";
}

// True when a compressed body has unpacked to far more than came over the wire. libsoup counts
// the wire bytes as it reads them from the socket, ahead of the decoder, so the ratio is never
// overstated.
bool unpacks_too_far(const Exchange* exchange) {
  if (!exchange->packed || exchange->decoded <= kTervolanUnpackFreeBytes) return false;
  SoupMessageMetrics* metrics = soup_message_get_metrics(exchange->message.get());
  guint64 wire = metrics ? soup_message_metrics_get_response_body_bytes_received(metrics) : 0;
  return exchange->decoded / kTervolanMostUnpackRatio > wire;
}

std::string bomb_text() {
  return "The reply unpacks to more than " + std::to_string(kTervolanMostUnpackRatio) +
         " times its compressed size; refused as a compression bomb";
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  GError* raw = nullptr;
  gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &raw);
  GErrorPtr error(raw);
  if (count < 0) return fail(exchange, raw);
  if (!exchange->owner) return fail(exchange, "");
  if (count == 0) {
    guint status = soup_message_get_status(exchange->message.get());
    return finish(exchange, TervolanHttpReply{status, std::move(exchange->body), ""});
  }
  exchange->decoded += static_cast<guint64>(count);
  if (exchange->decoded > exchange->max_body) return fail(exchange, too_large(exchange));
  if (unpacks_too_far(exchange)) return fail(exchange, bomb_text());
  std::string_view piece(exchange->chunk.get(), static_cast<size_t>(count));
  if (exchange->sink) {
    if (std::optional<std::string> problem = exchange->sink(piece))
      return fail(exchange, std::move(*problem));
  } else {
    exchange->body.append(piece);
  }
  rearm_idle(exchange);
  read_next(exchange);
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  GError* raw = nullptr;
  exchange->stream.reset(soup_session_send_finish(SOUP_SESSION(source), result, &raw));
  GErrorPtr error(raw);
  if (!exchange->stream) return fail(exchange, raw);
  if (!exchange->owner) return fail(exchange, "");
  // A body announced without content coding is refused before any of it is read; decoded
  // bodies are counted as they are read, since only decoding tells their size.
  // Only a good reply's body is the data a sink waits for; any other is a short message kept
  // in the reply.
  if (exchange->sink && soup_message_get_status(exchange->message.get()) != SOUP_STATUS_OK) {
    exchange->sink = nullptr;
    exchange->max_body = std::min(exchange->max_body, kTervolanReplySmall);
  }
  SoupMessageHeaders* headers = soup_message_get_response_headers(exchange->message.get());
  const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
  exchange->packed = coding && g_ascii_strcasecmp(coding, "identity") != 0;
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      (!coding || g_ascii_strcasecmp(coding, "identity") == 0)) {
    goffset length = soup_message_headers_get_content_length(headers);
    if (length > 0 && static_cast<guint64>(length) > exchange->max_body)
      return fail(exchange, too_large(exchange));
    if (length > 0 && !exchange->sink)
      exchange->body.reserve(static_cast<size_t>(std::min(length, kMostReserved)));
  }
  rearm_idle(exchange);
  read_next(exchange);
}

// libsoup's I/O time-out belongs to the whole session and counts in seconds; it is turned off,
// and each exchange keeps its own idle timer and deadline instead.
SoupHttp::SoupHttp()
    : session_(
          soup_session_new_with_options("max-conns", kMaxConnections, "timeout", 0u, nullptr)) {
  // Credentials travel in the request's own Authorization header; a refused login must come
  // back as a 401 reply, not as a retry or a prompt inside libsoup.
  soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_AUTH_MANAGER);
}

SoupHttp::~SoupHttp() {
  std::set<Exchange*> live;
  live.swap(live_);
  for (Exchange* exchange : live) {
    exchange->owner = nullptr;
    exchange->done = nullptr;
    clear_timers(exchange);
    if (exchange->report_source) {
      g_source_remove(exchange->report_source);
      delete exchange;
      continue;
    }
    stop(exchange, "Cancelled");
  }
}

void SoupHttp::send(TervolanHttpRequest request, TervolanHttpDone done) {
  auto* exchange = new Exchange;
  exchange->owner = this;
  exchange->done = std::move(done);
  exchange->max_body = request.max_body;
  exchange->sink = std::move(request.body_sink);
  exchange->deadline_ms = request.deadline_ms;
  exchange->idle_ms = request.idle_timeout_ms ? request.idle_timeout_ms : kTervolanHttpIdleMs;
  live_.insert(exchange);
  exchange->message.reset(soup_message_new(request.method.c_str(), request.url.c_str()));
  if (!exchange->message) {
    exchange->early.error = "Not a valid URL: " + request.url;
    exchange->report_source = g_idle_add(on_report, exchange);
    return;
  }
  // The metrics count the compressed bytes of a reply as they arrive (see unpacks_too_far).
  soup_message_add_flags(exchange->message.get(), SOUP_MESSAGE_COLLECT_METRICS);
  SoupMessageHeaders* headers = soup_message_get_request_headers(exchange->message.get());
  for (const auto& [name, value] : request.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (request.body) {
    GBytesPtr bytes(g_bytes_new(request.body->data(), request.body->size()));
    soup_message_set_request_body_from_bytes(exchange->message.get(), "application/json",
                                             bytes.get());
  }
  exchange->deadline_source = g_timeout_add(exchange->deadline_ms, on_deadline, exchange);
  rearm_idle(exchange);
  soup_session_send_async(session_.get(), exchange->message.get(), G_PRIORITY_DEFAULT,
                          exchange->cancellable.get(), on_sent, exchange);
}

}  // namespace

std::unique_ptr<TervolanHttp> tervolan_http_soup_new() {
  return std::make_unique<SoupHttp>();
}
