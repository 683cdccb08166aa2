/*
 * Speaks JSON-RPC over a WebSocket, plain or TLS, behind calls that block. Open resolves, connects
 * and shakes hands; Call then writes one request and reads messages until the matching answer
 * arrives. Each step is an asynchronous operation that await runs to its end on the connection's
 * own io_context, which is where deadlines and cancellation come in. A failed transfer is
 * remembered in broken, and later calls return that error until the owner opens a new connection.
 * Nothing here takes a lock, so calls on one connection have to be made one after another.
 */
#include "dbclient/adapter/surreal_rpc.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <stop_token>
#include <variant>

#include "base/format.h"
#include "base/http/curl_url.h"
#include "base/peer.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using PlainWS = websocket::stream<tcp::socket>;
using TlsWS = websocket::stream<asio::ssl::stream<tcp::socket>>;

struct endpointParts {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

// Fills in what the endpoint leaves out: the port becomes 443 for wss and 80 for ws, and an empty
// path becomes a slash, since the upgrade request needs a target. Schemes are compared in lower
// case.
Result<endpointParts> parseEndpoint(std::string_view endpoint) {
  auto u = http::curlurl::New();
  if (!u) return Fail("out of memory");
  std::string text(endpoint);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail(Sprintf("invalid surrealdb endpoint %q", endpoint));
  }
  endpointParts p;
  std::string scheme = ToLower(http::curlurl::Part(u.get(), CURLUPART_SCHEME));
  if (scheme == "wss") {
    p.tls = true;
  } else if (scheme != "ws") {
    return Fail(Sprintf("unsupported surrealdb scheme %q: use ws or wss", scheme));
  }
  p.host = http::curlurl::Part(u.get(), CURLUPART_HOST);
  // An IPv6 literal loses its brackets, [::1] becoming ::1, because the resolver takes the bare
  // address.
  if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  p.port = http::curlurl::Part(u.get(), CURLUPART_PORT);
  if (p.port.empty()) p.port = p.tls ? "443" : "80";
  p.target = http::curlurl::Part(u.get(), CURLUPART_PATH);
  if (p.target.empty()) p.target = "/";
  return p;
}

}  // namespace

// Members are destroyed in reverse order, so the stream in ws goes before the TLS context and the
// io_context it was built on. Keep ws declared after both.
struct SurrealRPC::Impl {
  SurrealRPCOptions opt;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::variant<std::monostate, std::unique_ptr<PlainWS>, std::unique_ptr<TlsWS>> ws;
  std::optional<Error> broken;  // a failed transfer leaves the stream in no known state
  bool closed = false;
  uint64_t nextID = 0;

  // A TLS stream has one more layer between the WebSocket and the TCP socket. A stream must
  // already exist: std::get throws on an empty ws.
  tcp::socket& socket() {
    if (auto* p = std::get_if<std::unique_ptr<PlainWS>>(&ws)) return (*p)->next_layer();
    return std::get<std::unique_ptr<TlsWS>>(ws)->next_layer().next_layer();
  }

  // Starts one asynchronous operation through `initiate(handler)` and runs the loop until it
  // ends, cancelling the socket when the context is done or `own` passes.
  template <class Initiate>
  Result<size_t> await(const Context& ctx, std::optional<Context::SteadyTime> own,
                       std::string_view what, Initiate&& initiate) {
    bool done = false;
    bool timedOut = false;
    bool cancelled = false;
    beast::error_code ec;
    size_t n = 0;
    std::optional<Context::SteadyTime> deadline = own;
    bool callerDeadline = false;
    // The earlier deadline wins, and callerDeadline remembers whose it was. With own 5 seconds
    // away and the context's 2 seconds away, the wait ends after 2 and reports DeadlineExceeded;
    // the other way round it reports that the step timed out.
    if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) {
      deadline = d;
      callerDeadline = true;
    }
    asio::steady_timer timer(io);
    // An io_context that ran out of work stays stopped. Without the restart run_one would return
    // at once and the loop below would spin without finishing.
    io.restart();
    initiate([&](beast::error_code e, size_t k) {
      done = true;
      ec = e;
      n = k;
      timer.cancel();
    });
    if (deadline) {
      timer.expires_at(*deadline);
      timer.async_wait([&](beast::error_code e) {
        if (e || done) return;
        timedOut = true;
        beast::error_code ignored;
        socket().cancel(ignored);
      });
    }
    {
      // The stop callback runs on the thread that requests the stop, so it only posts. The socket
      // and the flags are then touched by the thread running the loop.
      std::optional<std::stop_callback<std::function<void()>>> onStop;
      onStop.emplace(ctx.Token(), std::function<void()>([&] {
                       asio::post(io, [&] {
                         if (done) return;
                         cancelled = true;
                         beast::error_code ignored;
                         socket().cancel(ignored);
                       });
                     }));
      while (!done) io.run_one();
      // Destroying the callback waits for one still running on another thread. After this nothing
      // more can be posted, and the poll below can drain what is left.
      onStop.reset();
    }
    timer.cancel();
    io.restart();
    io.poll();  // the timer's and a late cancel's handlers, while their captures still live
    // A finished operation counts as a success even if a deadline or cancel came in at the same
    // moment.
    if (!ec) return n;
    // The context's own bookkeeping may lag the timer by a moment: name the cause directly.
    if (timedOut && callerDeadline) return Fail(Context::DeadlineExceeded());
    if (timedOut) return Fail(Sprintf("surrealdb: %s timed out", what));
    if (cancelled) {
      auto err = ctx.Err();
      return Fail(err ? *err : Context::Canceled());
    }
    if (ec == websocket::error::closed || ec == asio::error::eof) {
      return Fail(Error("surrealdb: connection closed by the server", ec));
    }
    return Fail(Error(Sprintf("surrealdb: %s: %s", what, ec.message()), ec));
  }

  Result<void> open(const endpointParts& p) {
    // One deadline covers all the steps below together, so a slow name lookup leaves less time for
    // the handshakes.
    auto deadline = std::chrono::steady_clock::now() + opt.open_timeout;
    const Context bg = Context::Background();
    tcp::resolver resolver(io);
    tcp::resolver::results_type addrs;
    beast::error_code rec;
    auto resolved = await(bg, deadline, "resolving " + p.host, [&](auto h) {
      resolver.async_resolve(p.host, p.port,
                             [&, h](beast::error_code e, tcp::resolver::results_type r) mutable {
                               rec = e;
                               addrs = std::move(r);
                               h(e, 0);
                             });
    });
    if (!resolved) return Fail(resolved.error());
    if (p.tls) {
      tls.set_default_verify_paths();
      if (!opt.ca_file.empty()) {
        beast::error_code ec;
        tls.load_verify_file(opt.ca_file, ec);
        if (ec) return Fail(Sprintf("surrealdb: reading %s: %s", opt.ca_file, ec.message()));
      }
      // The verify mode has to be set before the stream is built, because an SSL object copies it
      // from the context when created. A ca_file adds to the default authorities and does not
      // replace them.
      tls.set_verify_mode(asio::ssl::verify_peer);
      ws = std::make_unique<TlsWS>(io, tls);
    } else {
      ws = std::make_unique<PlainWS>(io);
    }
    std::string where = p.host + ":" + p.port;
    auto connected = await(bg, deadline, "connecting to " + where, [&](auto h) {
      asio::async_connect(socket(), addrs,
                          [h](beast::error_code e, const tcp::endpoint&) mutable { h(e, 0); });
    });
    if (!connected) return Fail(connected.error());
    if (auto* t = std::get_if<std::unique_ptr<TlsWS>>(&ws)) {
      auto& ssl = (*t)->next_layer();
      if (!SSL_set_tlsext_host_name(ssl.native_handle(), p.host.c_str())) {
        return Fail("surrealdb: cannot set the TLS server name");
      }
      // Checking the chain alone would accept a valid certificate issued for another host; this
      // ties it to the name that was dialled. It must be in place before the handshake.
      ssl.set_verify_callback(asio::ssl::host_name_verification(p.host));
      auto shook = await(bg, deadline, "TLS handshake with " + where, [&](auto h) {
        ssl.async_handshake(asio::ssl::stream_base::client,
                            [h](beast::error_code e) mutable { h(e, 0); });
      });
      if (!shook) return Fail(shook.error());
    }
    auto upgraded = await(bg, deadline, "WebSocket handshake with " + where, [&](auto h) {
      std::visit(
          [&](auto& s) {
            // The empty alternative has no stream methods, so its branch must not be compiled.
            if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
              s->read_message_max(0);  // the answer limit is ours, applied frame by frame
              s->text(true);
              // The server's JSON encoding of the RPC (it also speaks CBOR, which we do not).
              s->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
                req.set(beast::http::field::sec_websocket_protocol, "json");
              }));
              s->async_handshake(where, p.target, [h](beast::error_code e) mutable { h(e, 0); });
            }
          },
          ws);
    });
    if (!upgraded) return Fail(upgraded.error());
    return Ok();
  }

  template <class F>
  auto withStream(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWS>>(&ws)) return f(**p);
    return f(*std::get<std::unique_ptr<TlsWS>>(ws));
  }

  // Reads one whole message into `out`; past the limit the rest is read and dropped.
  Result<void> readMessage(const Context& ctx, std::string& out) {
    out.clear();
    bool over = false;
    beast::flat_buffer buf;
    for (;;) {
      auto got = await(ctx, std::nullopt, "reading the answer", [&](auto h) {
        withStream([&](auto& s) { s.async_read_some(buf, 1 << 20, h); });
      });
      if (!got) return Fail(got.error());
      if (!over) {
        // An answer of exactly max_answer bytes still fits. With a limit of 10, 8 bytes held and 3
        // arriving make 11: the text is freed, and the loop goes on only to reach the end of the
        // message.
        if (out.size() + buf.size() > opt.max_answer) {
          over = true;
          out.clear();
          out.shrink_to_fit();
        } else {
          out.append(beast::buffers_to_string(buf.data()));
        }
      }
      // Emptied after each read, or the bytes already copied would be appended again.
      buf.consume(buf.size());
      if (withStream([](auto& s) { return s.is_message_done(); })) break;
    }
    if (over) return Fail(std::string(kSurrealAnswerTooLarge));
    return Ok();
  }
};

SurrealRPC::SurrealRPC(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SurrealRPC::~SurrealRPC() { Close(); }

Result<std::unique_ptr<SurrealRPC>> SurrealRPC::Open(std::string_view endpoint,
                                                     const SurrealRPCOptions& opt) {
  auto parts = parseEndpoint(endpoint);
  if (!parts) return Fail(parts.error());
  auto impl = std::make_unique<Impl>();
  impl->opt = opt;
  if (auto ok = impl->open(*parts); !ok) return Fail(ok.error());
  return std::unique_ptr<SurrealRPC>(new SurrealRPC(std::move(impl)));
}

// The flags are tested first, so the socket's handle is asked for only while the connection is
// open.
bool SurrealRPC::Alive() const {
  Impl& m = *impl_;
  return !m.closed && !m.broken && !PeerClosed(m.socket().native_handle());
}

Result<json::Value> SurrealRPC::Call(const Context& ctx, std::string_view method,
                                     json::Array params) {
  Impl& m = *impl_;
  if (m.closed) return Fail("client is closed");
  if (m.broken) return Fail(*m.broken);
  // Checked before anything is sent, so a call whose context has already ended leaves the
  // connection usable.
  if (auto e = ctx.Err()) return Fail(*e);
  std::string id = std::to_string(++m.nextID);
  json::Object req{{"id", id}, {"method", method}, {"params", std::move(params)}};
  std::string text = json::Write(req);
  auto sent = m.await(ctx, std::nullopt, "sending the request", [&](auto h) {
    m.withStream([&](auto& s) { s.async_write(asio::buffer(text), h); });
  });
  if (!sent) {
    // The request may have gone out in part. Marking the connection makes Alive false, which leads
    // the adapter's Execute to dial again before its next statement.
    m.broken = sent.error();
    return Fail(sent.error());
  }
  std::string answer;
  for (;;) {
    auto read = m.readMessage(ctx, answer);
    if (!read) {
      // The oversized answer was read to its end, so the stream is still in step.
      if (read.error().message() != kSurrealAnswerTooLarge) m.broken = read.error();
      return Fail(read.error());
    }
    auto v = json::Parse(answer);
    // The message was read whole, so the stream stays in step and the connection is not marked
    // broken.
    if (!v || !v->is_object()) return Fail("surrealdb: the answer is not a JSON object");
    const json::Object& o = v->as_object();
    // Notifications of live queries and answers to abandoned requests carry another id.
    auto idIt = o.find("id");
    const json::Value* got = idIt == o.end() ? nullptr : &idIt->value();
    const bool hasError = o.contains("error") && !o.at("error").is_null();
    // An error without an id answers a request the server could not read: ours.
    const bool unread = (got == nullptr || got->is_null()) && hasError;
    // The id goes out as a string but is accepted back as a number too: request 7 matches both "7"
    // and 7.
    const bool mine =
        got != nullptr && ((got->is_string() && got->as_string() == id) ||
                           (got->is_int64() && std::to_string(got->as_int64()) == id) ||
                           (got->is_uint64() && std::to_string(got->as_uint64()) == id));
    if (!mine && !unread) continue;
    if (auto e = o.find("error"); e != o.end() && !e->value().is_null()) {
      const json::Value& err = e->value();
      if (err.is_object()) {
        if (auto msg = err.as_object().find("message");
            msg != err.as_object().end() && msg->value().is_string()) {
          return Fail(std::string(msg->value().as_string()));
        }
      }
      return Fail(Sprintf("surrealdb error: %s", json::Write(err)));
    }
    auto r = o.find("result");
    // A reply with neither an error nor a result is a success with a null value.
    if (r == o.end()) return json::Value(nullptr);
    return r->value();
  }
}

// The flag is set first, so a second call, such as the destructor's, does nothing. The closing
// handshake is skipped on a broken stream and otherwise limited by close_timeout; its outcome is
// ignored, as the socket is shut down either way.
void SurrealRPC::Close() {
  if (!impl_ || impl_->closed) return;
  Impl& m = *impl_;
  m.closed = true;
  if (std::holds_alternative<std::monostate>(m.ws)) return;
  if (!m.broken) {
    auto deadline = std::chrono::steady_clock::now() + m.opt.close_timeout;
    (void)m.await(Context::Background(), deadline, "closing", [&](auto h) {
      m.withStream([&](auto& s) {
        s.async_close(websocket::close_code::normal, [h](beast::error_code e) mutable { h(e, 0); });
      });
    });
  }
  beast::error_code ignored;
  m.socket().shutdown(tcp::socket::shutdown_both, ignored);
  m.socket().close(ignored);
}

}  // namespace vl::dbclient::adapter
