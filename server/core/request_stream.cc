/*
 * Stands between a client's connection and libsoup and follows the framing of its requests as the
 * bytes go by. read_some() fills pending from the connection, asks pass() how many of those bytes
 * may go on, hands these over and keeps the rest. pass() stops at the end of a head until
 * expect_body() has chosen the state for the body, so that call must come before the next read. A
 * fault leads to kFailed, which is never left: reads then end in refuse().
 */
#include "server/core/request_stream.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"

namespace {

// libsoup reads a chunk-size line into 128 bytes and fails on a longer one.
constexpr size_t kMaxChunkLine = 128;
constexpr size_t kMaxHexDigits = 16;

bool is_hex(char c) {
  return g_ascii_isxdigit(c);
}

// A chunk-size line without its line end: hex digits, then nothing or an extension.
bool chunk_size(std::string_view line, guint64* size) {
  size_t digits = 0;
  while (digits < line.size() && is_hex(line[digits])) ++digits;
  // No digits covers an empty line, "zz", "-5" and " 5". In "0x5" the count stops after the 0, and
  // the x is refused below as neither a blank nor ';'.
  if (digits == 0 || digits > kMaxHexDigits) return false;
  guint64 value = 0;
  for (size_t i = 0; i < digits; ++i) value = value << 4 | g_ascii_xdigit_value(line[i]);
  // Sixteen digits can still set the top bit, as 8000000000000000 does, and a signed 64-bit length
  // would then be negative.
  if (value > static_cast<guint64>(G_MAXINT64)) return false;
  std::string_view rest = line.substr(digits);
  // Blanks may follow the digits, alone or before the ';'. A '\r' found here is a stray one, since
  // end_line() has removed the one before the '\n'.
  size_t ext = rest.find_first_not_of(" \t");
  if (ext != std::string_view::npos && (rest[ext] != ';' || rest.find('\r') != rest.npos))
    return false;
  *size = value;
  return true;
}

}  // namespace

bool TervolanRequestFraming::end_line() {
  std::string text;
  text.swap(line_);
  std::string_view line(text);
  line.remove_suffix(1);  // the '\n'
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t size = line_size_;
  line_size_ = 0;
  switch (state_) {
    // Empty lines in front pass through the same test: in "\r\n\r\n\r\nGET" the first two find
    // head_size_ at 0 and 2, below the 3 needed, and the third finds 4 and ends the head after 6
    // bytes.
    case State::kHead:
      // As libsoup sees the end of a head: an empty line after at least one line.
      if ((size == 1 && head_size_ >= 2) || (size == 2 && line.empty() && head_size_ >= 3)) {
        state_ = State::kWaiting;
        head_size_ = 0;
      } else {
        head_size_ += size;
      }
      return true;
    case State::kChunkSize:
      if (!chunk_size(line, &remaining_)) return false;
      // Size 0 is the last chunk, with no data. "2\r\nab\r\n0\r\n\r\n" goes through kChunkSize,
      // kChunkData, kChunkEnd, kChunkSize and kLastEnd, then back to kHead for the next request.
      state_ = remaining_ ? State::kChunkData : State::kLastEnd;
      return true;
    case State::kChunkEnd:
    case State::kLastEnd:
      // No trailers: libsoup would end the body at the first of them.
      if (!line.empty()) return false;
      state_ = state_ == State::kChunkEnd ? State::kChunkSize : State::kHead;
      return true;
    default:
      return false;
  }
}

// Skips counted body bytes in one step and reads lines byte by byte. The state lasts between
// calls, so a line or a chunk may be split anywhere. Bytes beyond the returned count must be
// offered again, first, at the next call.
ssize_t TervolanRequestFraming::pass(const char* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    switch (state_) {
      case State::kFailed:
        return i ? static_cast<ssize_t>(i) : -1;
      case State::kWaiting:
        return static_cast<ssize_t>(i);
      case State::kAll:
        return static_cast<ssize_t>(size);
      case State::kLength:
      case State::kChunkData: {
        // The body may end inside this buffer: with 3 bytes to come and 10 offered, 3 are skipped
        // and the loop goes on with the other 7 in the next state.
        guint64 n = std::min<guint64>(remaining_, size - i);
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = state_ == State::kLength ? State::kHead : State::kChunkEnd;
        break;
      }
      default: {
        char c = data[i++];
        ++line_size_;
        bool head = state_ == State::kHead;
        // Head lines only count; of a body's lines, more than libsoup would take is a fault.
        if (head ? line_size_ <= 2 : line_size_ <= kMaxChunkLine) line_ += c;
        // The limit includes the line end. The 129th byte is the fault, so a line that never ends
        // cannot make line_ grow further.
        bool fault = !head && line_size_ > kMaxChunkLine;
        if (!fault && c == '\n') {
          // Only two bytes of a longer head line were kept, without the '\n' that end_line()
          // strips. This gives it a line of the right form, while line_size_ still holds the real
          // length.
          if (head && line_size_ > 2) line_ = "x\n";  // a line that is not empty
          fault = !end_line();
        }
        if (fault) {
          state_ = State::kFailed;
          // The byte at fault is held back: of "zz\r\n" libsoup gets at most "zz\r", never a
          // complete line to act on. With no byte before it in this call, the fault is reported at
          // once.
          return i > 1 ? static_cast<ssize_t>(i - 1) : -1;
        }
      }
    }
  }
  return static_cast<ssize_t>(size);
}

void TervolanRequestFraming::expect_body(SoupEncoding encoding, goffset length) {
  if (state_ != State::kWaiting) {
    state_ = State::kFailed;  // libsoup and this stream disagree on where the head ended
    return;
  }
  line_.clear();
  line_size_ = head_size_ = 0;
  switch (encoding) {
    case SOUP_ENCODING_NONE:
      state_ = State::kHead;
      break;
    case SOUP_ENCODING_CONTENT_LENGTH:
      remaining_ = length > 0 ? static_cast<guint64>(length) : 0;
      state_ = remaining_ ? State::kLength : State::kHead;
      break;
    case SOUP_ENCODING_CHUNKED:
      state_ = State::kChunkSize;
      break;
    default:  // until the connection ends
      state_ = State::kAll;
      break;
  }
}

// The GInputStream: the connection's input through the framing.

struct TervolanRequestStream {
  GInputStream parent_instance;
  GSocketConnection* connection;
  // A pointer, like pending, because GObject allocates this struct without running C++
  // constructors: the init function creates both objects and finalize() deletes them.
  TervolanRequestFraming* framing;
  std::string* pending;  // read from the socket, not yet passed on
  bool answered;         // the 400 has been sent
};

struct TervolanRequestStreamClass {
  GInputStreamClass parent_class;
};

static void tervolan_request_stream_pollable_init(GPollableInputStreamInterface* iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(TervolanRequestStream, tervolan_request_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              tervolan_request_stream_pollable_init))

namespace {

TervolanRequestStream* self_of(gpointer stream) {
  return G_TYPE_CHECK_INSTANCE_CAST(stream, tervolan_request_stream_get_type(),
                                    TervolanRequestStream);
}

GInputStream* base_of(TervolanRequestStream* self) {
  return g_io_stream_get_input_stream(G_IO_STREAM(self->connection));
}

// Answers 400 once, straight on the socket, and fails the read.
gssize refuse(TervolanRequestStream* self, GError** error) {
  if (!self->answered) {
    self->answered = true;
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Refused a request: invalid chunked body");
    static const char kReply[] =
        "HTTP/1.0 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 35\r\n"
        "Connection: close\r\n\r\n{\"message\":\"Invalid chunked body\"}";
    GSocket* socket = g_socket_connection_get_socket(self->connection);
    g_socket_send(socket, kReply, strlen(kReply), nullptr, nullptr);
    g_socket_shutdown(socket, FALSE, TRUE, nullptr);
  }
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Invalid chunked body");
  return -1;
}

// Serves the blocking and the nonblocking read. The socket is read only when pending is empty,
// which keeps the bytes in order and pending within 8192 bytes.
gssize read_some(TervolanRequestStream* self, void* buffer, gsize count, bool blocking,
                 GCancellable* cancellable, GError** error) {
  if (self->framing->failed()) return refuse(self, error);
  if (self->pending->empty()) {
    char chunk[8192];
    gsize want = std::min(count, sizeof chunk);
    gssize n = blocking
                   ? g_input_stream_read(base_of(self), chunk, want, cancellable, error)
                   : g_pollable_input_stream_read_nonblocking(
                         G_POLLABLE_INPUT_STREAM(base_of(self)), chunk, want, cancellable, error);
    if (n <= 0) return n;
    self->pending->assign(chunk, static_cast<size_t>(n));
  }
  // The framing counts a byte as gone once it passes, so it is shown no more than the caller's
  // buffer can take.
  gsize offer = std::min(count, self->pending->size());
  ssize_t passed = self->framing->pass(self->pending->data(), offer);
  // Nothing may pass only while a head waits for its body's framing, and then libsoup has the
  // whole head: asking for more means it saw the head end elsewhere.
  if (passed <= 0) return refuse(self, error);
  memcpy(buffer, self->pending->data(), static_cast<size_t>(passed));
  self->pending->erase(0, static_cast<size_t>(passed));
  return passed;
}

gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
               GError** error) {
  return read_some(self_of(stream), buffer, count, true, cancellable, error);
}

gboolean close_fn(GInputStream* stream, GCancellable* cancellable, GError** error) {
  return g_io_stream_close(G_IO_STREAM(self_of(stream)->connection), cancellable, error);
}

gboolean can_poll(GPollableInputStream*) {
  return TRUE;
}

// Held bytes and a failure count as readable, because the socket may stay silent while read_some()
// already has a result to give.
gboolean is_readable(GPollableInputStream* stream) {
  TervolanRequestStream* self = self_of(stream);
  return self->framing->failed() || !self->pending->empty() ||
         g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(base_of(self)));
}

gssize read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  TervolanRequestStream* self = self_of(stream);
  if (!is_readable(stream)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "Would block");
    return -1;
  }
  return read_some(self, buffer, count, false, nullptr, error);
}

GSource* create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  TervolanRequestStream* self = self_of(stream);
  // Bytes held here are ready now, whatever the socket says.
  GSource* base = self->framing->failed() || !self->pending->empty()
                      ? g_timeout_source_new(0)
                      : g_pollable_input_stream_create_source(
                            G_POLLABLE_INPUT_STREAM(base_of(self)), cancellable);
  // The child source only wakes its parent, so its own callback does nothing; the caller's
  // callback belongs on the pollable source.
  g_source_set_dummy_callback(base);
  GSource* source = g_pollable_source_new(G_OBJECT(stream));
  g_source_add_child_source(source, base);
  g_source_unref(base);
  return source;
}

// GInputStream closes a stream that is still open in dispose, which runs before this, and
// close_fn() needs the connection then. So it is released here and no earlier.
void finalize(GObject* object) {
  TervolanRequestStream* self = self_of(object);
  g_clear_object(&self->connection);
  delete self->framing;
  delete self->pending;
  G_OBJECT_CLASS(tervolan_request_stream_parent_class)->finalize(object);
}

}  // namespace

static void tervolan_request_stream_init(TervolanRequestStream* self) {
  self->connection = nullptr;
  self->framing = new TervolanRequestFraming;
  self->pending = new std::string;
  self->answered = false;
}

static void tervolan_request_stream_class_init(TervolanRequestStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = read_fn;
  G_INPUT_STREAM_CLASS(klass)->close_fn = close_fn;
}

static void tervolan_request_stream_pollable_init(GPollableInputStreamInterface* iface, gpointer) {
  iface->can_poll = can_poll;
  iface->is_readable = is_readable;
  iface->read_nonblocking = read_nonblocking;
  iface->create_source = create_source;
}

GInputStream* tervolan_request_stream_new(GSocketConnection* connection) {
  auto* stream = static_cast<TervolanRequestStream*>(
      g_object_new(tervolan_request_stream_get_type(), nullptr));
  stream->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  return G_INPUT_STREAM(stream);
}

void tervolan_request_stream_expect_body(GInputStream* stream, SoupEncoding encoding,
                                         goffset length) {
  // A call at any other time than after a head, such as a second one for the same request, fails
  // the framing, and the next read is refused.
  self_of(stream)->framing->expect_body(encoding, length);
}
