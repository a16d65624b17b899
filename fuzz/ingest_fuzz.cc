// The sensors' hot path parser (server/api/ingest.h) against libsoup's reading of the same bytes.
// The hot path serves a request without libsoup, so it may only take what libsoup would read the
// same way: whenever tervolan_ingest_parse() takes an input, libsoup's header parser
// (soup_headers_parse_request() on the head) and a SoupServer fed the whole input as a
// connection's stream, as the listener hands connections over, must both take it and agree on
// the method, the path and query, the HTTP version, Content-Length, the body bytes and the login
// in the Authorization header. Any disagreement, or a post whose lengths do not add up, stops
// the run.
//
// Input: the bytes waiting on a connection, as they are. Few mutations of a post are posts the hot
// path takes, so the mutator looks for such posts (below).
#include <libsoup/soup.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/c_ptr.h"
#include "fuzz/fuzz_support.h"
#include "server/api/auth.h"
#include "server/api/ingest.h"

namespace {

constexpr std::string_view kPath = "/api/data";
constexpr size_t kMaxHead = 4096;
constexpr size_t kMaxBody = 4096;

[[noreturn]] void fail(std::string_view input, const std::string& what) {
  fprintf(stderr, "ingest_fuzz: the hot path takes a request that %s\n", what.c_str());
  std::string shown(input.substr(0, 600));
  fprintf(stderr, "request (%zu bytes): %s\n", input.size(),
          GCharPtr(g_strescape(shown.c_str(), nullptr)).get());
  abort();
}

std::string shown(const char* text) {
  return text ? "\"" + std::string(GCharPtr(g_strescape(text, nullptr)).get()) + "\"" : "(none)";
}

// How often a header occurs in `headers` (names compared as libsoup compares them).
int occurrences(SoupMessageHeaders* headers, const char* name) {
  struct Count {
    const char* name;
    int n;
  } count{name, 0};
  soup_message_headers_foreach(
      headers,
      +[](const char* found, const char*, gpointer data) {
        auto* c = static_cast<Count*>(data);
        if (g_ascii_strcasecmp(found, c->name) == 0) ++c->n;
      },
      &count);
  return count.n;
}

// The login in an Authorization header value as the server reads it on libsoup's path.
void check_login(std::string_view input, const TervolanIngestPost& post, const char* header,
                 const char* where) {
  std::optional<TervolanBasicCredentials> login =
      header ? tervolan_basic_credentials(header) : std::nullopt;
  if (!login) fail(input, std::string(where) + " finds no login in Authorization " + shown(header));
  if (login->name != post.name || login->password != post.password)
    fail(input, std::string(where) + " reads as another login: Authorization " + shown(header));
}

// The head alone through soup_headers_parse_request(), as libsoup's server calls it: up to the
// end of the last header line, without the blank line.
void check_soup_headers(std::string_view input, const TervolanIngestPost& post,
                        SoupHTTPVersion version) {
  std::string head(input.substr(0, input.size() - post.body.size() - 2));
  CPtr<SoupMessageHeaders, soup_message_headers_unref> headers(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST));
  char* method = nullptr;
  char* path = nullptr;
  SoupHTTPVersion soup_version = SOUP_HTTP_1_0;
  guint status = soup_headers_parse_request(head.c_str(), static_cast<int>(head.size()),
                                            headers.get(), &method, &path, &soup_version);
  GCharPtr method_owner(method), path_owner(path);
  if (status != SOUP_STATUS_OK)
    fail(input, "soup_headers_parse_request() refuses with " + std::to_string(status));
  if (g_strcmp0(method, "POST") != 0)
    fail(input, "soup_headers_parse_request() reads with the method " + shown(method));
  if (g_strcmp0(path, std::string(kPath).c_str()) != 0)
    fail(input, "soup_headers_parse_request() reads with the target " + shown(path));
  if (soup_version != version)
    fail(input, "soup_headers_parse_request() reads as another HTTP version");
  if (soup_message_headers_get_encoding(headers.get()) != SOUP_ENCODING_CONTENT_LENGTH ||
      soup_message_headers_get_content_length(headers.get()) !=
          static_cast<goffset>(post.body.size()))
    fail(input, "soup_headers_parse_request() frames otherwise: Content-Length " +
                    shown(soup_message_headers_get_one(headers.get(), "Content-Length")) +
                    " for a body of " + std::to_string(post.body.size()));
  // One length and one login, no other framing, and a host where HTTP/1.1 needs one.
  struct Expected {
    const char* name;
    int least, most;
  } expected[] = {{"Authorization", 1, 1},
                  {"Content-Length", 1, 1},
                  {"Host", version == SOUP_HTTP_1_1 ? 1 : 0, 1},
                  {"Transfer-Encoding", 0, 0},
                  {"Content-Encoding", 0, 0},
                  {"Expect", 0, 0}};
  for (const Expected& e : expected) {
    int n = occurrences(headers.get(), e.name);
    if (n < e.least || n > e.most)
      fail(input, "soup_headers_parse_request() reads with " + std::to_string(n) + " " + e.name);
  }
  check_login(input, post, soup_message_headers_get_one(headers.get(), "Authorization"),
              "soup_headers_parse_request()");
}

// What libsoup's server made of the request.
struct ServerView {
  bool handled = false;
  bool finished = false;
  guint status = 0;
  std::string method;
  std::string path;  // as handed to the handler
  std::optional<std::string> uri_path;
  std::optional<std::string> query;
  SoupHTTPVersion version = SOUP_HTTP_1_0;
  std::optional<std::string> authorization;
  std::string body;
};

SoupServer* soup_server = nullptr;
ServerView* view = nullptr;  // of the request being fed, while it is

void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  if (!view) return;
  view->handled = true;
  view->method = soup_server_message_get_method(msg);
  view->path = path ? path : "";
  GUri* uri = soup_server_message_get_uri(msg);
  if (uri && g_uri_get_path(uri)) view->uri_path = g_uri_get_path(uri);
  if (uri && g_uri_get_query(uri)) view->query = g_uri_get_query(uri);
  view->version = soup_server_message_get_http_version(msg);
  const char* authorization =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
  if (authorization) view->authorization = authorization;
  GBytesPtr body(soup_message_body_flatten(soup_server_message_get_request_body(msg)));
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
  view->body.assign(data ? data : "", size);
  soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
}

void on_finished(SoupServer*, SoupServerMessage* msg, gpointer) {
  if (!view) return;
  view->finished = true;
  if (!view->handled) view->status = soup_server_message_get_status(msg);
}

// Feeds the whole input to libsoup's server as a connection that sends it and then ends.
ServerView serve_by_libsoup(std::string_view input) {
  ServerView seen;
  view = &seen;
  GObjectPtr<GInputStream> in(g_memory_input_stream_new_from_data(
      g_memdup2(input.data(), input.size()), static_cast<gssize>(input.size()), g_free));
  GObjectPtr<GOutputStream> out(g_memory_output_stream_new_resizable());
  GObjectPtr<GIOStream> stream(g_simple_io_stream_new(in.get(), out.get()));
  GObjectPtr<GSocketAddress> local(g_inet_socket_address_new_from_string("127.0.0.1", 8080));
  GObjectPtr<GSocketAddress> remote(g_inet_socket_address_new_from_string("127.0.0.1", 40000));
  GError* error = nullptr;
  if (!soup_server_accept_iostream(soup_server, stream.get(), local.get(), remote.get(), &error)) {
    fprintf(stderr, "ingest_fuzz: libsoup takes no stream: %s\n", error_text(error));
    abort();
  }
  // Memory streams are always ready: each turn moves the request on.
  for (int turn = 0; turn < 10000 && !seen.finished; ++turn)
    g_main_context_iteration(nullptr, FALSE);
  // Then the connection is closed and dropped.
  for (int turn = 0; turn < 10000 && g_main_context_pending(nullptr); ++turn)
    g_main_context_iteration(nullptr, FALSE);
  view = nullptr;
  if (!seen.finished) {
    fprintf(stderr, "ingest_fuzz: libsoup never finished the request\n");
    abort();
  }
  return seen;
}

void check_soup_server(std::string_view input, const TervolanIngestPost& post,
                       SoupHTTPVersion version) {
  ServerView seen = serve_by_libsoup(input);
  if (!seen.handled) fail(input, "libsoup's server refuses with " + std::to_string(seen.status));
  if (seen.method != "POST") fail(input, "libsoup's server reads with the method " + seen.method);
  if (seen.path != kPath || seen.uri_path != kPath)
    fail(input, "libsoup's server reads with the path " + shown(seen.path.c_str()));
  if (seen.query) fail(input, "libsoup's server reads with a query " + shown(seen.query->c_str()));
  if (seen.version != version) fail(input, "libsoup's server reads as another HTTP version");
  if (seen.body != post.body)
    fail(input, "libsoup's server reads another body, of " + std::to_string(seen.body.size()) +
                    " bytes for " + std::to_string(post.body.size()));
  check_login(input, post, seen.authorization ? seen.authorization->c_str() : nullptr,
              "libsoup's server");
}

// Rewrites the value of the first Content-Length line in `text` to the length of what follows its
// head; false when there is no such head or line.
bool set_content_length(std::string& text) {
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string body_size = std::to_string(text.size() - end - 4);
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (size_t line = text.find("\r\n"); line < end; line = text.find("\r\n", line + 2)) {
    if (g_ascii_strncasecmp(text.c_str() + line, kName.data(), kName.size()) != 0) continue;
    size_t value = line + kName.size();
    while (text[value] == ' ' || text[value] == '\t') ++value;
    text.replace(value, text.find("\r\n", value) - value, body_size);
    return true;
  }
  return false;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// A quarter of the inputs as libFuzzer mutates them, to explore what the parser refuses; for the
// rest, up to 8 mutations of the input, each with its Content-Length set, until one is a post the
// hot path takes, so that libsoup is asked often.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  if (seed % 4 == 0) return LLVMFuzzerMutate(data, size, max_size);
  std::string original(reinterpret_cast<const char*>(data), size);
  size_t mutated = size;
  for (int attempt = 0; attempt < 8; ++attempt) {
    memcpy(data, original.data(), original.size());
    mutated = LLVMFuzzerMutate(data, original.size(), max_size);
    std::string text(reinterpret_cast<const char*>(data), mutated);
    if (set_content_length(text) && text.size() <= max_size) {
      memcpy(data, text.data(), text.size());
      mutated = text.size();
    }
    if (tervolan_ingest_parse(std::string_view(reinterpret_cast<const char*>(data), mutated)))
      break;
  }
  return mutated;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_log_policy();
  soup_server = static_cast<SoupServer*>(g_object_new(SOUP_TYPE_SERVER, nullptr));
  soup_server_add_handler(soup_server, nullptr, on_request, nullptr, nullptr);
  g_signal_connect(soup_server, "request-finished", G_CALLBACK(on_finished), nullptr);
  g_signal_connect(soup_server, "request-aborted", G_CALLBACK(on_finished), nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<TervolanIngestPost> post = tervolan_ingest_parse(input);
  if (!post) return 0;

  // The post is all of the input: a head, then exactly the body.
  if (post->size != size) fail(input, "leaves " + std::to_string(size - post->size) + " bytes");
  if (post->body.data() < input.data() ||
      post->body.data() + post->body.size() != input.data() + input.size())
    fail(input, "has a body that is not the end of the input");
  if (post->body.empty() || post->body.size() > kMaxBody)
    fail(input, "has a body of " + std::to_string(post->body.size()) + " bytes");
  size_t head_size = size - post->body.size();
  if (head_size > kMaxHead || input.substr(head_size - 4, 4) != "\r\n\r\n")
    fail(input, "has no head of at most 4 KiB ending in a blank line before its body");
  std::string_view line = input.substr(0, input.find("\r\n"));
  SoupHTTPVersion version;
  if (line.ends_with(" HTTP/1.0"))
    version = SOUP_HTTP_1_0;
  else if (line.ends_with(" HTTP/1.1"))
    version = SOUP_HTTP_1_1;
  else
    fail(input, "has a request line of another version");
  if (post->name.find(':') != std::string::npos || post->name.find('\0') != std::string::npos ||
      post->password.find('\0') != std::string::npos)
    fail(input, "has a login that is no Basic login");

  check_soup_headers(input, *post, version);
  check_soup_server(input, *post, version);
  return 0;
}
