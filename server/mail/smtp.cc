#include "server/mail/smtp.h"

#include <gio/gio.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/c_ptr.h"

struct Smtp {
  SmtpStatusCode status = SMTP_STATUS_OK;
  GObjectPtr<GSocketConnection> connection;
  std::string received;  // bytes read but not yet taken as a line
  std::string helo_name;
  std::string sender;
  std::string from_header;
  std::vector<std::string> recipients;
  std::vector<std::string> to_header;
  std::vector<std::string> cc_header;
  std::vector<std::pair<std::string, std::string>> headers;
};

namespace {

unsigned g_timeout_seconds = 15;

SmtpStatusCode fail(Smtp* smtp, SmtpStatusCode status) {
  if (smtp->status == SMTP_STATUS_OK) smtp->status = status;
  return smtp->status;
}

bool write_all(Smtp* smtp, std::string_view data) {
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(smtp->connection.get()));
  if (g_output_stream_write_all(out, data.data(), data.size(), nullptr, nullptr, nullptr))
    return true;
  fail(smtp, SMTP_STATUS_SEND);
  return false;
}

// Reads one line (without its CRLF) that must be complete by `deadline` (monotonic time); false
// when it is not, when the peer closed, or when the line is longer than any reply line (the
// status is then set).
bool read_line(Smtp* smtp, gint64 deadline, std::string& line) {
  // Reply lines have at most 512 bytes; a peer sending far more does not speak SMTP.
  constexpr size_t kMaxLine = 4096;
  GSocket* socket = g_socket_connection_get_socket(smtp->connection.get());
  for (;;) {
    size_t end = smtp->received.find("\r\n");
    if (end != std::string::npos && end <= kMaxLine) {
      line.assign(smtp->received, 0, end);
      smtp->received.erase(0, end + 2);
      return true;
    }
    if (end != std::string::npos || smtp->received.size() > kMaxLine) {
      fail(smtp, SMTP_STATUS_SERVER_RESPONSE);
      return false;
    }
    gint64 left = deadline - g_get_monotonic_time();
    char buffer[512];
    gssize n = -1;
    if (left > 0 && g_socket_condition_timed_wait(socket, G_IO_IN, left, nullptr, nullptr))
      n = g_socket_receive(socket, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) {
      fail(smtp, SMTP_STATUS_RECV);
      return false;
    }
    smtp->received.append(buffer, static_cast<size_t>(n));
  }
}

// Reads one reply, following "ddd-" continuation lines; the code, or -1 when nothing could be
// read (the status is then set). The whole reply must arrive within the time-out, so a peer
// that keeps sending without ever finishing cannot hold the caller.
int read_reply(Smtp* smtp) {
  gint64 deadline = g_get_monotonic_time() + gint64{g_timeout_seconds} * G_USEC_PER_SEC;
  std::string line;
  for (;;) {
    if (!read_line(smtp, deadline, line)) return -1;
    const char* text = line.c_str();
    size_t length = line.size();
    if (length < 3 || !g_ascii_isdigit(text[0]) || !g_ascii_isdigit(text[1]) ||
        !g_ascii_isdigit(text[2]) || (length > 3 && text[3] != '-' && text[3] != ' ')) {
      fail(smtp, SMTP_STATUS_SERVER_RESPONSE);
      return -1;
    }
    if (length > 3 && text[3] == '-') continue;
    return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
  }
}

// Sends `command` (without its line end) and checks the reply code against `expected`.
bool command(Smtp* smtp, const std::string& line, std::initializer_list<int> expected) {
  if (!write_all(smtp, line + "\r\n")) return false;
  int code = read_reply(smtp);
  if (code < 0) return false;
  for (int ok : expected)
    if (code == ok) return true;
  fail(smtp, SMTP_STATUS_SERVER_RESPONSE);
  return false;
}

// The name this host gives in EHLO: its host name when that is a plain domain name, else the
// address literal of the connection's local end.
std::string helo_name(GSocketConnection* connection) {
  std::string name = g_get_host_name();
  bool plain = !name.empty();
  for (char c : name)
    if (!g_ascii_isalnum(c) && c != '-' && c != '.') plain = false;
  if (plain) return name;
  GObjectPtr<GSocketAddress> local(g_socket_connection_get_local_address(connection, nullptr));
  if (local && G_IS_INET_SOCKET_ADDRESS(local.get())) {
    GInetAddress* address = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local.get()));
    GCharPtr text(g_inet_address_to_string(address));
    bool v6 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6;
    return std::string("[") + (v6 ? "IPv6:" : "") + text.get() + "]";
  }
  return "localhost";
}

bool valid_address(const char* email) {
  if (!email || !*email) return false;
  for (const char* p = email; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c >= 0x7f || c == '<' || c == '>') return false;
  }
  return true;
}

bool has_line_break_or_control(const char* text) {
  for (const char* p = text; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if ((c < ' ' && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// "addr" or "\"Name\" <addr>".
std::string mailbox(const char* email, const char* name) {
  if (!name || !*name) return email;
  std::string out = "\"";
  for (const char* p = name; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\" <" + email + ">";
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The "Date" header value in the RFC 5322 form, independent of the locale.
std::string rfc5322_date() {
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  GDateTime* now = g_date_time_new_now_local();
  if (!now) return "";
  gint64 offset_minutes = g_date_time_get_utc_offset(now) / G_TIME_SPAN_MINUTE;
  char sign = offset_minutes < 0 ? '-' : '+';
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  GCharPtr text(g_strdup_printf(
      "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[g_date_time_get_day_of_week(now) - 1],
      g_date_time_get_day_of_month(now), kMonths[g_date_time_get_month(now) - 1],
      g_date_time_get_year(now), g_date_time_get_hour(now), g_date_time_get_minute(now),
      g_date_time_get_second(now), sign, static_cast<int>(offset_minutes / 60),
      static_cast<int>(offset_minutes % 60)));
  g_date_time_unref(now);
  return text.get();
}

// `body` with CRLF line ends, dot-stuffed, ending with a line end.
std::string data_lines(const char* body) {
  std::string out;
  bool line_start = true;
  for (const char* p = body; *p; ++p) {
    if (line_start && *p == '.') out += '.';
    line_start = false;
    if (*p == '\r' || *p == '\n') {
      if (*p == '\r' && p[1] == '\n') ++p;
      out += "\r\n";
      line_start = true;
    } else {
      out += *p;
    }
  }
  if (!line_start) out += "\r\n";
  return out;
}

// Mail lines hold at most 998 bytes before their CRLF; servers refuse messages with longer ones.
constexpr size_t kMaxMailLine = 998;

bool has_long_line(const char* body) {
  size_t run = 0;
  for (const char* p = body; *p; ++p) {
    if (*p == '\r' || *p == '\n')
      run = 0;
    else if (++run > kMaxMailLine)
      return true;
  }
  return false;
}

// `body` as quoted-printable text with "\n" line ends: lines of at most 76 characters, cut with
// soft breaks, "=", control bytes, bytes from 127 up and white space before a line end as =XX.
std::string quoted_printable(const char* body) {
  constexpr size_t kMaxEncodedLine = 76;
  std::string out;
  size_t column = 0;
  for (const char* p = body; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && p[1] == '\n') ++p;
      out += '\n';
      column = 0;
      continue;
    }
    bool line_end = p[1] == '\0' || p[1] == '\r' || p[1] == '\n';
    char piece[4];
    if ((c > ' ' && c < 0x7f && c != '=') || ((c == ' ' || c == '\t') && !line_end))
      g_snprintf(piece, sizeof piece, "%c", c);
    else
      g_snprintf(piece, sizeof piece, "=%02X", c);
    size_t width = strlen(piece);
    // Room is kept for the "=" of a soft break.
    if (column + width > kMaxEncodedLine - 1) {
      out += "=\n";
      column = 0;
    }
    out += piece;
    column += width;
  }
  return out;
}

}  // namespace

void smtp_set_timeout(unsigned seconds) {
  g_timeout_seconds = seconds;
}

const char* smtp_status_code_errstr(SmtpStatusCode status) {
  static const char* const kTexts[] = {
      "Success",
      "Memory allocation failed",
      "Failed to connect to the mail server",
      "Failed to handshake or negotiate a TLS connection with the server",
      "Failed to authenticate with the given credentials",
      "Failed to send bytes to the server",
      "Failed to receive bytes from the server",
      "Failed to properly close a connection",
      "SMTP server sent back an unexpected status code",
      "Invalid parameter",
      "Failed to read or open a local file",
      "Failed to get the local date and time",
  };
  static_assert(std::size(kTexts) == SMTP_STATUS__LAST);
  if (status < 0 || status >= SMTP_STATUS__LAST) return "Unknown error";
  return kTexts[status];
}

SmtpStatusCode smtp_open(const char* server, const char* port, SmtpConnectionSecurity security,
                         SmtpFlag flags, const char* cafile, Smtp** smtp) {
  g_return_val_if_fail(smtp != nullptr, SMTP_STATUS_PARAM);
  *smtp = new Smtp;
  Smtp* s = *smtp;
  if (!server || !port || flags != SMTP_NO_FLAGS || cafile) return fail(s, SMTP_STATUS_PARAM);
  if (security != SMTP_SECURITY_NONE) return fail(s, SMTP_STATUS_HANDSHAKE);
  char* end = nullptr;
  guint64 number = g_ascii_strtoull(port, &end, 10);
  if (end == port || *end || number == 0 || number > 65535) return fail(s, SMTP_STATUS_PARAM);
  if (!*server) return fail(s, SMTP_STATUS_CONNECT);

  GObjectPtr<GSocketClient> client(g_socket_client_new());
  g_socket_client_set_timeout(client.get(), g_timeout_seconds);
  GObjectPtr<GSocketConnectable> address(
      g_network_address_new(server, static_cast<guint16>(number)));
  s->connection.reset(g_socket_client_connect(client.get(), address.get(), nullptr, nullptr));
  if (!s->connection) return fail(s, SMTP_STATUS_CONNECT);

  int greeting = read_reply(s);
  if (greeting < 0) return s->status;
  if (greeting != 220) return fail(s, SMTP_STATUS_SERVER_RESPONSE);
  s->helo_name = helo_name(s->connection.get());
  if (!write_all(s, "EHLO " + s->helo_name + "\r\n")) return s->status;
  int code = read_reply(s);
  if (code < 0) return s->status;
  if (code != 250) command(s, "HELO " + s->helo_name, {250});
  return s->status;
}

SmtpStatusCode smtp_address_add(Smtp* smtp, SmtpAddressType type, const char* email,
                                const char* name) {
  g_return_val_if_fail(smtp != nullptr, SMTP_STATUS_PARAM);
  if (smtp->status != SMTP_STATUS_OK) return smtp->status;
  if (!valid_address(email) || (name && has_line_break_or_control(name)))
    return fail(smtp, SMTP_STATUS_PARAM);
  std::string box = mailbox(email, name);
  switch (type) {
    case SMTP_ADDRESS_FROM:
      smtp->sender = email;
      smtp->from_header = box;
      break;
    case SMTP_ADDRESS_TO:
      smtp->recipients.push_back(email);
      smtp->to_header.push_back(box);
      break;
    case SMTP_ADDRESS_CC:
      smtp->recipients.push_back(email);
      smtp->cc_header.push_back(box);
      break;
    case SMTP_ADDRESS_BCC:
      smtp->recipients.push_back(email);
      break;
    default:
      return fail(smtp, SMTP_STATUS_PARAM);
  }
  return SMTP_STATUS_OK;
}

SmtpStatusCode smtp_header_add(Smtp* smtp, const char* key, const char* value) {
  g_return_val_if_fail(smtp != nullptr, SMTP_STATUS_PARAM);
  if (smtp->status != SMTP_STATUS_OK) return smtp->status;
  if (!key || !*key || !value || has_line_break_or_control(value))
    return fail(smtp, SMTP_STATUS_PARAM);
  for (const char* p = key; *p; ++p)
    if (*p <= ' ' || *p >= 0x7f || *p == ':') return fail(smtp, SMTP_STATUS_PARAM);
  smtp->headers.emplace_back(key, value);
  return SMTP_STATUS_OK;
}

SmtpStatusCode smtp_mail(Smtp* smtp, const char* body) {
  g_return_val_if_fail(smtp != nullptr, SMTP_STATUS_PARAM);
  if (smtp->status != SMTP_STATUS_OK) return smtp->status;
  if (!body || smtp->sender.empty() || smtp->recipients.empty())
    return fail(smtp, SMTP_STATUS_PARAM);
  std::string date = rfc5322_date();
  if (date.empty()) return fail(smtp, SMTP_STATUS_DATE);

  if (!command(smtp, "MAIL FROM:<" + smtp->sender + ">", {250})) return smtp->status;
  for (const std::string& rcpt : smtp->recipients)
    if (!command(smtp, "RCPT TO:<" + rcpt + ">", {250, 251})) return smtp->status;
  if (!command(smtp, "DATA", {354})) return smtp->status;

  std::string message = "Date: " + date + "\r\nFrom: " + smtp->from_header + "\r\n";
  if (!smtp->to_header.empty()) message += "To: " + join(smtp->to_header) + "\r\n";
  if (!smtp->cc_header.empty()) message += "Cc: " + join(smtp->cc_header) + "\r\n";
  for (const auto& [key, value] : smtp->headers) message += key + ": " + value + "\r\n";
  if (has_long_line(body)) {
    // Sent as it is, a line this long would have the whole message refused.
    message +=
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
        data_lines(quoted_printable(body).c_str()) + ".";
  } else {
    message += "\r\n" + data_lines(body) + ".";
  }
  command(smtp, message, {250});
  return smtp->status;
}

SmtpStatusCode smtp_close(Smtp* smtp) {
  g_return_val_if_fail(smtp != nullptr, SMTP_STATUS_PARAM);
  SmtpStatusCode status = smtp->status;
  if (smtp->connection) {
    // QUIT only on a healthy connection; its reply does not matter once the mail is accepted.
    if (status == SMTP_STATUS_OK) command(smtp, "QUIT", {221});
    if (!g_io_stream_close(G_IO_STREAM(smtp->connection.get()), nullptr, nullptr) &&
        status == SMTP_STATUS_OK)
      status = SMTP_STATUS_CLOSE;
  }
  delete smtp;
  return status;
}
