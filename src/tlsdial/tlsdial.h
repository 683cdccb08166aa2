#pragma once

// TCP connections within a deadline, each resolved address shown to a check first, and a client
// TLS session over such a connection whose peer is verified by chain and by name.

#include <openssl/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vl::tlsdial {

using Clock = std::chrono::steady_clock;

// strerror's text with a lower-case first letter ("connection refused").
std::string ErrnoText(int err);
// The reason of OpenSSL's oldest queued error, or `none` when nothing is queued; empties the
// queue.
std::string SSLErrorText(std::string_view none);
int MillisLeft(Clock::time_point deadline);
// Waits until `fd` is ready for `events`; false at the deadline, or when `ctx` (if given) ends.
bool WaitFor(int fd, short events, Clock::time_point deadline, const Context* ctx = nullptr);

// Shown the network ("tcp4"/"tcp6"), "ip:port" and the socket of every attempt before it
// connects; an error refuses the attempt and ends the dial with that error.
using AddressCheck =
    std::function<Result<void>(std::string_view network, const std::string& address, int fd)>;

// A connected non-blocking socket to host:port: each resolved address in turn until one
// connects or the deadline passes. An address of this machine is refused unless `ctx` reaches
// it (Context::ReachesThisMachine; no context, no reach), before the check is asked; the error
// is then told apart with IsThisMachineRefusal. `refused` tells whether the reach or the check
// ended the dial.
Result<int> DialTCP(const std::string& host, const std::string& port, Clock::time_point deadline,
                    const AddressCheck& check, const Context* ctx, bool* refused = nullptr);

// A client TLS session over a connected non-blocking socket it does not own.
class Session {
 public:
  enum class Failure { kCertificate, kTimeout, kClosed, kOther };
  struct HandshakeError {
    Failure kind;
    // kCertificate: why the certificate was not accepted; kClosed: the system error, if any;
    // kOther: OpenSSL's reason (empty when it gave none).
    std::string text;
  };

  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // TLS 1.2 or later; the chain is checked against the default verify paths (which honour
  // SSL_CERT_FILE and SSL_CERT_DIR) and the host name or address against the certificate,
  // which OpenSSL does not do unless asked.
  std::expected<void, HandshakeError> Handshake(int fd, const std::string& server_name,
                                                Clock::time_point deadline,
                                                const Context* ctx = nullptr);
  // All of `data`. Errors: "i/o timeout", or OpenSSL's reason.
  Result<void> Write(std::string_view data, Clock::time_point deadline,
                     const Context* ctx = nullptr);
  // Some bytes; 0 when the peer closed. Errors: "i/o timeout", or OpenSSL's reason.
  Result<size_t> Read(char* buf, size_t n, Clock::time_point deadline,
                      const Context* ctx = nullptr);

  bool Started() const { return ssl_ != nullptr; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Whether an error of Session::Write or Session::Read is the deadline's.
bool IsTimeout(const Error& e);

}  // namespace vl::tlsdial
