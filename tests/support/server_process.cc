/*
 * Starts programs with posix_spawn and ties their standard streams to files in a private temporary
 * directory. Since no pipes are used, a child can write any amount without the test having to
 * drain it, and output can be read again at any time. Waiting is done by polling: reap collects
 * the exit status once, and running_ keeps later calls from waiting for a pid that is already
 * gone. ServerProcess builds on this by choosing a port and waiting for the server's line on
 * standard output.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/c_ptr.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Tries to bind the wildcard address, which fails when a listener holds the port on any local
// address of that family.
bool port_free(int family, int port) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return family == AF_INET6;  // no IPv6 here: nothing can take the port there
  int one = 1;
  // Lets a port count as free when only old connections in TIME_WAIT remain on it.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    // Keeps this probe to IPv6 alone; a dual-stack socket would also claim the port for IPv4.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

std::string bin_path(const std::string& program) {
  return std::string(TERVOLAN_BIN_DIR) + "/" + program;
}

int free_port() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The upper bound is exclusive, so ports run from 20000 to 59999.
    int port = g_random_int_range(20000, 60000);
    if (port_free(AF_INET, port) && port_free(AF_INET6, port)) return port;
  }
  throw std::runtime_error("no free port");
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& input,
                           const std::vector<std::string>& env) {
  GCharPtr dir(g_dir_make_tmp("tervolan-proc-XXXXXX", nullptr));
  dir_ = dir.get();
  // Must be complete before the spawn: the child reads it from the start and meets end of file
  // after the last byte.
  write_file(dir_ + "/in", input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir_ + "/in").c_str(), O_RDONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // posix_spawn wants non-const pointers but does not change the strings. They still belong to
  // argv, which outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GStrvPtr envp(g_get_environ());
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    // g_environ_setenv takes over the array and may return a different one, hence release and
    // reset. The split is at the first '=', so "A=b=c" sets A to "b=c".
    envp.reset(
        g_environ_setenv(envp.release(), e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE));
  }
  // A session of its own: the child has no controlling terminal, whatever runs the suite, so a
  // program that asks on the terminal reads the given input instead.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.get());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  running_ = true;
}

ChildProcess::~ChildProcess() {
  if (running_) {
    kill(pid_, SIGTERM);
    if (!wait_exit(3000)) {
      kill(pid_, SIGKILL);
      reap(0);
    }
  }
  // With an error_code, remove_all reports a failure there and does not throw out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool ChildProcess::reap(int options) {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, which counts as not reaped.
  if (waitpid(pid_, &status, options) != pid_) return false;
  running_ = false;
  // An exit status is 0 to 255, so -1 is free to mean ended by a signal.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

bool ChildProcess::wait_for_output(const std::string& text, int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (out().find(text) != std::string::npos) return true;
    if (!running_ || reap(WNOHANG)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> ChildProcess::wait_exit(int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // running_ is tested first so that an already reaped child is not waited for again. The child is
  // checked at least once, even with a timeout of 0.
  while (running_ && !reap(WNOHANG) && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (running_ || status_ < 0) return std::nullopt;
  return status_;
}

std::string ChildProcess::out() const {
  return read_file(dir_ + "/out");
}
std::string ChildProcess::err() const {
  return read_file(dir_ + "/err");
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& input,
                      int timeout_ms, const std::vector<std::string>& env) {
  ChildProcess child(argv, input, env);
  RunResult result;
  std::optional<int> status = child.wait_exit(timeout_ms);
  result.status = status.value_or(-1);
  // Copied before child goes out of scope, as its destructor deletes the files. After a time-out
  // this is what was written so far.
  result.out = child.out();
  result.err = child.err();
  return result;
}

// The port is chosen first because the arguments need it, and child_ is optional so that it can be
// built in place after them. A server that does not come up causes no exception here; ready_ just
// stays false.
ServerProcess::ServerProcess(const std::string& db_path, std::vector<std::string> extra,
                             const std::vector<std::string>& env)
    : port_(free_port()) {
  std::vector<std::string> argv = {bin_path("tervoland"), "--db-path", db_path, "--port",
                                   std::to_string(port_)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_.emplace(argv, "", env);
  ready_ = child_->wait_for_output("listening on port");
}
