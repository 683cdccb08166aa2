// An HTTP/1.1 client for coroutines on Asio: one client is shared by many callers on a few io
// threads, keeps idle keep-alive connections per io thread, follows redirects, runs a dial hook
// on every resolved address (redirect hops included), speaks TLS with verification (HTTP/2 on
// libnghttp2 when the server chooses it by ALPN, one request at a time per connection), and ends
// any request at its deadline or when the caller's Stopper stops.
//
// Thread safety: Do may be called from coroutines on any io_context; a connection is only ever
// used on the io_context that opened it. The Options are fixed at construction. Destroy the
// client before the io_contexts it ran on (its idle sockets belong to them), once no Do runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/http/async/cookies.h"
#include "base/http/async/stopper.h"
#include "base/http/async/url.h"

namespace vl::http::async {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Called with the network ("tcp4" or "tcp6") and "ip:port" before each connection is opened; an
// error refuses that address.
using DialControl =
    std::function<Result<void>(const std::string& network, const std::string& address)>;

class RoundTripper;

struct Options {
  Duration connectTimeout = std::chrono::seconds(30);  // TCP connect, then the TLS handshake
  Duration keepAliveProbe = std::chrono::seconds(30);
  bool keepAlive = true;  // reuse connections
  size_t maxIdle = 100;   // idle connections kept in all
  Duration idleTimeout = std::chrono::seconds(90);
  // How long a request with "Expect: 100-continue" waits for the go-ahead before sending its
  // body anyway.
  Duration continueWait = std::chrono::seconds(1);
  bool insecureSkipVerify = false;
  // Requests in a redirect chain before it fails with "stopped after N redirects"; below 0
  // follows without a limit of its own.
  int maxRedirects = 10;
  DialControl dialControl;
  // http_proxy, https_proxy and no_proxy of the environment; never together with a dial hook.
  bool environmentProxy = true;
  // When set, every hop goes through it instead of the client's own connections (dial hook,
  // proxy, pools and TLS settings then play no part).
  std::shared_ptr<RoundTripper> transport;
};

// The most of an answer's chunk framing (a chunk-size line with its extensions, the trailer
// section) a reader holds while it waits for its end, as the head has a limit of its own; past
// it the body fails with kChunkFramingTooLong. Shared with readers of answers of their own.
inline constexpr size_t kMaxChunkFraming = 64 << 10;
inline constexpr const char* kChunkFramingTooLong = "the answer's chunk framing passed 64 KiB";

// What kind of failure an error of Do is.
enum class ErrorKind { Other = 1, Timeout, Cancelled, DNS, Network, TLS };
const std::error_category& ErrorCategory();
ErrorKind KindOf(const Error& e);
// An error of that kind, as Do's own are made.
Error KindError(std::string text, ErrorKind k);

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent in this order; Host and Content-Length are added
  std::string body;
};

// Steady-clock moments of one request: the connection obtained (pooled or new) and the first
// response byte.
struct Trace {
  std::optional<SteadyTime> gotConn;
  std::optional<SteadyTime> firstByte;
};

struct Response {
  int status = 0;
  std::string reason;
  HeaderList headers;
  URL url;                       // of the request that produced this response (after redirects)
  std::string body;              // the first keepBody bytes
  int64_t bytes = 0;             // every body byte read
  bool cut = false;              // the body was longer than what was kept
  std::optional<Error> bodyErr;  // the body could not be read to its end
  HeaderList sent;               // the first request's headers as sent (the jar's Cookie included)

  // The first value of a header (names compared without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
};

class Lane;

struct Call {
  SteadyTime deadline = SteadyTime::max();
  Stopper* stop = nullptr;     // ends waits at once; its steady deadline caps `deadline`
  CookieStore* jar = nullptr;  // cookies sent and stored per hop
  size_t keepBody = 0;         // bytes of the final body kept in memory
  Trace* trace = nullptr;
  Lane* lane = nullptr;  // the caller's own connection, timer and stop hook, kept between calls
  // Whether the request may reach this machine: the caller's Context::ReachesThisMachine() (a
  // flag, not the context, so that a Call stays trivially destructible for the coroutines that
  // build one in a co_await). A connection to an address of this machine, a proxy's or a
  // redirect's included, is refused unless it is set, so the default refuses this machine.
  // Connections opened with it are pooled apart and lent to no call without it.
  bool reachesThisMachine = false;
  // The first hop's answer when the caller sent the request and read it on a connection of its
  // own: the client goes on from there (its cookies stored, its redirect followed) as if it had
  // read it itself. Taken from (left empty).
  Response* firstHop = nullptr;
};

// What one caller that sends its requests one after another (a load engine's virtual user)
// keeps between them: its keep-alive connection, and the timer and stop hook that bound each
// request, so that a request on the kept connection needs no pool look-up, no timer and no
// hook of its own. Used by one coroutine at a time on one io_context; destroy it on that
// io_context's thread, before the io_context and the stopper it was used with.
class Lane {
 public:
  Lane();
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  struct State;

 private:
  friend class Client;
  std::unique_ptr<State> st_;
};

// One exchange without redirects, put in place of the client's own connections (a recorder,
// a fake peer, another protocol). It gets each hop as the client built it (the jar's Cookie
// included, Host and Content-Length left to it) and the caller's Call, whose deadline and stop
// it must honour; it answers the response with at most call.keepBody bytes of body kept, or a
// transport error. Called from many coroutines at once.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual boost::asio::awaitable<Result<Response>> RoundTrip(const Request& req,
                                                             const Call& call) = 0;
};

class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the final response. A transport failure is an error (see
  // KindOf); an HTTP status is a response, and a body that breaks off is Response::bodyErr.
  boost::asio::awaitable<Result<Response>> Do(Request req, Call call);

  // Connections opened so far (for tests of reuse).
  int64_t dials() const;
  // Whether a request to u goes through the environment's proxy.
  bool Proxied(const URL& u) const;
  // The bytes the client would send for req as the first hop on a plain connection of its own,
  // without a jar: head and body. An error when the request is not one such write (a chunked
  // body, a body that waits for "100-continue").
  Result<std::string> Wire(const Request& req) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Go's spelling of a method in error texts: "Get", "Post".
std::string MethodWord(std::string_view method);

}  // namespace vl::http::async
