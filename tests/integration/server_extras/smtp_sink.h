// A real SMTP server for the mail tests: Debian's aiosmtpd on a free loopback port, saving each
// accepted message for the test to read. Recipients named "refused@..." are answered with 550.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

class SmtpSink {
 public:
  struct Mail {
    std::string from;             // envelope sender
    std::vector<std::string> to;  // envelope recipients
    std::string data;             // the message as received, CRLF line ends

    // The value of header `name` ("" when absent).
    std::string header(const std::string& name) const;
    // Everything after the blank line that ends the headers.
    std::string body() const;
  };

  SmtpSink();
  // True when the server accepts connections.
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>", as the "smtp-server" setting takes it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The messages received so far, oldest first.
  std::vector<Mail> mails() const;
  // Waits until at least `count` messages have arrived (or `timeout_ms` passed); returns them.
  std::vector<Mail> wait_for(size_t count, int timeout_ms = 10000) const;

 private:
  TempDir dir_;
  int port_;
  bool ready_ = false;
  std::optional<ChildProcess> child_;
};
