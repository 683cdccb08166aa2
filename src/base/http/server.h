// The HTTP/1.1 server: listeners, serving with worker threads, TLS and graceful shutdown.
//
// Each connection is served by a worker thread of its own, which reads its requests and runs
// their handlers; handlers may therefore block (long reads, streams, hijacked sockets). Between
// requests a connection is idle at most `idle_timeout`; a request's header must arrive within
// `read_header_timeout`. There is no read, write or body time-out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::http {

struct ServerOptions {
  Duration read_header_timeout = std::chrono::seconds(15);
  Duration idle_timeout = std::chrono::seconds(120);
  size_t max_header_bytes = 1 << 20;
  // TLS when both are set.
  std::string cert_file;
  std::string key_file;
};

// A listening TCP socket, opened before the server exists.
class Listener {
 public:
  // "host:port" as the usual network library reads it: an empty host listens on every
  // address, a name listens on its first address. Errors read
  // "listen tcp localhost:8099: bind: address already in use" and carry the system code.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address ("127.0.0.1:8099"; the real port when 0 was asked for).
  std::string Addr() const { return addr_; }
  int Port() const { return port_; }
  // Hands the socket over (the server adopts it); -1 afterwards.
  int Release();

 private:
  Listener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  int fd_;
  std::string addr_;
  int port_;
};

// What Serve returns after Shutdown or Close.
const Error& ErrServerClosed();  // "http: Server closed"

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections of the listener until Shutdown or Close, then returns ErrServerClosed.
  // Fails at once when TLS cannot be set up.
  Result<void> Serve(Listener& ln);
  // Stops accepting, closes idle connections and waits up to `limit` for running requests;
  // "context deadline exceeded" when some were still running. Safe from any thread; a second
  // call waits the same way.
  Result<void> Shutdown(Duration limit);
  // Closes the listener and every connection now.
  void Close();
  // Requests whose handler is running.
  int ActiveRequests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vl::http
