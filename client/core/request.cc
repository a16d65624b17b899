/*
 * Sends HTTP requests to the accepted server and hands the outcome to a callback. A request
 * becomes a heap record that passes from request() through send() into the session's asynchronous
 * call and returns as the callback data of on_request_done(). On the command line a first 401
 * prompts for credentials and sends the same record again. The prompt and the header share the
 * stored settings, so what the user types reaches the next send().
 */
#include "client/core/request.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "client/core/application.h"
#include "common/log.h"

// Keeps the method, URL and body beyond the first message, so a repeat goes out unchanged and to
// the same address. The app pointer is not owned: the application must outlive its requests.
struct TervolanApplication::PendingRequest {
  TervolanApplication* app = nullptr;
  std::string method;
  std::string url;
  std::optional<std::string> body;
  TervolanReplyHandler done;
  GObjectPtr<SoupMessage> message;
  bool retried = false;
};

std::optional<std::string> tervolan_read_line(FILE* in, bool hidden) {
  int fd = fileno(in);
  termios saved{};
  // True only if tcgetattr filled the saved modes, since they are written back below. Input that
  // is not a terminal is read without touching any modes.
  bool quiet = hidden && isatty(fd) && tcgetattr(fd, &saved) == 0;
  if (quiet) {
    termios noecho = saved;
    noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &noecho);
  }
  std::string line;
  int c;
  while ((c = fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (quiet) {
    tcsetattr(fd, TCSAFLUSH, &saved);
    fputc('\n', stdout);
  }
  // An empty line gives an empty string, which differs from no input. Text cut off by the end of
  // input, such as ab without a line feed, is still returned.
  if (line.empty() && c == EOF) return std::nullopt;
  return line;
}

std::string tervolan_basic_auth(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(plain.data()), plain.size()));
  return std::string("Basic ") + encoded.get();
}

std::string tervolan_bytes_to_string(GBytes* bytes) {
  if (!bytes) return "";
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (!data) return "";
  // The bytes need not end in a zero, so strnlen keeps the scan within size. The copy stops at the
  // first zero byte if there is one.
  return std::string(data, strnlen(data, size));
}

void TervolanApplication::set_auth_header(SoupMessage* message) {
  g_return_if_fail(message != nullptr);
  GCharPtr user(g_settings_get_string(settings(), "rest-user"));
  GCharPtr pass(g_settings_get_string(settings(), "rest-pass"));
  soup_message_headers_append(soup_message_get_request_headers(message), "Authorization",
                              tervolan_basic_auth(user.get(), pass.get()).c_str());
}

void TervolanApplication::prompt_for_auth() {
  if (get_in_gui_mode()) {
    // The flag keeps several refused requests from each opening the dialog.
    if (auth_prompted_ || !gui_) return;
    auth_prompted_ = true;
    gui_->connection_dialog_show();
    return;
  }
  fputs("Username: ", stdout);
  fflush(stdout);
  std::optional<std::string> user = tervolan_read_line(stdin, false);
  fputs("Password: ", stdout);
  fflush(stdout);
  std::optional<std::string> password = tervolan_read_line(stdin, true);
  // End of input leaves the stored value as it was, while an empty line overwrites it with an
  // empty string.
  if (user) g_settings_set_string(settings(), "rest-user", user->c_str());
  if (password) g_settings_set_string(settings(), "rest-pass", password->c_str());
}

std::string TervolanApplication::server_url(GInetAddress* address,
                                            const std::string& path_and_query) const {
  GCharPtr text(g_inet_address_to_string(address));
  GCharPtr url(g_strdup_printf("http://%s:%d%s", text.get(),
                               g_settings_get_int(settings(), "rest-port"),
                               path_and_query.c_str()));
  return url.get();
}

std::string TervolanApplication::server_url(const std::string& path_and_query) const {
  return server_url(server_address_.get(), path_and_query);
}

void TervolanApplication::request(const char* method, const std::string& path_and_query,
                                  std::optional<std::string> json_body, TervolanReplyHandler done) {
  g_return_if_fail(method != nullptr);
  g_return_if_fail(server_address_ != nullptr);
  auto pending = std::make_unique<PendingRequest>();
  pending->app = this;
  pending->method = method;
  pending->url = server_url(path_and_query);
  pending->body = std::move(json_body);
  pending->done = std::move(done);
  send(std::move(pending));
}

void TervolanApplication::send(std::unique_ptr<PendingRequest> pending) {
  SoupMessage* message = soup_message_new(pending->method.c_str(), pending->url.c_str());
  if (!message) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Invalid request URL %s\n", pending->url.c_str());
    // On this path the handler runs inside send(), with a default reply, and the record is freed
    // on return.
    pending->done(TervolanReply{});
    cli_fail();
    return;
  }
  // The message is kept because on_request_done() reads the status from it. On a repeat this
  // replaces the refused one.
  pending->message.reset(message);
  set_auth_header(message);
  if (pending->body) {
    // g_bytes_new copies the body, so the record still has it for a repeat.
    GBytesPtr bytes(g_bytes_new(pending->body->data(), pending->body->size()));
    soup_message_set_request_body_from_bytes(message, "application/json", bytes.get());
  }
  // release() hands the record to the callback, which takes ownership back in its first statement.
  soup_session_send_and_read_async(session(), message, G_PRIORITY_DEFAULT, nullptr, on_request_done,
                                   pending.release());
}

void TervolanApplication::on_request_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingRequest> pending(static_cast<PendingRequest*>(data));
  TervolanApplication* app = pending->app;
  GError* raw = nullptr;
  GBytesPtr bytes(soup_session_send_and_read_finish(SOUP_SESSION(source), result, &raw));
  GErrorPtr error(raw);
  TervolanReply reply;
  if (error) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s\n", error_text(raw));
    pending->done(reply);
    // Nothing can follow a lost connection on the command line.
    app->cli_fail();
    return;
  }
  reply.status = soup_message_get_status(pending->message.get());
  reply.body = tervolan_bytes_to_string(bytes.get());
  if (reply.status == SOUP_STATUS_UNAUTHORIZED) {
    // In the GUI a 401 asks for the dialog and still reaches the handler at the end; the request
    // is not repeated.
    if (app->get_in_gui_mode()) {
      app->prompt_for_auth();
    } else if (!pending->retried) {
      // The command line asks once and repeats the refused request with the new credentials.
      app->prompt_for_auth();
      // Set before the repeat, so a second 401 takes the branch below instead of prompting again.
      pending->retried = true;
      app->send(std::move(pending));
      return;
    } else {
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Authentication failed\n");
      pending->done(reply);
      app->cli_exit(1);
      return;
    }
  } else if (!reply.ok()) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Status code: %u\n", reply.status);
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Data: \n%s\n", reply.body.c_str());
  }
  pending->done(reply);
}
