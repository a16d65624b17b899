/*
 * Runs an SMTP server as a child process and reads the messages it accepted back from a temporary
 * directory. The constructor passes the child a port and that directory, then waits for its READY
 * line, so ready() is settled before a test sends mail. mails() rereads the directory on each call
 * and pairs each .eml message with the .env envelope of the same stem; wait_for() repeats this
 * until enough have arrived.
 */
#include "tests/integration/server_extras/smtp_sink.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <thread>

std::string SmtpSink::Mail::header(const std::string& name) const {
  std::string prefix = name + ": ";
  size_t end_of_headers = data.find("\r\n\r\n");
  // Walks the header lines one by one, so text in the body cannot match. The name is compared with
  // its case, the first match wins, and a folded value yields its first line only.
  for (size_t at = 0; at < end_of_headers;) {
    size_t eol = data.find("\r\n", at);
    if (data.compare(at, prefix.size(), prefix) == 0)
      return data.substr(at + prefix.size(), eol - at - prefix.size());
    at = eol + 2;
  }
  return "";
}

std::string SmtpSink::Mail::body() const {
  size_t end_of_headers = data.find("\r\n\r\n");
  return end_of_headers == std::string::npos ? "" : data.substr(end_of_headers + 4);
}

SmtpSink::SmtpSink() : port_(free_port()) {
  // Debian's interpreter: the first python3 on PATH may not see Debian's aiosmtpd.
  child_.emplace(std::vector<std::string>{"/usr/bin/python3", TERVOLAN_SMTP_SINK,
                                          std::to_string(port_), dir_.path()});
  ready_ = child_->wait_for_output("READY", 15000);
}

std::vector<SmtpSink::Mail> SmtpSink::mails() const {
  std::vector<std::string> stems;
  if (GDir* dir = g_dir_open(dir_.path().c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir))
      if (g_str_has_suffix(name, ".eml")) stems.push_back(std::string(name, strlen(name) - 4));
    g_dir_close(dir);
  }
  // Directory order is arbitrary; the order of the result rests on the file names.
  std::sort(stems.begin(), stems.end());
  std::vector<Mail> out;
  for (const std::string& stem : stems) {
    Mail mail;
    mail.data = read_file(dir_.file(stem + ".eml"));
    std::string envelope = read_file(dir_.file(stem + ".env"));
    size_t at = 0;
    // The first line is the sender, each later one a recipient; text after the last newline is
    // ignored.
    for (size_t eol; (eol = envelope.find('\n', at)) != std::string::npos; at = eol + 1) {
      std::string line = envelope.substr(at, eol - at);
      if (at == 0)
        mail.from = line;
      else
        mail.to.push_back(line);
    }
    out.push_back(std::move(mail));
  }
  return out;
}

std::vector<SmtpSink::Mail> SmtpSink::wait_for(size_t count, int timeout_ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<Mail> got = mails();
  while (got.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = mails();
  }
  return got;
}
