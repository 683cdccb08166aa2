/*
 * A client byte stream over TCP, with TLS on request, whose blocking calls end when their Context
 * does. Dial resolves the host, tries its addresses in turn and does the TLS handshake, all within
 * one connect time-out; reads and writes are then bounded by their Context alone. Every network
 * step goes through Impl::run, which drives a private io_context on the calling thread, so calls
 * on one stream must not overlap. A read or write that fails on the network, or whose Context has
 * ended, closes the stream for good, because nobody can tell how much of a message got through.
 */
#include "dbclient/adapter/wire_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <optional>
#include <stop_token>

#include "base/duration.h"
#include "base/peer.h"

namespace vl::dbclient::adapter {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kClosedByServer = "connection closed by the server";
constexpr std::string_view kClosed = "connection is closed";

// Why a guarded wait ended early.
enum class Ended { No, Context, ConnectTimeout };

// Per-operation state; handlers hold it by shared pointer, so one left queued on the io_context
// after its operation finished finds it still alive and sees that it is done.
struct OpState {
  explicit OpState(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  // Set by the operation's own completion handler alone. The timer and stop handlers look at it
  // before they cancel anything, so a late one cannot hit the next operation.
  bool done = false;
  // May be set although the operation still succeeded, when both happen at nearly the same moment.
  // Callers therefore check this as well as `ec`.
  Ended ended = Ended::No;
  error_code ec;
  size_t n = 0;
};

// An IPv6 address is put in brackets to keep its colons apart from the port: "::1" with 5432 gives
// "[::1]:5432".
std::string peerText(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct WireStream::Impl {
  // Declared first so that it is destroyed last, after the sockets and the resolver that are built
  // on it.
  asio::io_context io{1};
  tcp::socket sock{io};
  tcp::resolver resolver{io};
  std::unique_ptr<ssl::context> tlsCtx;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::string peer;
  bool open = false;

  // Starting TLS moves `sock` into `tls`, so from then on the connected socket is found only
  // there.
  tcp::socket& lowest() { return tls ? tls->next_layer() : sock; }

  // Closes without a TLS goodbye, so it never waits for the server.
  void closeSocket() {
    error_code ec;
    lowest().close(ec);
    open = false;
  }

  // Runs one asynchronous operation on this stream's io_context from the calling thread, until
  // it completes or the Context (or `limit`) ends it by cancelling the socket's pending work.
  // `start` receives the completion handler.
  template <class Start>
  std::shared_ptr<OpState> run(const Context& ctx, std::optional<SteadyTime> limit, Start start) {
    auto st = std::make_shared<OpState>(io);
    // An io_context that has run out of work stays stopped, and would run nothing for this
    // operation without a restart.
    io.restart();
    // Cancels both the socket and the resolver, as this function does not know which of them
    // `start` will use.
    auto cancelAll = [this] {
      error_code ignored;
      lowest().cancel(ignored);
      resolver.cancel();
    };
    std::optional<SteadyTime> at = ctx.Deadline();
    Ended atWhy = Ended::Context;
    // The earlier end wins and its reason is remembered for the error text. With 30 s left on the
    // Context and a connect limit of 5 s, the reason is ConnectTimeout; on a tie it is the
    // Context.
    if (limit && (!at || *limit < *at)) {
      at = limit;
      atWhy = Ended::ConnectTimeout;
    }
    if (at) {
      st->timer.expires_at(*at);
      st->timer.async_wait([st, atWhy, cancelAll](error_code ec) {
        if (ec || st->done) return;
        st->ended = atWhy;
        cancelAll();
      });
    }
    {
      // The callback may run on the thread that cancels, so it only posts, and the socket is
      // touched by the calling thread alone. Leaving this scope waits for a callback still
      // running, so nothing new is posted after the final poll.
      std::stop_callback onStop(ctx.Token(), [this, st, cancelAll] {
        asio::post(io, [st, cancelAll] {
          if (st->done) return;
          if (st->ended == Ended::No) st->ended = Ended::Context;
          cancelAll();
        });
      });
      start([st](error_code ec, size_t n) {
        st->done = true;
        st->ec = ec;
        st->n = n;
        error_code ignored;
        st->timer.cancel();
      });
      // Waits for the operation's own handler even after a cancel. The operation uses the caller's
      // buffer and variables until then, so returning sooner would leave it with dangling memory.
      while (!st->done) {
        if (io.run_one() == 0) io.restart();
      }
    }
    // Lets the cancelled timer's and any posted handler run now rather than at the next call.
    io.restart();
    io.poll();
    return st;
  }

  // The error for a failed operation; closes the stream.
  Error failure(const Context& ctx, const OpState& st, std::string_view op,
                std::chrono::milliseconds connectTimeout) {
    // The `tls` object outlives the close, so its verify result can still be read below.
    closeSocket();
    if (st.ended == Ended::ConnectTimeout)
      return Error("connecting to " + peer + ": timed out after " +
                       FormatDuration(std::chrono::duration_cast<Duration>(connectTimeout)),
                   std::make_error_code(std::errc::timed_out));
    // Comes before the socket's own error, which after a cancel would only say that the operation
    // was aborted.
    if (auto e = ctx.Err()) return *e;
    if (st.ended == Ended::Context) {
      // The deadline timer fired a hair before the Context noticed it itself.
      return Context::DeadlineExceeded();
    }
    // A server that drops a TLS connection without the closing message gives stream_truncated; for
    // callers that is the same as a plain end.
    if (st.ec == asio::error::eof || st.ec == ssl::error::stream_truncated)
      return Error(std::string(kClosedByServer));
    std::string text = st.ec.message();
    if (tls && st.ec.category() == asio::error::get_ssl_category()) {
      // The library's general text does not say why a certificate was refused; the verify result
      // does.
      long vr = SSL_get_verify_result(tls->native_handle());
      if (vr != X509_V_OK)
        text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
    }
    return Error(std::string(op) + " " + peer + ": " + text,
                 std::error_code(st.ec.value(), std::system_category()));
  }
};

WireStream::WireStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WireStream::~WireStream() { Close(); }

Result<std::unique_ptr<WireStream>> WireStream::Dial(const Context& ctx, std::string_view host,
                                                     uint16_t port, const WireStreamOptions& opt) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto impl = std::make_unique<Impl>();
  impl->peer = peerText(host, port);
  const std::string hostStr(host);
  std::optional<SteadyTime> limit;
  // Computed once, so resolving, all connection attempts and the handshake share it. Zero or less
  // means no limit beyond the Context.
  if (opt.connect_timeout.count() > 0)
    limit = std::chrono::steady_clock::now() + opt.connect_timeout;

  tcp::resolver::results_type endpoints;
  {
    auto st = impl->run(ctx, limit, [&](auto done) {
      impl->resolver.async_resolve(
          hostStr, std::to_string(port),
          [&endpoints, done](error_code ec, tcp::resolver::results_type r) {
            endpoints = std::move(r);
            done(ec, 0);
          });
    });
    // The answer can arrive just as the time runs out. That still counts as ended, so an error
    // code is filled in.
    if (st->ended != Ended::No && !st->ec) st->ec = asio::error::operation_aborted;
    if (st->ec) {
      if (st->ended == Ended::No)
        return Fail(Error("resolving " + hostStr + ": " + st->ec.message()));
      return Fail(impl->failure(ctx, *st, "resolving", opt.connect_timeout));
    }
  }
  std::optional<Error> lastErr;
  bool connected = false;
  // A refused address leads to the next one, but a time-out or cancel ends the whole attempt. If
  // all of them fail, the last error is reported.
  for (const auto& ep : endpoints) {
    error_code ignored;
    // async_connect opens a closed socket for the address family it is given, so the one left from
    // a failed IPv4 attempt must be closed before an IPv6 one.
    impl->sock.close(ignored);
    auto st = impl->run(ctx, limit, [&](auto done) {
      impl->sock.async_connect(ep.endpoint(), [done](error_code ec) { done(ec, 0); });
    });
    if (!st->ec && st->ended == Ended::No) {
      connected = true;
      break;
    }
    if (st->ended != Ended::No)
      return Fail(impl->failure(ctx, *st, "connecting to", opt.connect_timeout));
    lastErr = Error("connecting to " + impl->peer + ": " + st->ec.message(),
                    std::error_code(st->ec.value(), std::system_category()));
  }
  if (!connected) {
    impl->closeSocket();
    if (lastErr) return Fail(*lastErr);
    return Fail(Error("resolving " + hostStr + ": no addresses"));
  }
  {
    error_code ignored;
    // Sends small requests at once instead of collecting them. A failure to set either option is
    // ignored, since the connection works without them.
    impl->sock.set_option(tcp::no_delay(true), ignored);
    impl->sock.set_option(asio::socket_base::keep_alive(true), ignored);
  }
  impl->open = true;

  if (opt.tls) {
    impl->tlsCtx = std::make_unique<ssl::context>(ssl::context::tls_client);
    auto& tc = *impl->tlsCtx;
    // Leaves TLS 1.2 and newer.
    tc.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    if (opt.verify_peer) {
      tc.set_verify_mode(ssl::verify_peer, ec);
      // A given CA file takes the place of the system's certificates and is not added to them.
      if (!opt.ca_file.empty()) {
        tc.load_verify_file(opt.ca_file, ec);
        if (ec) {
          impl->closeSocket();
          return Fail(Error("reading CA file " + opt.ca_file + ": " + ec.message()));
        }
      } else {
        tc.set_default_verify_paths(ec);
      }
    } else {
      tc.set_verify_mode(ssl::verify_none, ec);
    }
    impl->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(impl->sock), tc);
    SSL* s = impl->tls->native_handle();
    // Server name indication is defined for host names only, so IP addresses are left out.
    if (!isIPLiteral(hostStr)) SSL_set_tlsext_host_name(s, hostStr.c_str());
    if (opt.verify_peer) {
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // The expected name or address must be set before the handshake, where OpenSSL checks it
      // together with the chain.
      int okParam = isIPLiteral(hostStr) ? X509_VERIFY_PARAM_set1_ip_asc(param, hostStr.c_str())
                                         : X509_VERIFY_PARAM_set1_host(param, hostStr.c_str(), 0);
      if (okParam != 1) {
        impl->closeSocket();
        return Fail(Error("tls: cannot check the certificate of " + hostStr));
      }
    }
    auto st = impl->run(ctx, limit, [&](auto done) {
      impl->tls->async_handshake(ssl::stream_base::client, [done](error_code ec) { done(ec, 0); });
    });
    if (st->ec || st->ended != Ended::No) {
      if (!st->ec) st->ec = asio::error::operation_aborted;
      return Fail(impl->failure(ctx, *st, "tls handshake with", opt.connect_timeout));
    }
  }
  return std::unique_ptr<WireStream>(new WireStream(std::move(impl)));
}

Result<void> WireStream::Write(const Context& ctx, std::string_view bytes) {
  if (!impl_->open) return Fail(std::string(kClosed));
  if (auto e = ctx.Err()) {
    impl_->closeSocket();
    return Fail(*e);
  }
  // Comes after the checks above, so an empty write still reports a closed stream or an ended
  // Context.
  if (bytes.empty()) return Ok();
  auto st = impl_->run(ctx, std::nullopt, [&](auto done) {
    // The bytes are not copied; they need to live only until this call returns, since run waits
    // for the operation to finish.
    auto buf = asio::buffer(bytes.data(), bytes.size());
    if (impl_->tls)
      asio::async_write(*impl_->tls, buf, done);
    else
      asio::async_write(impl_->sock, buf, done);
  });
  if (st->ec || st->ended != Ended::No) {
    if (!st->ec) st->ec = asio::error::operation_aborted;
    return Fail(impl_->failure(ctx, *st, "writing to", {}));
  }
  return Ok();
}

Result<size_t> WireStream::ReadSome(const Context& ctx, char* buf, size_t n) {
  if (!impl_->open) return Fail(std::string(kClosed));
  // Refused because a read of 0 bytes is taken for the end of the stream below. The stream stays
  // open.
  if (n == 0) return Fail("reading into an empty buffer");
  if (auto e = ctx.Err()) {
    impl_->closeSocket();
    return Fail(*e);
  }
  auto st = impl_->run(ctx, std::nullopt, [&](auto done) {
    auto b = asio::buffer(buf, n);
    if (impl_->tls)
      impl_->tls->async_read_some(b, done);
    else
      impl_->sock.async_read_some(b, done);
  });
  if (st->ec || st->ended != Ended::No || st->n == 0) {
    if (!st->ec)
      st->ec = st->ended != Ended::No ? error_code(asio::error::operation_aborted)
                                      : error_code(asio::error::eof);
    return Fail(impl_->failure(ctx, *st, "reading from", {}));
  }
  return st->n;
}

// On failure the bytes already read are lost to the caller, and ReadSome has closed the stream.
// Asking for 0 bytes succeeds without looking at the stream.
Result<void> WireStream::ReadExact(const Context& ctx, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = ReadSome(ctx, buf + got, n - got);
    if (!r) return Fail(r.error());
    got += *r;
  }
  return Ok();
}

void WireStream::Close() {
  // Does nothing the second time, so the destructor may follow an explicit Close.
  if (impl_ && impl_->open) impl_->closeSocket();
}

// Tells only whether this side has closed the stream; Alive also asks the socket.
bool WireStream::Healthy() const { return impl_->open; }

bool WireStream::Alive() const {
  if (!impl_->open) return false;
  if (!PeerClosed(impl_->lowest().native_handle())) return true;
  // Closing here makes later calls fail at once with the "closed" error. It is possible in a const
  // method because only the object behind the pointer changes.
  impl_->closeSocket();
  return false;
}

const std::string& WireStream::Peer() const { return impl_->peer; }

}  // namespace vl::dbclient::adapter
