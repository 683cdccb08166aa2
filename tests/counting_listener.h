// A TCP listener on one IPv4 address of this machine that counts the connections it is offered
// and closes each at once, for tests that show a connection was never dialled (or was).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/net.h"

namespace vl::testing {

class CountingListener {
 public:
  explicit CountingListener(const std::string& ip) : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 64) == 0;
    socklen_t len = sizeof a;
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  bool ok() const { return ok_ && port_ != 0; }
  int port() const { return port_; }
  const std::string& ip() const { return ip_; }
  std::string addr() const { return ip_ + ":" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  std::string ip_;
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// An IPv4 address of one of this machine's own interfaces (not loopback, not link-local), or
// empty when it has none.
inline std::string OwnInterfaceIPv4() {
  for (const IP& ip : InterfaceAddrs()) {
    if (ip.Is4() && !ip.IsLoopback() && !ip.IsLinkLocal() && !ip.IsUnspecified()) {
      return ip.String();
    }
  }
  return "";
}

}  // namespace vl::testing
