// A blocking client byte stream over TCP, optionally TLS, for the engines we speak to with
// protocol clients of our own (Redis, Cassandra, Neo4j).
//
// Every call is bound by the caller's Context: its deadline and its cancellation end a blocked
// dial, read or write promptly with the Context's own error. Asio stays behind this header so
// that the adapters including it do not pay for its headers.
//
// A stream is used by one thread at a time. After any failed operation (an error, a time-out, a
// cancellation) the stream is closed, because the peer's protocol state is then unknown; later
// calls answer "connection is closed" and Healthy() turns false, so a pool can drop it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vl::dbclient::adapter {

struct WireStreamOptions {
  bool tls = false;         // OpenSSL TLS over the TCP stream
  bool verify_peer = true;  // host certificate checked (chain + host name, SNI sent)
  std::string ca_file;      // extra trust anchor (PEM); empty = system store
  std::chrono::milliseconds connect_timeout{10000};
};

class WireStream {
 public:
  // Resolves host, tries each address in turn, and does the TLS handshake when asked; the whole
  // of it is bound by ctx and by opt.connect_timeout. A host may be a name, an IPv4 address or
  // an IPv6 address (without brackets).
  static Result<std::unique_ptr<WireStream>> Dial(const Context& ctx, std::string_view host,
                                                  uint16_t port, const WireStreamOptions& opt);

  // Writes all of bytes.
  Result<void> Write(const Context& ctx, std::string_view bytes);
  // Reads what is there, at least one byte (n must be above 0). The end of the stream is the
  // error "connection closed by the server".
  Result<size_t> ReadSome(const Context& ctx, char* buf, size_t n);
  // Reads exactly n bytes.
  Result<void> ReadExact(const Context& ctx, char* buf, size_t n);
  // Closes the connection; idempotent.
  void Close();
  // False once closed, by Close() or by a failed operation.
  bool Healthy() const;
  // Healthy, and not closed by the server while it lay idle: what a client asks of a connection
  // before it sends a new request on it (it dials again when false, and never resends).
  bool Alive() const;
  // "host:port" as dialled, for messages.
  const std::string& Peer() const;

  ~WireStream();
  WireStream(const WireStream&) = delete;
  WireStream& operator=(const WireStream&) = delete;

 private:
  struct Impl;
  explicit WireStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::dbclient::adapter
