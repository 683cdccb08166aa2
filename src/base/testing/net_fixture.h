// Loopback TCP peers for tests: a listener whose connects time out, one that accepts and never
// speaks, and an echo server, with the client side of a round trip to one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vl::testing {

// Connects to it time out: its accept queue is full and never drained, so new SYNs are dropped.
class SilentListener {
 public:
  static Result<std::unique_ptr<SilentListener>> Start();
  ~SilentListener();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  SilentListener() = default;
  int ln_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// Connects succeed, but nothing is ever read or written.
class MuteListener {
 public:
  static Result<std::unique_ptr<MuteListener>> Start();
  ~MuteListener();
  int port() const { return port_; }

 private:
  MuteListener() = default;
  int ln_ = -1;
  int port_ = 0;
};

// Sends back every byte it reads on a connection, until the peer closes; counts the connections
// it accepted, so a test can tell that nothing arrived.
class EchoServer {
 public:
  // On 127.0.0.1.
  static Result<std::unique_ptr<EchoServer>> Start();
  // On `ip` (an IPv4 or IPv6 address of this machine).
  static Result<std::unique_ptr<EchoServer>> StartOn(const std::string& ip);
  ~EchoServer();
  int port() const { return port_; }
  // "ip:port", the IPv6 address bracketed.
  std::string addr() const {
    return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
           std::to_string(port_);
  }
  int accepted() const { return accepted_.load(); }

 private:
  EchoServer() = default;
  std::string host_ = "127.0.0.1";
  int ln_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
};

// A port on 127.0.0.1 where nothing listens (connects are refused).
Result<int> ClosedLoopbackPort();

// A client connection to 127.0.0.1:port (blocking socket), or -1.
int ConnectLoopback(const std::string& host_port);

// Sends `text` to host_port and reads back as many bytes (an echo's answer), or what came
// before the peer closed or 10 s passed; "<no connection>" when the connect fails.
std::string RoundTrip(const std::string& host_port, const std::string& text);

}  // namespace vl::testing
