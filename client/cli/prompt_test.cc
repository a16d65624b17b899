#include "client/cli/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/c_ptr.h"

namespace {

using Clock = std::chrono::steady_clock;

// An open file descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

void write_text(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A pseudo-terminal; the test keeps both ends open, so the terminal outlives the child that uses
// it and its settings can be read afterwards.
struct Pty {
  Fd master;
  Fd slave;
  std::string slave_name;
  std::string seen;  // everything read from the master so far

  Pty() {
    master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) return;
    slave_name = ptsname(master.get());
    slave.reset(open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  }
  bool ok() const { return slave.get() >= 0; }

  // Reads what the terminal showed until `text` is among it; false after ten seconds.
  bool wait_for(const std::string& text) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (seen.find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      drain(100);
    }
    return true;
  }
  // Reads whatever the terminal shows within `ms` milliseconds.
  void drain(int ms) {
    pollfd p{master.get(), POLLIN, 0};
    while (poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
      char buffer[256];
      ssize_t n = read(master.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      seen.append(buffer, static_cast<size_t>(n));
      ms = 50;
    }
  }
  bool echo_on() const {
    termios t{};
    return tcgetattr(slave.get(), &t) == 0 && (t.c_lflag & ECHO);
  }
};

// One field as the child reports it: "-" for none, "+value" otherwise.
std::string encode(const std::optional<std::string>& field) {
  return field ? "+" + *field : "-";
}

// The prompt run in a child process: `setup` gives it its terminal and standard files; the child
// reports both fields through a pipe and ends.
class PromptChild {
 public:
  explicit PromptChild(const std::function<void()>& setup) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    Fd read_end(fds[0]), write_end(fds[1]);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      read_end.reset();
      setup();
      TervolanCredentials c = tervolan_prompt_credentials();
      std::string report = encode(c.user) + "\n" + encode(c.password) + "\n";
      (void)!write(write_end.get(), report.data(), report.size());
      fflush(stdout);
      _exit(0);
    }
    result_ = std::move(read_end);
  }
  ~PromptChild() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Waits for the child to end; its wait status, or nothing after ten seconds (it is then
  // killed).
  std::optional<int> wait() {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // The child's report: "<user>\n<password>\n" as encoded above.
  std::string report() {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(result_.get(), buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  Fd result_;
};

// A temporary file for the child's standard output.
struct OutputFile {
  std::string path;
  OutputFile() {
    GCharPtr name;
    gchar* raw = nullptr;
    int fd = g_file_open_tmp("tervolan-prompt-XXXXXX", &raw, nullptr);
    name.reset(raw);
    if (fd >= 0) close(fd);
    if (raw) path = raw;
  }
  ~OutputFile() {
    if (!path.empty()) unlink(path.c_str());
  }
  std::string text() const {
    gchar* contents = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &size, nullptr)) return "";
    GCharPtr owner(contents);
    return std::string(contents, size);
  }
};

// In the child: a new session whose controlling terminal is `pty`; standard input is the
// terminal, standard output goes to `out`.
void on_terminal(const Pty& pty, const OutputFile& out) {
  setsid();
  int tty = open(pty.slave_name.c_str(), O_RDWR);
  if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(90);
  int file = open(out.path.c_str(), O_WRONLY | O_TRUNC);
  if (file < 0) _exit(91);
  dup2(tty, 0);
  dup2(file, 1);
}

TEST(LoginPrompt, TypedAheadLinesAreKeptAndPromptsGoToTheTerminal) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  OutputFile out;
  // Both lines in one write before the prompt exists: a paste. Dropping pending input when echo
  // goes off would lose the password and leave the child waiting.
  write_text(pty.master.get(), "alice\nsecret\n");
  PromptChild child([&] { on_terminal(pty, out); });
  std::optional<int> status = child.wait();
  ASSERT_TRUE(status) << "the prompt waited for input that had been typed ahead";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(child.report(), "+alice\n+secret\n");
  EXPECT_TRUE(pty.wait_for("Username: ")) << pty.seen;
  EXPECT_TRUE(pty.wait_for("Password: ")) << pty.seen;
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(pty.echo_on());
}

TEST(LoginPrompt, PasswordIsNotEchoed) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  OutputFile out;
  PromptChild child([&] { on_terminal(pty, out); });
  ASSERT_TRUE(pty.wait_for("Username: ")) << pty.seen;
  write_text(pty.master.get(), "alice\r");  // Enter sends a carriage return
  ASSERT_TRUE(pty.wait_for("Password: ")) << pty.seen;
  EXPECT_FALSE(pty.echo_on());
  write_text(pty.master.get(), "secret\r");
  std::optional<int> status = child.wait();
  ASSERT_TRUE(status);
  pty.drain(200);
  EXPECT_EQ(child.report(), "+alice\n+secret\n");
  // The name is echoed by the terminal, the password is not; a line break follows it instead.
  EXPECT_NE(pty.seen.find("Username: alice"), std::string::npos) << pty.seen;
  std::string after = pty.seen.substr(pty.seen.find("Password: "));
  EXPECT_EQ(after.find("secret"), std::string::npos) << pty.seen;
  EXPECT_EQ(after, "Password: \r\n");
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(pty.echo_on());
}

TEST(LoginPrompt, SignalWhileWaitingForThePasswordRestoresEcho) {
  struct Case {
    const char* what;
    std::function<void(Pty&, pid_t)> interrupt;
    int signal;
  } cases[] = {
      {"Ctrl-C", [](Pty& pty, pid_t) { write_text(pty.master.get(), "\x03"); }, SIGINT},
      {"SIGTERM", [](Pty&, pid_t pid) { kill(pid, SIGTERM); }, SIGTERM},
      {"SIGHUP", [](Pty&, pid_t pid) { kill(pid, SIGHUP); }, SIGHUP},
  };
  for (const Case& c : cases) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    OutputFile out;
    PromptChild child([&] { on_terminal(pty, out); });
    ASSERT_TRUE(pty.wait_for("Username: ")) << c.what;
    write_text(pty.master.get(), "alice\r");
    ASSERT_TRUE(pty.wait_for("Password: ")) << c.what;
    ASSERT_FALSE(pty.echo_on()) << c.what;
    c.interrupt(pty, child.pid());
    std::optional<int> status = child.wait();
    ASSERT_TRUE(status) << c.what;
    // The process still ends by the signal, as it would without the prompt.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << c.what;
    EXPECT_TRUE(pty.echo_on()) << c.what;
  }
}

// Without a terminal the questions go to standard error: standard output carries results only
// (an export may be going there).
TEST(LoginPrompt, WithoutTerminalPromptsOnStandardError) {
  OutputFile out, err;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  write_text(write_end.get(), "bob\r\npw\n");
  write_end.reset();
  PromptChild child([&] {
    setsid();  // no controlling terminal
    int out_file = open(out.path.c_str(), O_WRONLY | O_TRUNC);
    int err_file = open(err.path.c_str(), O_WRONLY | O_TRUNC);
    if (out_file < 0 || err_file < 0) _exit(91);
    dup2(read_end.get(), 0);
    dup2(out_file, 1);
    dup2(err_file, 2);
  });
  std::optional<int> status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(child.report(), "+bob\n+pw\n");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "Username: Password: ");
}

// The lines as read from a pipe, in-process through the streams half.
TEST(LoginPrompt, StreamLines) {
  struct Case {
    std::string input;
    std::string report;
  } cases[] = {
      {"alice\nsecret\n", "+alice\n+secret\n"},
      {"alice\r\nsecret\r\n", "+alice\n+secret\n"},
      {"alice\nsecret", "+alice\n+secret\n"},
      {"alice\n", "+alice\n-\n"},
      {"alice", "+alice\n-\n"},
      {"", "-\n-\n"},
      {"\n\n", "+\n+\n"},
      {"a:b c\npass word\n", "+a:b c\n+pass word\n"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    write_text(fds[1], c.input);
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);
    char* printed = nullptr;
    size_t printed_size = 0;
    FILE* out = open_memstream(&printed, &printed_size);
    TervolanCredentials got = tervolan_prompt_credentials_on_streams(in, out);
    fclose(in);
    fclose(out);
    GCharPtr owner(printed);
    EXPECT_EQ(encode(got.user) + "\n" + encode(got.password) + "\n", c.report) << c.input;
    EXPECT_STREQ(printed, "Username: Password: ");
  }
}

// The terminal half in-process on a pseudo-terminal that is not the controlling one: line ends
// and end of input (Ctrl-D at the start of a line).
TEST(LoginPrompt, TerminalLines) {
  struct Case {
    std::string input;
    std::string report;
  } cases[] = {
      {"alice\rsecret\r", "+alice\n+secret\n"},
      {"alice\nsecret\n", "+alice\n+secret\n"},
      {"alice\r\x04", "+alice\n-\n"},
      {"\x04\x04", "-\n-\n"},
      {"\r\r", "+\n+\n"},
  };
  for (const Case& c : cases) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    write_text(pty.master.get(), c.input);
    TervolanCredentials got = tervolan_prompt_credentials_on_tty(pty.slave.get());
    EXPECT_EQ(encode(got.user) + "\n" + encode(got.password) + "\n", c.report) << c.input;
    EXPECT_TRUE(pty.echo_on()) << c.input;
  }
}

}  // namespace
