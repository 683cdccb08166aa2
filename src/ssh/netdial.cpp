#include "ssh/netdial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"

namespace vl::ssh {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Identities of the two kinds of connect failure; the error text itself stays the cause chain's.
const Error& DialTimeoutSentinel() {
  static const Error* e = new Error(Error::Sentinel("i/o timeout"));
  return *e;
}
const Error& DialFailedSentinel() {
  static const Error* e = new Error(Error::Sentinel("dial failed"));
  return *e;
}

Error DialErr(std::string text, bool timeout) {
  return Error::WithCause(std::move(text), timeout ? DialTimeoutSentinel() : DialFailedSentinel());
}

std::mutex& ControlMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<const DialControl>& ControlSlot() {
  static auto* slot = new std::shared_ptr<const DialControl>;
  return *slot;
}

std::shared_ptr<const DialControl> CurrentControl() {
  std::lock_guard lock(ControlMu());
  return ControlSlot();
}

std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return JoinHostPort(host, std::to_string(port));
}

std::string LowerErrno(int err) { return Error::FromErrno("", err).message(); }

constexpr Duration kLookupLimit = std::chrono::seconds(10);

// One connect attempt to a resolved address.
Result<UniqueFd> ConnectOne(const addrinfo* ai,
                            std::optional<std::chrono::steady_clock::time_point> deadline,
                            const DialControl* control) {
  std::string where = SockaddrText(ai->ai_addr);
  UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid())
    return Fail(DialErr(Sprintf("dial tcp %s: socket: %s", where, LowerErrno(errno)), false));
  if (control != nullptr && *control) {
    auto ok = (*control)(ai->ai_family == AF_INET6 ? "tcp6" : "tcp4", where, fd.get());
    if (!ok) return Fail(DialErr(Sprintf("dial tcp %s: %s", where, ok.error().message()), false));
  }
  int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    return Fail(DialErr(Sprintf("dial tcp %s: connect: %s", where, LowerErrno(e)), e == ETIMEDOUT));
  }
  if (rc != 0) {
    for (;;) {
      int wait_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Fail(DialErr(Sprintf("dial tcp %s: i/o timeout", where), true));
      break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      return Fail(DialErr(Sprintf("dial tcp %s: connect: %s", where, LowerErrno(soerr)),
                          soerr == ETIMEDOUT));
    }
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

void SetDialControl(DialControl control) {
  std::lock_guard lock(ControlMu());
  if (control) {
    ControlSlot() = std::make_shared<const DialControl>(std::move(control));
  } else {
    ControlSlot().reset();
  }
}

Result<UniqueFd> DialTCP(const std::string& address, Duration timeout, DialOptions options) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(DialErr(Sprintf("dial tcp %s: %s", address, hp.error().message()), false));
  auto [host, port] = *hp;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout > Duration::zero()) deadline = std::chrono::steady_clock::now() + timeout;

  // One resolver for every dialer: it checks each address against the reach, and refuses a name
  // that does not answer in time for a reach without this machine.
  Duration limit = timeout > Duration::zero() ? std::min(timeout, kLookupLimit) : kLookupLimit;
  auto ips = ResolveForDial(options.reach, host, limit);
  if (!ips) {
    if (vl::IsThisMachineRefusal(ips.error())) {
      return Fail(Error::WithCause(
          Sprintf("dial tcp %s: %s", JoinHostPort(host, port), ips.error().message()),
          ips.error()));
    }
    return Fail(DialErr(Sprintf("dial tcp: %s", ips.error().message()), false));
  }
  const int port_number = std::atoi(port.c_str());
  if (port_number <= 0 || port_number > 65535) {
    return Fail(DialErr(Sprintf("dial tcp %s: invalid port", address), false));
  }

  auto control = CurrentControl();
  std::optional<Error> first;
  for (const IP& ip : *ips) {
    sockaddr_storage ss{};
    addrinfo ai{};
    ai.ai_socktype = SOCK_STREAM;
    ai.ai_protocol = IPPROTO_TCP;
    ai.ai_addr = reinterpret_cast<sockaddr*>(&ss);
    if (ip.Is4()) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port_number));
      std::memcpy(&in->sin_addr, ip.bytes(), 4);
      ai.ai_family = AF_INET;
      ai.ai_addrlen = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port_number));
      std::memcpy(&in6->sin6_addr, ip.bytes(), 16);
      ai.ai_family = AF_INET6;
      ai.ai_addrlen = sizeof *in6;
    }
    auto fd = ConnectOne(&ai, deadline, control.get());
    if (fd) return fd;
    if (!first) first = fd.error();
    if (IsDialTimeout(fd.error())) break;  // the time is spent; later addresses get none
  }
  if (!first) first = DialErr(Sprintf("dial tcp: lookup %s: no such host", host), false);
  return Fail(*first);
}

Result<void> CheckHopTarget(const std::string& address, Duration limit, const Context& reach) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(DialErr(Sprintf("dial tcp %s: %s", address, hp.error().message()), false));
  const auto& [host, port] = *hp;
  auto ips = ResolveForDial(reach, host, limit);
  if (!ips) {
    if (!vl::IsThisMachineRefusal(ips.error())) return {};
    return Fail(Error::WithCause(
        Sprintf("dial tcp %s: %s", JoinHostPort(host, port), ips.error().message()), ips.error()));
  }
  auto control = CurrentControl();
  if (!control || !*control) return {};
  for (const IP& ip : *ips) {
    const std::string where = JoinHostPort(ip.String(), port);
    if (auto ok = (*control)(ip.Is4() ? "tcp4" : "tcp6", where, -1); !ok) {
      return Fail(DialErr(Sprintf("dial tcp %s: %s", where, ok.error().message()), false));
    }
  }
  return {};
}

Error NewDialError(std::string text, bool timed_out) { return DialErr(std::move(text), timed_out); }

bool IsDialError(const Error& err) {
  return err.Is(DialTimeoutSentinel()) || err.Is(DialFailedSentinel());
}

bool IsDialTimeout(const Error& err) { return err.Is(DialTimeoutSentinel()); }

std::string DialErrorText(const Error& err) {
  // The connect error is the link whose direct cause is one of the sentinels.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* c = e->cause();
    if (c != nullptr && c->cause() == nullptr &&
        (c->Is(DialTimeoutSentinel()) || c->Is(DialFailedSentinel()))) {
      return e->message();
    }
  }
  return "";
}

}  // namespace vl::ssh
