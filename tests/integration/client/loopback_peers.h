// Loopback peers for the client's tests: a scripted HTTP server that answers each path with a
// fixed reply (or drops the connection), and a TCP forwarder that makes a real server reachable
// on one more loopback address.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Listens on `address`:`port` (port 0 picks one) until destroyed.
class LoopbackListener {
 public:
  LoopbackListener(const std::string& address, int port);
  virtual ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

 protected:
  // Starts accepting; called by the derived constructor once it is ready.
  void start();
  // Serves one accepted connection and closes it.
  virtual void serve(int fd) = 0;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers requests by method and target ("GET /api/devices?device=3"), target, method and path,
// or path alone, first match: a full raw HTTP reply, or "" to close the connection without any
// reply. Others get 404.
class FakeHttpServer : public LoopbackListener {
 public:
  FakeHttpServer(std::map<std::string, std::string> replies, int port = 0,
                 const std::string& address = "127.0.0.1");
  ~FakeHttpServer() override;

  // A raw reply with `status` and a JSON body.
  static std::string reply(int status, const std::string& body);
  // A 200 reply whose gzip-compressed body unpacks to `zeros` zero bytes: a compression bomb
  // (a gigabyte of them packs into about a megabyte).
  static std::string gzip_bomb(size_t zeros);
  // The discovery reply of a compatible server.
  static std::string helo();
  // The requests received so far: method, target and body ("PATCH /api/devices {...}").
  std::vector<std::string> requests() const;

 private:
  void serve(int fd) override;
  std::map<std::string, std::string> replies_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Forwards every connection made to `address`:`port` to 127.0.0.1:`target_port`.
class TcpForwarder : public LoopbackListener {
 public:
  TcpForwarder(const std::string& address, int port, int target_port);
  ~TcpForwarder() override;

 private:
  void serve(int fd) override;
  int target_port_;
};
