/*
 * Drives the SMTP client against a scripted server thread on the loopback interface and checks
 * both the returned status and the bytes that arrived. A test describes the server's behaviour in
 * a Script, starts a ScriptedPeer with it, runs the client through send_one or direct calls, and
 * then reads the record with received(). The record is filled by the peer's thread and read only
 * after joining it, so the client has to close its connection first. The client's time-out is
 * global to the process, so tests that shorten it set it back to 15 seconds.
 */
#include "server/mail/smtp.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A scripted SMTP peer on a loopback port: answers each command by the first matching prefix
// and records everything it received. It serves one connection.
class ScriptedPeer {
 public:
  // The defaults describe a server that accepts a whole message, so a test sets only what should
  // differ.
  struct Script {
    std::string greeting = "220 peer ready\r\n";
    // Order matters because the search stops at the first match: a pair inserted at the front
    // hides the default with the same prefix. The three-line EHLO reply also makes the client
    // follow continuation lines before it gets its code.
    std::vector<std::pair<std::string, std::string>> replies = {
        {"EHLO", "250-peer\r\n250-SIZE 1000000\r\n250 8BITMIME\r\n"},
        {"HELO", "250 peer\r\n"},
        {"MAIL", "250 ok\r\n"},
        {"RCPT", "250 ok\r\n"},
        {"DATA", "354 go on\r\n"},
        {"QUIT", "221 bye\r\n"},
    };
    // Sent once the final dot has arrived; the "DATA" entry above only answers the command itself.
    std::string after_data = "250 queued\r\n";
    bool close_after_greeting = false;
    // Sent again and again after the greeting, every `drip_ms`, until the client goes away (at
    // most for 20 s): a peer that never finishes its reply.
    std::string drip;
    int drip_ms = 0;
  };

  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns, even if accept has not been reached yet.
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves the port at 0, which lets the system pick a free one; getsockname
    // then reads back the number chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    // Wakes an accept that is still waiting when no client ever came, so that the join can finish.
    // The descriptor is closed only after the join, since the thread uses it until then.
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  std::string port() const { return std::to_string(port_); }
  // Everything received, once the client has closed.
  std::string received() {
    // The join is the only synchronisation for received_, which serve() fills without a lock. With
    // the client still connected this would wait for it; a second call finds nothing to join and
    // returns the same text.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void send_text(int fd, const std::string& text) {
    // Empty text sends nothing, which is how an empty greeting makes a silent server.
    if (!text.empty()) (void)!write(fd, text.data(), text.size());
  }

  // Reads until `terminator`; false when the connection ended first.
  bool read_until(int fd, const std::string& terminator, std::string& out) {
    out.clear();
    char c;
    // The size is compared first so that the subtraction in the tail comparison cannot wrap below
    // zero.
    while (out.size() < terminator.size() ||
           out.compare(out.size() - terminator.size(), terminator.size(), terminator) != 0) {
      // Reading single bytes never takes anything beyond the terminator, so the next command stays
      // in the socket for the next call.
      if (read(fd, &c, 1) != 1) return false;
      out += c;
    }
    // Only complete pieces are recorded; bytes cut off by the end of the connection are dropped.
    received_ += out;
    return true;
  }

  void serve() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    send_text(fd, script_.greeting);
    if (!script_.drip.empty()) {
      gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
      // MSG_NOSIGNAL makes a send to a departed client return an error, which ends the loop,
      // instead of raising SIGPIPE in the test process.
      while (g_get_monotonic_time() < until &&
             send(fd, script_.drip.data(), script_.drip.size(), MSG_NOSIGNAL) >= 0)
        g_usleep(static_cast<gulong>(script_.drip_ms) * 1000);
    } else if (!script_.close_after_greeting) {
      std::string line;
      while (read_until(fd, "\r\n", line)) {
        std::string reply = "500 what?\r\n";
        for (const auto& [prefix, text] : script_.replies)
          if (line.rfind(prefix, 0) == 0) {
            reply = text;
            break;
          }
        send_text(fd, reply);
        // Message text is expected only after a 354 answer; with any other scripted reply the next
        // bytes are read as commands again.
        if (line.rfind("DATA", 0) == 0 && reply.rfind("354", 0) == 0) {
          std::string data;
          // The dot must stand alone on its line to match, so a dot-stuffed line such as "..starts
          // with a dot" does not end the message early.
          if (!read_until(fd, "\r\n.\r\n", data)) break;
          send_text(fd, script_.after_data);
        }
      }
    }
    close(fd);
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Runs the whole exchange; the first failing status, or OK.
SmtpStatusCode send_one(const std::string& port, const char* body, const char* to = "b@y.org") {
  Smtp* smtp = nullptr;
  SmtpStatusCode status =
      smtp_open("127.0.0.1", port.c_str(), SMTP_SECURITY_NONE, SMTP_NO_FLAGS, nullptr, &smtp);
  // The recipient is added before the sender on purpose of coverage-neutral order: smtp_mail sends
  // MAIL before RCPT whichever was added first.
  if (status == SMTP_STATUS_OK) status = smtp_address_add(smtp, SMTP_ADDRESS_TO, to, nullptr);
  if (status == SMTP_STATUS_OK)
    status = smtp_address_add(smtp, SMTP_ADDRESS_FROM, "a@x.org", "Tervolan \"server\"");
  if (status == SMTP_STATUS_OK) status = smtp_header_add(smtp, "Subject", "Tervolan alert");
  if (status == SMTP_STATUS_OK) status = smtp_mail(smtp, body);
  // Closing also follows a failure, because smtp_open hands out a handle even then and smtp_close
  // frees it. An earlier failure takes precedence over the result of closing.
  SmtpStatusCode closed = smtp ? smtp_close(smtp) : SMTP_STATUS_PARAM;
  return status == SMTP_STATUS_OK ? closed : status;
}

TEST(Smtp, SendsEnvelopeHeadersAndDotStuffedBody) {
  ScriptedPeer peer({});
  // The body has one line ended by LF, one by CRLF and one not ended at all; all three must arrive
  // with CRLF.
  ASSERT_EQ(send_one(peer.port(), "line one\n.starts with a dot\r\nlast"), SMTP_STATUS_OK);
  std::string got = peer.received();
  EXPECT_EQ(got.rfind("EHLO ", 0), 0u) << got;
  // Searching for the commands as one string also proves that nothing was sent between them.
  size_t mail = got.find("\r\nMAIL FROM:<a@x.org>\r\nRCPT TO:<b@y.org>\r\nDATA\r\n");
  ASSERT_NE(mail, std::string::npos) << got;
  size_t date = got.find("Date: ", mail);
  ASSERT_NE(date, std::string::npos) << got;
  // The time differs on each run, so this header is checked by its shape and everything after it
  // by exact comparison.
  EXPECT_TRUE(g_regex_match_simple(
      "^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
      "Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n",
      got.c_str() + date, G_REGEX_MULTILINE, GRegexMatchFlags(0)))
      << got;
  std::string after_date = got.substr(got.find("\r\n", date) + 2);
  EXPECT_EQ(after_date,
            "From: \"Tervolan \\\"server\\\"\" <a@x.org>\r\n"
            "To: b@y.org\r\n"
            "Subject: Tervolan alert\r\n"
            "\r\n"
            "line one\r\n"
            "..starts with a dot\r\n"
            "last\r\n"
            ".\r\n"
            "QUIT\r\n");
}

// The message text of a received exchange: what follows the blank line after the headers, up
// to the final dot.
std::string message_body(const std::string& received) {
  size_t start = received.find("\r\n\r\n");
  size_t end = received.find("\r\n.\r\n", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  // Keeps the CRLF of the last body line. With start at 100 and end at 120, the text runs from 104
  // for 18 bytes, up to and including the CRLF at 120 and 121.
  return received.substr(start + 4, end + 2 - start - 4);
}

// Quoted-printable text decoded: soft breaks removed, =XX turned back into bytes.
std::string decode_quoted_printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.compare(i + 1, 2, "\r\n") == 0) {
      // Together with the loop's own step this passes the three characters of a soft break.
      i += 2;
    } else if (i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) &&
               g_ascii_isxdigit(text[i + 2])) {
      // For example, "=3D" gives 3 * 16 + 13 = 61, the equals sign itself.
      out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 +
                               g_ascii_xdigit_value(text[i + 2]));
      i += 2;
    } else {
      // A malformed escape leaves a visible marker, so the comparison with the original body fails
      // instead of hiding it.
      out += "<bad =>";
    }
  }
  return out;
}

TEST(Smtp, LinesTooLongForMailAreSentQuotedPrintable) {
  // Mail lines may hold 998 bytes; a longer one makes servers refuse the whole message.
  std::string longest(998, 'a');
  // This line has 4 + 600 + 1 + 600 + 3 = 1208 bytes. Its "=" has to be escaped, while the space
  // and tab before the closing bracket are not at the line end and may stay as they are.
  std::string too_long = "#7 (" + std::string(600, 'x') + "=" + std::string(600, 'y') + " \t)";
  struct Case {
    const char* what;
    std::string body;
    bool encoded;
  } cases[] = {
      {"a line just short enough is sent as it is", "head\n" + longest + "\n", false},
      {"a longer line is encoded", "head\n" + too_long + "\n.dot\nend \n", true},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({});
    ASSERT_EQ(send_one(peer.port(), c.body.c_str()), SMTP_STATUS_OK) << c.what;
    std::string got = peer.received();
    std::string body = message_body(got);
    // A missing header gives npos, the largest value, so the comparison is false; it is also false
    // when the text occurs only after the blank line.
    bool has_header =
        got.find("\r\nContent-Transfer-Encoding: quoted-printable\r\n") < got.find("\r\n\r\n");
    EXPECT_EQ(has_header, c.encoded) << c.what;
    for (size_t at = 0, eol; (eol = body.find("\r\n", at)) != std::string::npos; at = eol + 2)
      EXPECT_LE(eol - at, c.encoded ? 76u : 998u) << c.what << ": " << body.substr(at, 80);
    std::string expected = c.body;
    // Stepping by 2 passes the inserted CRLF; a step of 1 would find the same LF again and never
    // finish.
    for (size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2)
      expected.replace(at, 1, "\r\n");
    if (c.encoded) {
      EXPECT_NE(got.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos) << got;
      // Dot-stuffing still applies to the encoded lines.
      std::string unstuffed;
      // A leading dot is skipped and the length shortened by one to match. The CRLF is kept
      // because the decoder needs it to recognise soft breaks.
      for (size_t at = 0, eol; (eol = body.find("\r\n", at)) != std::string::npos; at = eol + 2)
        unstuffed += body.substr(at + (body[at] == '.' ? 1 : 0), eol + 2 - at - (body[at] == '.'));
      EXPECT_EQ(decode_quoted_printable(unstuffed), expected) << c.what;
    } else {
      EXPECT_EQ(body, expected) << c.what;
    }
  }
}

TEST(Smtp, FallsBackToHeloWhenEhloIsRefused) {
  ScriptedPeer::Script script;
  // The refusal goes in front of the default EHLO entry, so that one is never reached.
  script.replies.insert(script.replies.begin(), {"EHLO", "502 not here\r\n"});
  ScriptedPeer peer(script);
  ASSERT_EQ(send_one(peer.port(), "x"), SMTP_STATUS_OK);
  std::string got = peer.received();
  EXPECT_NE(got.find("\r\nHELO "), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n.\r\nQUIT\r\n"), std::string::npos) << got;
}

TEST(Smtp, FailuresGiveTheirStatus) {
  struct Case {
    const char* what;
    ScriptedPeer::Script script;
    SmtpStatusCode expected;
  };
  // Builds a peer that behaves normally except for one command, so each case fails at a known
  // stage.
  auto with = [](std::string prefix, std::string reply) {
    ScriptedPeer::Script s;
    s.replies.insert(s.replies.begin(), {std::move(prefix), std::move(reply)});
    return s;
  };
  ScriptedPeer::Script unwelcome;
  unwelcome.greeting = "554 go away\r\n";
  ScriptedPeer::Script hangs_up;
  hangs_up.close_after_greeting = true;
  ScriptedPeer::Script garbage;
  garbage.greeting = "hello there\r\n";
  ScriptedPeer::Script data_refused;
  data_refused.after_data = "552 too big\r\n";
  std::vector<Case> cases;
  cases.push_back({"greeting 554", unwelcome, SMTP_STATUS_SERVER_RESPONSE});
  // The greeting itself is fine; the client fails while waiting for the reply to its EHLO.
  cases.push_back({"hangs up", hangs_up, SMTP_STATUS_RECV});
  cases.push_back({"not SMTP", garbage, SMTP_STATUS_SERVER_RESPONSE});
  cases.push_back({"sender refused", with("MAIL", "553 no\r\n"), SMTP_STATUS_SERVER_RESPONSE});
  cases.push_back(
      {"recipient refused", with("RCPT", "550 unknown\r\n"), SMTP_STATUS_SERVER_RESPONSE});
  cases.push_back({"message refused", data_refused, SMTP_STATUS_SERVER_RESPONSE});
  for (Case& c : cases) {
    ScriptedPeer peer(c.script);
    EXPECT_EQ(send_one(peer.port(), "x"), c.expected) << c.what;
    // A failed exchange never reaches the message text or says QUIT.
    EXPECT_EQ(peer.received().find("QUIT"), std::string::npos) << c.what;
  }
}

TEST(Smtp, UnreachableServerAndSilentServer) {
  // A port that was free a moment ago refuses the connection.
  std::string closed_port;
  {
    ScriptedPeer::Script s;
    s.close_after_greeting = true;
    ScriptedPeer peer(s);
    closed_port = peer.port();
    // Connecting lets the peer's accept return; the status does not matter here. The peer's
    // destructor then closes the listener, which frees the port for the refusal below.
    send_one(closed_port, "x");
  }
  EXPECT_EQ(send_one(closed_port, "x"), SMTP_STATUS_CONNECT);

  ScriptedPeer::Script silent;
  silent.greeting = "";
  ScriptedPeer peer(silent);
  smtp_set_timeout(1);
  gint64 start = g_get_monotonic_time();
  EXPECT_EQ(send_one(peer.port(), "x"), SMTP_STATUS_RECV);
  EXPECT_LT(g_get_monotonic_time() - start, 10 * G_USEC_PER_SEC);
  // The checks above are EXPECT, which continue after a failure, so the time-out is restored in
  // either case.
  smtp_set_timeout(15);
}

TEST(Smtp, RepliesThatNeverEndGiveUpInTime) {
  struct Case {
    const char* what;
    std::string greeting, drip;
    int drip_ms;
  } cases[] = {
      // Every byte comes in time, but the reply never does.
      {"a greeting one byte at a time", "", "2", 200},
      {"continuation lines without end", "", "220-still greeting you\r\n", 200},
      // A flood without a line end must not fill the memory either.
      {"a line without end", "220-", std::string(8192, 'x'), 1},
  };
  smtp_set_timeout(1);
  for (const Case& c : cases) {
    ScriptedPeer::Script script;
    script.greeting = c.greeting;
    script.drip = c.drip;
    script.drip_ms = c.drip_ms;
    ScriptedPeer peer(script);
    gint64 start = g_get_monotonic_time();
    // The exact status varies: the first two cases run into the deadline for the whole reply,
    // while the flood exceeds the client's line limit of 4096 bytes, normally well before it.
    EXPECT_NE(send_one(peer.port(), "x"), SMTP_STATUS_OK) << c.what;
    EXPECT_LT(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC) << c.what;
  }
  smtp_set_timeout(15);
}

TEST(Smtp, RefusesParametersThatWouldBreakTheProtocol) {
  struct Case {
    const char* what;
    SmtpStatusCode (*call)(Smtp*);
  } cases[] = {
      {"empty", [](Smtp* s) { return smtp_address_add(s, SMTP_ADDRESS_TO, "", nullptr); }},
      {"space",
       [](Smtp* s) { return smtp_address_add(s, SMTP_ADDRESS_TO, "two words@x.org", nullptr); }},
      {"command injection",
       [](Smtp* s) {
         // Placed between the brackets of "RCPT TO:<...>", this text would read as two commands
         // and add a second recipient.
         return smtp_address_add(s, SMTP_ADDRESS_TO, "a@x.org>\r\nRCPT TO:<b@y.org", nullptr);
       }},
      {"brackets",
       [](Smtp* s) { return smtp_address_add(s, SMTP_ADDRESS_FROM, "<a@x.org>", nullptr); }},
      {"non-ASCII",
       [](Smtp* s) {
         return smtp_address_add(s, SMTP_ADDRESS_TO, "m\xc3\xbcller@x.org", nullptr);
       }},
      {"name with a line break",
       [](Smtp* s) { return smtp_address_add(s, SMTP_ADDRESS_TO, "a@x.org", "A\r\nBcc: c"); }},
      {"header injection",
       [](Smtp* s) { return smtp_header_add(s, "Subject", "hi\r\nBcc: c@z.org"); }},
      {"header key", [](Smtp* s) { return smtp_header_add(s, "Bad Key", "v"); }},
      {"no recipient",
       [](Smtp* s) {
         smtp_address_add(s, SMTP_ADDRESS_FROM, "a@x.org", nullptr);
         // The sender alone is accepted; smtp_mail then refuses the empty recipient list before it
         // sends MAIL.
         return smtp_mail(s, "x");
       }},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({});
    Smtp* smtp = nullptr;
    // Each case needs a handle in the OK state, since the calls return an earlier failure before
    // they look at their parameters.
    ASSERT_EQ(smtp_open("127.0.0.1", peer.port().c_str(), SMTP_SECURITY_NONE, SMTP_NO_FLAGS,
                        nullptr, &smtp),
              SMTP_STATUS_OK);
    EXPECT_EQ(c.call(smtp), SMTP_STATUS_PARAM) << c.what;
    // The failure sticks: later calls answer it without doing anything.
    EXPECT_EQ(smtp_address_add(smtp, SMTP_ADDRESS_TO, "ok@x.org", nullptr), SMTP_STATUS_PARAM);
    EXPECT_EQ(smtp_mail(smtp, "x"), SMTP_STATUS_PARAM);
    EXPECT_EQ(smtp_close(smtp), SMTP_STATUS_PARAM);
    // Must come after smtp_close, because received() waits until the client has gone.
    EXPECT_EQ(peer.received().find("MAIL"), std::string::npos) << c.what;
  }
  Smtp* smtp = nullptr;
  EXPECT_EQ(smtp_open("127.0.0.1", "smtp", SMTP_SECURITY_NONE, SMTP_NO_FLAGS, nullptr, &smtp),
            SMTP_STATUS_PARAM);
  EXPECT_EQ(smtp_close(smtp), SMTP_STATUS_PARAM);
  // Refused before the port is parsed or a connection tried, so no listener is needed. The pointer
  // is overwritten, which is why the previous handle was closed first.
  EXPECT_EQ(smtp_open("127.0.0.1", "25", SMTP_SECURITY_STARTTLS, SMTP_NO_FLAGS, nullptr, &smtp),
            SMTP_STATUS_HANDSHAKE);
  smtp_close(smtp);
}

TEST(Smtp, StatusTexts) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {2, "Failed to connect to the mail server"},
      {8, "SMTP server sent back an unexpected status code"},
      {9, "Invalid parameter"},
      {11, "Failed to get the local date and time"},
      {12, "Unknown error"},
      {-1, "Unknown error"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(smtp_status_code_errstr(static_cast<SmtpStatusCode>(c.status)), c.text);
}

}  // namespace
