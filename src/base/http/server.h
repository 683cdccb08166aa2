// The HTTP/1.1 server: listeners, serving with worker threads, TLS and graceful shutdown.
//
// Connections wait for their next request in an event set (epoll), costing no thread. A worker
// thread from a bounded pool takes a connection only while bytes of a request are ready and its
// handler runs; handlers may therefore block (long reads, streams, hijacked sockets). The pool
// is split into shards of about two workers, each with an event set of its own that new connections
// join in turn, so that workers do not queue on one set's lock. Each shard keeps its base
// number of threads free of long tasks and grows by one for each of its handlers that blocks,
// up to `max_workers` in all; a handler that hijacks its connection keeps its thread, which
// leaves the pool until the handler returns.
//
// Limits end an exchange that stops making progress, never one that is merely long: a request's
// header must arrive within `read_header_timeout` and the next request within `idle_timeout`;
// a body read that receives nothing for `body_stall_timeout`, or less than `min_body_rate` on
// average once `body_rate_grace` has passed, answers 408 and closes; a write that moves no byte
// for `write_stall_timeout` closes the connection (hijacked ones too).
//
// Bodies up to `max_buffered_body` are read in the event set, as headers are, before a worker
// runs the handler: a client that sends slowly holds no thread. Of a larger body that much is
// read ahead; the rest goes to the handler as a stream, held (Request::HoldBody) until the gate
// admits the caller when `hold_large_bodies` says a gate stands in front of the handler.
// Connections beyond the limit derived from the descriptor limit are answered 503 and closed.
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
  Duration body_stall_timeout = std::chrono::seconds(30);
  Duration write_stall_timeout = std::chrono::seconds(30);
  // After the handler, an unread body is drained up to this many bytes within drain_timeout so
  // the connection can carry another request; otherwise it is closed.
  size_t max_drain_bytes = 256 << 10;
  Duration drain_timeout = std::chrono::seconds(2);
  size_t max_header_bytes = 1 << 20;
  // The most of a body read ahead in the event set (the JSON routes' limit); 0 reads none.
  size_t max_buffered_body = 1 << 20;
  // The rest of a larger body stays held until the handler's gate admits the caller
  // (Request::AdmitBody); a server without a gate streams it at once.
  bool hold_large_bodies = false;
  // The slowest body accepted: on average `min_body_rate` bytes a second from the end of its
  // header, judged once `body_rate_grace` has passed (a slow start is not punished).
  Duration body_rate_grace = std::chrono::seconds(10);
  size_t min_body_rate = 1024;
  // Connections of one address that may wait for the rest of a body at once; the next is
  // answered 503 and closed.
  int max_body_conns_per_addr = 64;
  // After a request with a body of at least this size, free heap goes back to the system.
  size_t trim_after_body = 256 << 10;
  // Connections open at once. By default the descriptor limit (raised to its maximum) less the
  // descriptors open when serving starts and `fd_reserve` (default: an eighth of the limit,
  // between 64 and 1024) kept for documents, logs and outgoing connections; max_conns > 0 caps it.
  int max_conns = 0;
  int fd_reserve = -1;
  // Worker threads: min_workers (default: DefaultWorkers()) stay free for new requests; at most
  // max_workers (default 256) in all.
  int min_workers = 0;
  int max_workers = 0;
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

// The base number of workers when ServerOptions::min_workers is 0, from the cores the calling
// thread may run on (its affinity mask, which a pinned process inherits): one for each of the
// first five, a third of many, at least 4.
int DefaultWorkers();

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
