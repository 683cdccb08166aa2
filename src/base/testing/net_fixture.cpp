/*
 * Builds the loopback peers on plain blocking sockets. The listen helpers bind to port 0, read
 * back the port the system chose and hand over the descriptor, which the fixture object then owns
 * and closes. The silent and mute listeners never accept and rely on the kernel's queue alone,
 * while the echo server runs one accepting thread plus one thread per connection. Its mutex guards
 * the descriptor list shared by the accepting thread and the destructor.
 */
#include "base/testing/net_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/net.h"

namespace vl::testing {

namespace {

Result<std::pair<int, int>> ListenLoopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno("listen", e));
  }
  // sin_port was left zero for bind to choose a port; getsockname fills in the real one.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::make_pair(fd, static_cast<int>(ntohs(sa.sin_port)));
}

// A listener on `ip` (IPv4 or IPv6) at a port the system picks: (fd, port).
Result<std::pair<int, int>> ListenOn(const std::string& ip, int backlog) {
  // Large enough and suitably aligned for either address family, so bind and getsockname below can
  // share it.
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (ip.find(':') != std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = family = AF_INET6;
    if (::inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr) != 1)
      return Fail("not an address: " + ip);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &sa->sin_addr) != 1) return Fail("not an address: " + ip);
    len = sizeof *sa;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("socket", errno));
  int one = 1;
  // Keeps an IPv6 wildcard listener from taking IPv4 connections too.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno("listen " + ip, e));
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::make_pair(fd, port);
}

}  // namespace

// Takes numeric addresses only, as no name is looked up. The caller owns the returned descriptor
// and must close it.
int ConnectLoopback(const std::string& host_port) {
  auto hp = SplitHostPort(host_port);
  if (!hp) return -1;
  bool v6 = hp->first.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = std::atoi(hp->second.c_str());
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, hp->first.c_str(), &sa.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RoundTrip(const std::string& host_port, const std::string& text) {
  int fd = ConnectLoopback(host_port);
  if (fd < 0) return "<no connection>";
  // Bounds each read separately: the 10 seconds start again whenever bytes arrive.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, text.data(), text.size());
  std::string got;
  char buf[4096];
  // TCP may deliver the echo in several pieces, so reading goes on until the sizes match; end of
  // stream, an error or the timeout ends it early with what came so far.
  while (got.size() < text.size()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

Result<std::unique_ptr<SilentListener>> SilentListener::Start() {
  auto ln = ListenLoopback(0);
  if (!ln) return Fail(ln.error());
  // Owned from here on, so the destructor closes the listener when the filler connection fails.
  std::unique_ptr<SilentListener> s(new SilentListener());
  s->ln_ = ln->first;
  s->port_ = ln->second;
  // One queued connection fills a backlog of 0; later SYNs go unanswered.
  s->filler_ = ConnectLoopback(s->addr());
  if (s->filler_ < 0) return Fail("cannot fill the accept queue");
  return s;
}

SilentListener::~SilentListener() {
  if (filler_ >= 0) ::close(filler_);
  if (ln_ >= 0) ::close(ln_);
}

Result<std::unique_ptr<MuteListener>> MuteListener::Start() {
  // The kernel completes handshakes for queued connections by itself, so connects succeed without
  // an accept, as long as the queue has room.
  auto ln = ListenLoopback(64);
  if (!ln) return Fail(ln.error());
  std::unique_ptr<MuteListener> m(new MuteListener());
  m->ln_ = ln->first;
  m->port_ = ln->second;
  return m;
}

MuteListener::~MuteListener() {
  if (ln_ >= 0) ::close(ln_);
}

Result<std::unique_ptr<EchoServer>> EchoServer::Start() { return StartOn("127.0.0.1"); }

Result<std::unique_ptr<EchoServer>> EchoServer::StartOn(const std::string& ip) {
  auto ln = ListenOn(ip, 64);
  if (!ln) return Fail(ln.error());
  std::unique_ptr<EchoServer> e(new EchoServer());
  e->host_ = ip;
  e->ln_ = ln->first;
  e->port_ = ln->second;
  // The object stays at this heap address when the unique_ptr moves, and the destructor joins the
  // thread before the members go.
  EchoServer* self = e.get();
  e->thread_ = std::thread([self] {
    std::vector<std::thread> conns;
    for (;;) {
      int fd = ::accept4(self->ln_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        // The destructor's shutdown of the listener makes accept4 fail, which is how this loop
        // normally ends.
        break;
      }
      self->accepted_++;
      {
        std::lock_guard lock(self->mu_);
        // Recorded so that the destructor can shut the connection down and wake a read blocked on
        // it.
        self->conns_.push_back(fd);
      }
      conns.emplace_back([fd] {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          // MSG_NOSIGNAL turns a write to a vanished peer into an error; SIGPIPE would by default
          // end the whole test process.
          if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
        }
        ::shutdown(fd, SHUT_RDWR);  // closed with the server, so the number is not reused early
      });
    }
    // Connection threads must finish before their descriptors are closed, or one could still be
    // using a number already given to another file.
    for (auto& t : conns) t.join();
    std::lock_guard lock(self->mu_);
    for (int fd : self->conns_) ::close(fd);
  });
  return e;
}

// Shutting the sockets down wakes the blocked accept and reads, so the join can finish. The lock
// has to be released before the join, since the accepting thread takes it to close the
// connections, and ln_ is closed last because that thread uses it.
EchoServer::~EchoServer() {
  ::shutdown(ln_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  ::close(ln_);
}

// Binds only to obtain a free port number and closes the socket without calling listen.
Result<int> ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno("bind", e));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return static_cast<int>(ntohs(sa.sin_port));
}

}  // namespace vl::testing
