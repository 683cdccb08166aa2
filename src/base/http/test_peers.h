// For the server's tests: a server on a free loopback port, and a raw client socket that
// writes bytes as given and reads answers back whole.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/http/server.h"
#include "base/strings.h"

namespace vl::http::test_peers {

// A server on a free loopback port, serving on its own thread until it goes.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}) : server_(std::move(h), opts) {
    auto ln = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    port_ = ln_->Port();
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~TestServer() {
    (void)server_.Shutdown(std::chrono::seconds(2));
    server_.Close();
    thread_.join();
  }
  Server& server() { return server_; }
  int port() const { return port_; }

 private:
  Server server_;
  std::unique_ptr<Listener> ln_;
  int port_ = 0;
  std::thread thread_;
};

// A client connection whose reads give up after `timeout_s` seconds of silence.
class RawConn {
 public:
  explicit RawConn(int port, int timeout_s = 5) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    return ::write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }

  // One whole response, its Date header left out (it is the only part that may differ between
  // two answers to the same request).
  std::string ReadResponse(bool head) {
    std::string header, body;
    if (!Read(head, &header, &body)) return "incomplete: " + header + body;
    std::string out;
    for (const auto& line : Split(header, "\r\n")) {
      if (!line.starts_with("Date: ")) out += line + "\r\n";
    }
    return out + body;
  }
  // The body of the next answer; "" when none came whole.
  std::string ReadBody() {
    std::string header, body;
    return Read(false, &header, &body) ? body : "";
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of the usual goodbye.
  void Reset() {
    struct linger lg {
      1, 0
    };
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    Close();
  }

 private:
  // The next response's header and body (a body of known length, or up to the close); false
  // when it did not come whole.
  bool Read(bool head, std::string* header, std::string* body) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) {
        *header = buf_;
        return false;
      }
    }
    *header = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    std::string lower = ToLower(*header);
    if (size_t cl = lower.find("\r\ncontent-length: "); cl != std::string::npos && !head) {
      size_t n = std::stoul(header->substr(cl + 18));
      while (buf_.size() < n) {
        if (!Fill()) {
          *body = buf_;
          return false;
        }
      }
      *body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (lower.find("\r\nconnection: close\r\n") != std::string::npos && !head) {
      while (Fill()) {
      }
      *body = std::move(buf_);
      buf_.clear();
    }
    return true;
  }
  bool Fill() {
    char tmp[8192];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace vl::http::test_peers
