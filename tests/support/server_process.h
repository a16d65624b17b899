// Test processes: the real programs from build/bin, run with their output kept in files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Path of a program built into build/bin.
std::string bin_path(const std::string& program);
// A TCP port on which nothing listens right now (IPv4 and IPv6 wildcard).
int free_port();

struct RunResult {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string out;
  std::string err;
};

// Runs `argv` to completion with `input` on standard input; kills it after `timeout_ms`. `env`
// ("NAME=value") is set for it on top of this process's environment.
RunResult run_program(const std::vector<std::string>& argv, const std::string& input = "",
                      int timeout_ms = 20000, const std::vector<std::string>& env = {});

// A running process, stopped (SIGTERM, then SIGKILL) and reaped when the object goes.
class ChildProcess {
 public:
  // Starts `argv` (a path, not looked up in PATH) with `input` on standard input, in this
  // process's environment with `env` ("NAME=value") set on top.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& input = "",
                        const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output contains `text`; false if the process ended or time ran out.
  bool wait_for_output(const std::string& text, int timeout_ms = 10000);
  // Waits for the process to end; its exit status, or nothing on time-out or a signal.
  std::optional<int> wait_exit(int timeout_ms = 10000);
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  bool reap(int options);

  std::string dir_;
  pid_t pid_ = -1;
  bool running_ = false;
  int status_ = -1;
};

// tervoland on a free loopback port with the given database and extra options.
class ServerProcess {
 public:
  // `env` ("NAME=value") is set for the server on top of this process's environment.
  ServerProcess(const std::string& db_path, std::vector<std::string> extra = {},
                const std::vector<std::string>& env = {});
  // True when the server listens.
  bool ready() const { return ready_; }
  int port() const { return port_; }
  ChildProcess& process() { return *child_; }

 private:
  int port_;
  bool ready_ = false;
  std::optional<ChildProcess> child_;
};
