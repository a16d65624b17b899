#include "client/cli/prompt.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The signals that end the process while it waits for the password (Ctrl-C, Ctrl-\, a closed
// terminal, kill): each must find the terminal's echo given back first.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr size_t kSignalCount = sizeof(kEndingSignals) / sizeof(kEndingSignals[0]);

// The terminal whose echo is off, for the signal handler and the exit handler: only plain data a
// handler may read. `g_hidden_fd` is -1 while no echo is off.
volatile sig_atomic_t g_hidden_fd = -1;
termios g_saved_termios;

void restore_saved_termios() {
  int fd = g_hidden_fd;
  if (fd < 0) return;
  // TCSANOW: neither waits for output nor drops input that is still to be read.
  tcsetattr(fd, TCSANOW, &g_saved_termios);
  g_hidden_fd = -1;
}

void on_ending_signal(int sig) {
  int saved_errno = errno;
  restore_saved_termios();
  // The default action (ending the process) follows once the handler returns and the signal is
  // unblocked.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
}

void restore_at_exit() {
  restore_saved_termios();
}

// Echo off on `fd` for the life of the object, with the handlers that give it back when a
// signal ends the process meanwhile.
class HiddenInput {
 public:
  explicit HiddenInput(int fd) {
    termios current{};
    if (tcgetattr(fd, &current) != 0) return;
    static bool exit_handler = (atexit(restore_at_exit), true);
    (void)exit_handler;
    g_saved_termios = current;
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    // Every ending signal is held while one is handled, so that two do not race on the restore.
    for (int sig : kEndingSignals) sigaddset(&action.sa_mask, sig);
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &action, &previous_[i]);
    // A signal arriving from here on finds the saved settings.
    g_hidden_fd = fd;
    termios quiet = current;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Never TCSAFLUSH: that would drop a password typed (or pasted) ahead.
    active_ = tcsetattr(fd, TCSANOW, &quiet) == 0;
    if (!active_) undo();
  }
  ~HiddenInput() {
    if (active_) undo();
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  // True when echo is off.
  bool active() const { return active_; }

 private:
  void undo() {
    restore_saved_termios();
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }

  bool active_ = false;
  struct sigaction previous_[kSignalCount] {};
};

void write_all(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// A line without its ending ("\n" or "\r\n"); none when input ended before any character.
std::optional<std::string> finish_line(std::string line, bool ended) {
  if (line.empty() && ended) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads one line from `fd` a byte at a time, so that nothing after the line is taken from the
// terminal before it is wanted (the password typed ahead stays for the hidden read).
std::optional<std::string> read_fd_line(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return finish_line(std::move(line), true);
    if (c == '\n') return finish_line(std::move(line), false);
    line.push_back(c);
  }
}

}  // namespace

std::optional<std::string> tervolan_prompt_hidden_on_tty(int tty, const char* question) {
  std::optional<std::string> answer;
  {
    // Echo goes off before the question shows, so that nothing typed after it is echoed.
    HiddenInput hidden(tty);
    write_all(tty, question);
    answer = read_fd_line(tty);
  }
  // The Enter that ended the answer was not echoed.
  write_all(tty, "\n");
  return answer;
}

TervolanCredentials tervolan_prompt_credentials_on_tty(int tty) {
  TervolanCredentials result;
  write_all(tty, "Username: ");
  result.user = read_fd_line(tty);
  result.password = tervolan_prompt_hidden_on_tty(tty, "Password: ");
  return result;
}

TervolanCredentials tervolan_prompt_credentials_on_streams(FILE* in, FILE* out) {
  TervolanCredentials result;
  fputs("Username: ", out);
  fflush(out);
  result.user = tervolan_read_line(in);
  fputs("Password: ", out);
  fflush(out);
  bool quiet = false;
  {
    HiddenInput hidden(fileno(in));
    quiet = hidden.active();
    result.password = tervolan_read_line(in);
  }
  if (quiet) {
    fputc('\n', out);
    fflush(out);
  }
  return result;
}

TervolanCredentials tervolan_prompt_credentials() {
  // What was printed so far comes before the question, wherever each goes.
  fflush(stdout);
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Standard output carries results only (an export may be redirected there): without a
  // terminal the questions go to standard error.
  if (tty < 0) return tervolan_prompt_credentials_on_streams(stdin, stderr);
  TervolanCredentials result = tervolan_prompt_credentials_on_tty(tty);
  close(tty);
  return result;
}

std::optional<std::string> tervolan_read_line(FILE* in) {
  std::string line;
  int c;
  while ((c = fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  return finish_line(std::move(line), c == EOF);
}

std::optional<std::string> tervolan_prompt_hidden(const char* question) {
  fflush(stdout);
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  std::optional<std::string> answer = tervolan_prompt_hidden_on_tty(tty, question);
  close(tty);
  return answer;
}
