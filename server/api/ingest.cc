#include "server/api/ingest.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/c_ptr.h"
#include "server/api/auth.h"
#include "server/api/dispatcher.h"
#include "server/core/listener.h"
#include "server/core/log_handler.h"
#include "server/core/log_limiter.h"
#include "server/core/server.h"
#include "server/core/users.h"

namespace {

constexpr size_t kMaxHead = 4096;
constexpr size_t kMaxBody = 4096;
constexpr std::string_view kRequestLine = "POST /api/data HTTP/1.";
// The headers of every /api reply (see the dispatcher), after the status line and the date.
constexpr std::string_view kReplyHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, PATCH\r\n"
    "Access-Control-Allow-Headers: authorization,content-type\r\n";

bool is_token_char(char c) {
  return g_ascii_isalnum(c) || (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool same_word(std::string_view text, std::string_view word) {
  return text.size() == word.size() &&
         g_ascii_strncasecmp(text.data(), word.data(), word.size()) == 0;
}

// A Host value that libsoup's server reads as this very host and nothing more: a name or an IPv4
// address with an optional port. Anything else (a '/', '?' or '#' that moves the path, an
// address in brackets, escapes, a port past 65535) is left to libsoup, which refuses it or reads
// the request as another path.
bool is_plain_host(std::string_view value) {
  size_t colon = value.find(':');
  std::string_view name = value.substr(0, colon);
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789.-_~") != std::string_view::npos)
    return false;
  if (colon == std::string_view::npos) return true;
  std::string_view port = value.substr(colon + 1);
  return !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string_view::npos &&
         std::stoul(std::string(port)) <= 65535;
}

// A Connection value that names no header: in an HTTP/1.0 request libsoup drops the headers
// that Connection names, Content-Length or Authorization among them.
bool names_no_header(std::string_view value) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    if (!item.empty() && !same_word(item, "close") && !same_word(item, "keep-alive")) return false;
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
  }
  return true;
}

}  // namespace

std::optional<TervolanIngestPost> tervolan_ingest_parse(std::string_view data) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > kMaxHead) return std::nullopt;
  std::string_view head = data.substr(0, end + 2);  // each line with its "\r\n"
  if (head.substr(0, kRequestLine.size()) != kRequestLine) return std::nullopt;
  head.remove_prefix(kRequestLine.size());
  if (head.size() < 3 || (head[0] != '0' && head[0] != '1') || head.substr(1, 2) != "\r\n")
    return std::nullopt;
  bool http11 = head[0] == '1';
  head.remove_prefix(3);
  std::optional<std::string_view> length, authorization, host;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!is_token_char(c)) return std::nullopt;
    std::string_view value = trim(line.substr(colon + 1));
    for (char c : value)
      if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    auto is = [&name](std::string_view known) {
      return name.size() == known.size() &&
             g_ascii_strncasecmp(name.data(), known.data(), known.size()) == 0;
    };
    std::optional<std::string_view>* slot = is("Content-Length")  ? &length
                                            : is("Authorization") ? &authorization
                                            : is("Host")          ? &host
                                                                  : nullptr;
    if (slot) {
      if (*slot) return std::nullopt;  // given twice
      *slot = value;
    } else if (is("Transfer-Encoding") || is("Expect") || is("Content-Encoding") ||
               (is("Connection") && !names_no_header(value))) {
      return std::nullopt;
    }
  }
  if (!length || !authorization || (http11 && !host) || (host && !is_plain_host(*host)))
    return std::nullopt;
  if (length->empty() || length->size() > 4 ||
      length->find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  size_t body_size = std::stoul(std::string(*length));
  if (body_size == 0 || body_size > kMaxBody || data.size() != end + 4 + body_size)
    return std::nullopt;
  std::optional<TervolanBasicCredentials> credentials =
      tervolan_basic_credentials(std::string(*authorization).c_str());
  if (!credentials) return std::nullopt;
  return TervolanIngestPost{std::move(credentials->name), std::move(credentials->password),
                            data.size(), data.substr(end + 4)};
}

namespace {

class TervolanIngest : public TervolanConnectionTaker {
 public:
  explicit TervolanIngest(TervolanServer& server) : server_(server) {}
  ~TervolanIngest() override;

  bool take(GSocket* client, GSocketAddress* remote) override;

 private:
  struct Connection {
    GObjectPtr<GSocket> socket;
    GObjectPtr<GSocketAddress> remote;
    GSource* source = nullptr;  // waits for the request to arrive
    int login = 0;
    std::string body;
  };
  enum class Step { kServe, kWait, kLibsoup, kGone };

  // Looks at what waits on the socket and takes the post if it is served here.
  Step examine(Connection& connection);
  void watch(Connection* connection);
  static gboolean on_readable(GSocket*, GIOCondition, gpointer data);
  static gboolean on_ready(gpointer self);
  void serve(Connection* connection);
  void answer(Connection* connection, const ApiReply& reply);
  // Closes the connection, takes it off the books and forgets it.
  void finish(Connection* connection);
  TervolanConnections& books() { return *server_.connections(); }

  TervolanServer& server_;
  std::unordered_set<Connection*> connections_;
  std::vector<Connection*> ready_;  // read whole, waiting for the turn's end to be served
  guint ready_source_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  gint64 date_second_ = -1;
  std::string date_;
};

TervolanIngest::~TervolanIngest() {
  *alive_ = false;
  if (ready_source_) g_source_remove(ready_source_);
  // The server is going away with its books: the connections are only closed.
  for (Connection* connection : connections_) {
    if (connection->source) {
      g_source_destroy(connection->source);
      g_source_unref(connection->source);
    }
    g_socket_close(connection->socket.get(), nullptr);
    delete connection;
  }
}

bool TervolanIngest::take(GSocket* client, GSocketAddress* remote) {
  auto* connection = new Connection;
  connection->socket.reset(G_SOCKET(g_object_ref(client)));
  connection->remote.reset(G_SOCKET_ADDRESS(g_object_ref(remote)));
  switch (examine(*connection)) {
    case Step::kLibsoup:
      delete connection;
      return false;
    case Step::kWait:
      connections_.insert(connection);
      watch(connection);
      return true;
    case Step::kServe:
    case Step::kGone:
      return true;
  }
  return true;
}

TervolanIngest::Step TervolanIngest::examine(Connection& connection) {
  auto* auth =
      static_cast<TervolanAuth*>(g_object_get_data(G_OBJECT(server_.soup()), "tervolan-auth"));
  if (!auth || !server_.connections()) return Step::kLibsoup;
  int fd = g_socket_get_fd(connection.socket.get());
  char buffer[kMaxHead + kMaxBody + 1];
  ssize_t n = recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Step::kWait;
  if (n <= 0) {  // gone before it sent anything
    connections_.erase(&connection);
    finish(&connection);
    return Step::kGone;
  }
  std::optional<TervolanIngestPost> post =
      tervolan_ingest_parse(std::string_view(buffer, static_cast<size_t>(n)));
  if (!post) return Step::kLibsoup;
  int login = auth->cached_login(post->name, post->password);
  if (login <= 0) return Step::kLibsoup;
  // Served here: the request is taken off the socket.
  if (recv(fd, buffer, post->size, MSG_DONTWAIT) != static_cast<ssize_t>(post->size)) {
    connections_.erase(&connection);
    finish(&connection);
    return Step::kGone;
  }
  connection.login = login;
  connection.body.assign(post->body);
  connections_.insert(&connection);
  books().handling(connection.remote.get());
  server_.request_began();
  // Served once the connections accepted in this turn have been read, so that their writes share
  // a commit.
  ready_.push_back(&connection);
  if (!ready_source_) ready_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_ready, this, nullptr);
  return Step::kServe;
}

void TervolanIngest::watch(Connection* connection) {
  connection->source = g_socket_create_source(
      connection->socket.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  auto* data = new std::pair<TervolanIngest*, Connection*>(this, connection);
  g_source_set_callback(connection->source, G_SOURCE_FUNC(on_readable), data, [](gpointer p) {
    delete static_cast<std::pair<TervolanIngest*, Connection*>*>(p);
  });
  g_source_attach(connection->source, g_main_context_get_thread_default());
}

gboolean TervolanIngest::on_readable(GSocket*, GIOCondition, gpointer data) {
  auto [self, connection] = *static_cast<std::pair<TervolanIngest*, Connection*>*>(data);
  GSource* source = connection->source;
  connection->source = nullptr;
  switch (self->examine(*connection)) {
    case Step::kWait:
      connection->source = source;  // woken without data: wait on
      return G_SOURCE_CONTINUE;
    case Step::kLibsoup:
      self->connections_.erase(connection);
      tervolan_listener_hand_over(self->server_.soup(), self->books(), connection->socket.get(),
                                  connection->remote.get());
      delete connection;
      break;
    case Step::kServe:
    case Step::kGone:
      break;
  }
  g_source_unref(source);  // ours; GLib holds its own while this runs
  return G_SOURCE_REMOVE;
}

gboolean TervolanIngest::on_ready(gpointer data) {
  auto* self = static_cast<TervolanIngest*>(data);
  self->ready_source_ = 0;
  std::vector<Connection*> ready;
  ready.swap(self->ready_);
  for (Connection* connection : ready) self->serve(connection);
  return G_SOURCE_REMOVE;
}

void TervolanIngest::serve(Connection* connection) {
  TervolanLogPeer log_peer(tervolan_log_peer_key(connection->remote.get()));
  // As the dispatcher does: the login's row and role read now, writes waiting while the log
  // starts over.
  if (!server_.begin_write()) {
    server_.when_writable([this, alive = std::weak_ptr<bool>(alive_), connection] {
      if (!alive.expired()) serve(connection);
    });
    return;
  }
  std::optional<TervolanLogin> login = tervolan_login_lookup(server_, connection->login);
  ApiRequest request{"POST", "/api/data", nullptr, connection->body};
  if (login) {
    request.user_id = login->acts_for;
    request.role = login->role;
    request.login_id = login->id;
    request.login_name = login->name;
  }
  TervolanServer::WriteMark mark = server_.write_mark();
  ApiReply reply = tervolan_api_dispatch(server_, request);
  server_.end_write();  // the batch, if one was opened, counts on its own
  bool wrote = server_.wrote_since(mark);
  if (server_.batch_lost()) {
    server_.commit_batch();
    if (wrote) reply = ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error");
    answer(connection, reply);
    return;
  }
  if (!server_.batch_open()) {
    answer(connection, reply);
    return;
  }
  // Alone, the request has nobody to share its transaction with: commit and answer at once.
  if (server_.request_alone()) {
    if (!server_.commit_batch() && wrote)
      reply = ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error");
    answer(connection, reply);
    return;
  }
  // A request that wrote nothing has nothing to wait for, whatever happens to the batch.
  if (!wrote) {
    answer(connection, reply);
    return;
  }
  // What this request wrote is not on disk until the batch commits: answer after that.
  server_.after_batch(
      [this, alive = std::weak_ptr<bool>(alive_), connection, reply](bool committed) {
        if (alive.expired()) return;
        answer(connection, committed ? reply : ApiReply::error(SOUP_STATUS_NOT_FOUND, "DB error"));
      });
}

void TervolanIngest::answer(Connection* connection, const ApiReply& reply) {
  gint64 second = g_get_real_time() / G_USEC_PER_SEC;
  if (second != date_second_) {
    GDateTime* now = g_date_time_new_from_unix_utc(second);
    GCharPtr text(soup_date_time_to_string(now, SOUP_DATE_HTTP));
    g_date_time_unref(now);
    date_ = text.get();
    date_second_ = second;
  }
  std::string text = "HTTP/1.0 " + std::to_string(reply.status) + " " +
                     soup_status_get_phrase(reply.status) + "\r\nDate: " + date_ + "\r\n";
  text += kReplyHeaders;
  if (reply.body) text += "Content-Type: application/json\r\n";
  text += "Content-Length: " + std::to_string(reply.body ? reply.body->size() : 0) + "\r\n\r\n";
  if (reply.body) text += *reply.body;
  // A fresh reply on a socket with nothing else to send: the kernel takes all of it.
  send(g_socket_get_fd(connection->socket.get()), text.data(), text.size(),
       MSG_DONTWAIT | MSG_NOSIGNAL);
  server_.request_ended();
  connections_.erase(connection);
  finish(connection);
}

void TervolanIngest::finish(Connection* connection) {
  g_socket_close(connection->socket.get(), nullptr);
  books().forget(connection->remote.get());
  delete connection;
}

}  // namespace

void tervolan_ingest_install(TervolanServer& server) {
  auto* ingest = new TervolanIngest(server);
  g_object_set_data_full(G_OBJECT(server.soup()), "tervolan-ingest", ingest,
                         [](gpointer p) { delete static_cast<TervolanIngest*>(p); });
  server.set_connection_taker(ingest);
}
