/*
 * Carries TCP connections from a loopback listener to a remote address over pooled SSH
 * connections. OpenTunnelAt checks its arguments, probes the target, binds the listener and starts
 * a detached thread in Serve, which hands each accepted socket to a detached thread running
 * Forward. These threads and the Tunnel share one TunnelState through shared_ptr, so it lives
 * until the last of them lets go. Its mutex guards `closed`, `active` and `stopped`: Tunnel::Close
 * sets the first, empties the second and waits for the third before it releases the listening
 * descriptor.
 */
#include "ssh/tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"
#include "ssh/netdial.h"
#include "ssh/pool.h"
#include "ssh/relay.h"

namespace vl::ssh {

namespace {

// One forwarded connection: the accepted local socket and its SSH channel.
struct Forwarded {
  UniqueFd local;
  std::shared_ptr<Stream> remote;
  // Shuts the socket down without closing the descriptor, since Relay may still be using its
  // number on another thread. The descriptor goes when the last shared_ptr to this object does.
  void Close() {
    ::shutdown(local.get(), SHUT_RDWR);
    remote->Close();
  }
};

Result<UniqueFd> Listen(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // "localhost" is the one name that gets resolved, and to IPv4 only; for other hosts
  // AI_NUMERICHOST makes getaddrinfo fail instead of looking a name up.
  hints.ai_flags = AI_NUMERICSERV | (host == "localhost" ? 0 : AI_NUMERICHOST);
  hints.ai_family = host == "localhost" ? AF_INET : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0)
    return Fail(Sprintf("listen tcp %s: %s", JoinHostPort(host, port), ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  UniqueFd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return Fail(Error::FromErrno("socket", errno));
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    return Fail(Error::FromErrno("listen tcp " + JoinHostPort(host, port) + ": bind", errno));
  }
  if (::listen(fd.get(), 128) != 0) {
    return Fail(Error::FromErrno("listen tcp " + JoinHostPort(host, port), errno));
  }
  return fd;
}

}  // namespace

// Must be owned by a shared_ptr before Serve runs, because Serve calls shared_from_this.
struct TunnelState : std::enable_shared_from_this<TunnelState> {
  Client spec;
  std::string remote;
  UniqueFd ln;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::set<std::shared_ptr<Forwarded>> active;
  bool stopped = false;

  // Adds a connection, or closes it at once when the tunnel is already closed.
  bool Track(const std::shared_ptr<Forwarded>& f) {
    // The check and the insert share one lock, so a connection is either in `active` when
    // Tunnel::Close takes the set or refused here; none can slip in between and go on running.
    std::lock_guard lock(mu);
    if (closed) {
      f->Close();
      return false;
    }
    active.insert(f);
    return true;
  }
  void Untrack(const std::shared_ptr<Forwarded>& f) {
    std::lock_guard lock(mu);
    active.erase(f);
  }

  // A Close that comes during the dial finds nothing of this connection in `active`; Track then
  // sees `closed` and ends it.
  void Forward(UniqueFd local) {
    auto stream = DialPooled(spec, remote);
    if (!stream) {
      log::Printf("ssh tunnel to %s: %v", remote, stream.error());
      return;  // `local` closes here
    }
    auto f = std::make_shared<Forwarded>();
    f->local = std::move(local);
    f->remote = *stream;
    if (!Track(f)) return;
    Relay(f->local.get(), *f->remote);
    f->remote->Close();
    // Does nothing when Tunnel::Close has already taken the set.
    Untrack(f);
  }

  void Serve() {
    for (;;) {
      int fd = ::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A signal, or a peer that gave up before being accepted, says nothing about the listener,
        // so the loop goes on. Other errors end it.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Saved first, because taking the lock may change errno.
        int err = errno;
        bool was_closed;
        {
          std::lock_guard lock(mu);
          was_closed = closed;
        }
        // Tunnel::Close sets `closed` before it shuts the listener down, so the accept error it
        // causes is not logged as a failure.
        if (!was_closed) {
          log::Printf("ssh tunnel to %s: no longer accepting: %v", remote,
                      Error::FromErrno("accept", err));
        }
        break;
      }
      auto self = shared_from_this();
      // Detached: each forward holds the state it needs and ends when either side closes;
      // Tunnel::Close closes every active one, so none outlives the tunnel for long.
      std::thread([self, fd] {
        self->Forward(UniqueFd(fd));
        OPENSSL_thread_stop();  // a connect made here left crypto state on this thread
      }).detach();
    }
    // Reached after an accept failure too, so a later Close does not wait forever.
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
};

Tunnel::Tunnel(std::shared_ptr<TunnelState> state) : state_(std::move(state)) {}

Tunnel::~Tunnel() { (void)Close(); }

const std::string& Tunnel::Remote() const { return state_->remote; }

std::string Tunnel::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(state_->ln.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  }
  return JoinHostPort(host, std::to_string(port));
}

// The set is swapped out under the lock but its connections are closed outside it, so forwards
// that end meanwhile can take the lock in Untrack. A second caller returns at once, even while the
// first still waits.
Result<void> Tunnel::Close() {
  std::set<std::shared_ptr<Forwarded>> taken;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Ok();
    state_->closed = true;
    taken.swap(state_->active);
  }
  // Shutting the listener down wakes the accept loop; the descriptor is released after it ends.
  ::shutdown(state_->ln.get(), SHUT_RDWR);
  for (const auto& f : taken) f->Close();
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->stopped; });
  }
  // Taken out of UniqueFd so that the result of close can be returned.
  int fd = state_->ln.Release();
  if (::close(fd) != 0) return Fail(Error::FromErrno("close", errno));
  return Ok();
}

Result<std::unique_ptr<Tunnel>> OpenTunnel(const Client* c, const std::string& remote) {
  return OpenTunnelAt(c, remote, "127.0.0.1:0");
}

Result<std::unique_ptr<Tunnel>> OpenTunnelAt(const Client* c, const std::string& remote,
                                             const std::string& listen) {
  auto lp = SplitHostPort(listen);
  if (!lp || (lp->first != "127.0.0.1" && lp->first != "::1" && lp->first != "localhost")) {
    return Fail(Sprintf("%q is not a loopback address to listen on", listen));
  }
  if (c == nullptr || TrimSpace(c->Host).empty()) return Fail("no SSH host to tunnel through");
  std::string target(TrimSpace(remote));
  auto rp = SplitHostPort(target);
  if (!rp || rp->first.empty() || rp->second.empty()) {
    return Fail(Sprintf("%q is not a host:port to forward to", target));
  }
  // Probe once, so that a tunnel that opens is known to reach its target.
  auto probe = DialPooled(*c, target);
  if (!probe) return Fail(Errorf("cannot reach %s from %s: %w", target, c->Host, probe.error()));
  (*probe)->Close();

  auto ln = Listen(lp->first, lp->second);
  if (!ln) return Fail(Errorf("cannot open a local port to forward from: %w", ln.error()));
  auto state = std::make_shared<TunnelState>();
  // A copy, so the caller's Client need not outlive this call.
  state->spec = *c;
  state->remote = target;
  state->ln = std::move(*ln);
  // Detached: Tunnel::Close shuts the listener down and waits for `stopped`, which this loop
  // sets as it ends, so the tunnel still owns it.
  std::thread([state] { state->Serve(); }).detach();
  return std::make_unique<Tunnel>(state);
}

}  // namespace vl::ssh
