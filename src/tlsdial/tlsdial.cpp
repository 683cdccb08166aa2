/*
 * Connects non-blocking TCP sockets and runs TLS client sessions over them, with readiness waits
 * going through WaitFor so that a deadline or the end of a context can stop them. A caller gets a
 * descriptor from DialTCP, passes it to Session::Handshake and may then call Write and Read. Those
 * three repeat their OpenSSL call when it wants the socket readable or writable. The descriptor
 * stays the caller's to close, while the Session frees its OpenSSL objects.
 */
#include "tlsdial/tlsdial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/net.h"

namespace vl::tlsdial {
namespace {

// Write and Read fail with exactly this text, and IsTimeout compares the whole message, so adding
// detail to it would break that test.
constexpr std::string_view kTimeout = "i/o timeout";

// A context's deadline can only bring the limit forward: a later one, or none, leaves the caller's
// in force.
Clock::time_point Earliest(Clock::time_point deadline, const Context* ctx) {
  if (ctx) {
    if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;
  }
  return deadline;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string SSLErrorText(std::string_view none) {
  unsigned long e = ERR_get_error();
  // The remaining entries go too, because a stale one would mislead the next SSL_get_error or
  // ERR_peek_error on this thread.
  ERR_clear_error();
  if (e == 0) return std::string(none);
  if (const char* reason = ERR_reason_error_string(e)) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

int MillisLeft(Clock::time_point deadline) {
  // Whole milliseconds, rounded toward zero, so 0.9 ms counts as none left. Negative values become
  // 0 because poll would take them as an endless wait.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits in slices so that the end of the caller's context also ends the wait.
bool WaitFor(int fd, short events, Clock::time_point deadline, const Context* ctx) {
  deadline = Earliest(deadline, ctx);
  pollfd p{fd, events, 0};
  for (;;) {
    if (ctx && ctx->Done()) return false;
    // Slices of at most 100 ms: with 250 ms left the waits are about 100, 100 and 50, and
    // ctx->Done() is looked at before each.
    int n = ::poll(&p, 1, std::min(MillisLeft(deadline), 100));
    if (n < 0 && errno == EINTR) continue;
    // Also true for an error or hang-up, which poll reports unasked; the caller's next call on the
    // socket brings out the cause.
    if (n > 0) return true;
    if (n < 0 || MillisLeft(deadline) == 0) return false;
  }
}

Result<int> DialTCP(const std::string& host, const std::string& port, Clock::time_point deadline,
                    const AddressCheck& check, const Context* ctx, bool* refused) {
  if (refused) *refused = false;
  std::string where = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail(Sprintf("dial tcp %s: lookup %s: %s", where, host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  Error last("dial tcp " + where + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {};
    const void* a =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    ::inet_ntop(ai->ai_family, a, ip, sizeof ip);
    std::string addr = JoinHostPort(ip, port);
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Error(Sprintf("dial tcp %s: socket: %s", addr, ErrnoText(errno)));
      continue;
    }
    // Judged by the address dialled, whatever the host spelled; a dial without a context carries
    // no reach.
    if (auto who = IP::FromSockaddr(ai->ai_addr)) {
      // A refusal ends the whole dial rather than moving on to the next address; the original
      // error is kept as the cause so that callers can recognise it.
      if (auto ok = CheckDialReach(ctx ? *ctx : Context::Background(), *who); !ok) {
        ::close(fd);
        if (refused) *refused = true;
        return Fail(
            Error::WithCause(Sprintf("dial tcp %s: %s", addr, ok.error().message()), ok.error()));
      }
    }
    if (check) {
      if (auto ok = check(ai->ai_family == AF_INET ? "tcp4" : "tcp6", addr, fd); !ok) {
        ::close(fd);
        if (refused) *refused = true;
        return Fail(ok.error());
      }
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      err = errno;
      if (err == EINPROGRESS) {
        err = WaitFor(fd, POLLOUT, deadline, ctx) ? 0 : ETIMEDOUT;
        if (err == 0) {
          // Writable means only that the connect has finished; SO_ERROR says how, with 0 for
          // success.
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    // The descriptor now belongs to the caller and stays non-blocking; each other way out after
    // socket() succeeds closes it.
    if (err == 0) return fd;
    ::close(fd);
    last = err == ETIMEDOUT ? Error(Sprintf("dial tcp %s: i/o timeout", addr))
                            : Error(Sprintf("dial tcp %s: connect: %s", addr, ErrnoText(err)));
    if (MillisLeft(Earliest(deadline, ctx)) == 0) break;
  }
  return Fail(last);
}

Session::~Session() {
  // fd_ is left open: SSL_set_fd does not make OpenSSL its owner.
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::expected<void, Session::HandshakeError> Session::Handshake(int fd,
                                                                const std::string& server_name,
                                                                Clock::time_point deadline,
                                                                const Context* ctx) {
  auto other = [] { return std::unexpected(HandshakeError{Failure::kOther, SSLErrorText("")}); };
  // One call per Session, since ctx_ and ssl_ are assigned without freeing earlier values.
  fd_ = fd;
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return other();
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx_);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return other();
  SSL_set_fd(ssl_, fd_);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // only DNS names.
  if (IP::Parse(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
  } else {
    // "*.example.com" stays acceptable, while a wildcard within a label such as "w*.example.com"
    // does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
  }
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, ctx)) {
        return std::unexpected(HandshakeError{Failure::kTimeout, std::string(kTimeout)});
      }
      continue;
    }
    // Looked at before the general error, because a rejected certificate also surfaces as a plain
    // SSL_connect failure.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return std::unexpected(
          HandshakeError{Failure::kCertificate, X509_verify_cert_error_string(verify)});
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return std::unexpected(HandshakeError{Failure::kClosed, errno ? ErrnoText(errno) : ""});
    }
    return other();
  }
}

Result<void> Session::Write(std::string_view data, Clock::time_point deadline, const Context* ctx) {
  while (!data.empty()) {
    // data moves forward only after success, so a retry passes the same pointer and length, as
    // OpenSSL requires by default. Empty data succeeds without a call.
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, ctx)) {
        return Fail(std::string(kTimeout));
      }
      continue;
    }
    return Fail(SSLErrorText("connection closed"));
  }
  return Ok();
}

Result<size_t> Session::Read(char* buf, size_t n, Clock::time_point deadline, const Context* ctx) {
  for (;;) {
    int got = SSL_read(ssl_, buf, static_cast<int>(n));
    if (got > 0) return static_cast<size_t>(got);
    int e = SSL_get_error(ssl_, got);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, ctx)) {
        return Fail(std::string(kTimeout));
      }
      continue;
    }
    // A close without close_notify is an end as well: mail servers often just hang up.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      ERR_clear_error();
      return size_t{0};
    }
    return Fail(SSLErrorText("connection closed"));
  }
}

bool IsTimeout(const Error& e) { return e.message() == kTimeout; }

}  // namespace vl::tlsdial
