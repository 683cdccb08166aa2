/*
 * Runs HTTP requests as coroutines on the caller's executor, over plain TCP or TLS, in HTTP/1.1 or
 * in HTTP/2 when ALPN selects it. Client::Do loops over the hops: it builds the message, gets an
 * answer from the caller, a transport or a connection, stores cookies and follows redirects. A
 * connection comes from the caller's lane, else from the idle pool, else from dial, and is kept
 * afterwards only if its exchange left it reusable. A Guard ends waits by closing the socket or
 * cancelling the resolver, so code after a wait asks the guard why before it looks at the error
 * code.
 */
#include "base/http/async/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "base/net.h"

namespace vl::http::async {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Carries an ErrorKind as the value of a std::error_code, so that KindOf can sort an Error without
// reading its text.
class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "http.async"; }
  std::string message(int v) const override {
    switch (static_cast<ErrorKind>(v)) {
      case ErrorKind::Timeout:
        return "timeout";
      case ErrorKind::Cancelled:
        return "cancelled";
      case ErrorKind::DNS:
        return "name resolution";
      case ErrorKind::Network:
        return "network";
      case ErrorKind::TLS:
        return "tls";
      default:
        return "transport";
    }
  }
};

// The start of every error message of one hop, `Get "url": `, written out only when an error
// is: the exchanges that succeed never build it.
class ErrPrefix {
 public:
  ErrPrefix(std::string_view method, std::string_view url) : method_(method), url_(url) {}
  std::string text() const;
  // The 5 counts the space, two quotes, colon and space that text() adds: method GET and url "u"
  // give 3 + 1 + 5 = 9. Code that cuts the prefix off a message relies on this being exact.
  size_t size() const { return method_.size() + url_.size() + 5; }
  friend std::string operator+(const ErrPrefix& p, std::string_view s) {
    std::string out = p.text();
    out += s;
    return out;
  }
  friend std::string operator+(const ErrPrefix& p, const std::string& s) {
    return p + std::string_view(s);
  }
  friend std::string operator+(const ErrPrefix& p, const char* s) {
    return p + std::string_view(s);
  }

 private:
  // Views, not copies: both strings must outlive the prefix. Do changes its method and URL only
  // after the last use of the pass's prefix.
  std::string_view method_, url_;
};

// Awaits with this token return the error code in a tuple and do not throw, which is why errors
// below are checked by hand after each wait.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Why a request's guard fired.
enum class Fired { None, Deadline, ConnectTimeout, Stopped };

// Ends the current wait of one request: its timer closes what the request is waiting on at
// the deadline (or the connect time-out), and the stopper does the same at once. A lane's state
// serves request after request: `gen` tells the current request's timer from an earlier one
// whose expiry was already queued when that request ended.
struct GuardState {
  explicit GuardState(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  // Set only while there is something to close or cancel. It usually captures raw pointers, so it
  // has to be cleared before their target goes away.
  std::function<void()> cancel;
  Fired fired = Fired::None;
  uint64_t gen = 0;
  void fire(Fired why) {
    // The first reason stays: a stop that follows an expired deadline is still reported as the
    // deadline. The cancel function runs on every firing all the same.
    if (fired == Fired::None) fired = why;
    if (cancel) cancel();
  }
};

// An HTTP/2 session on a TLS connection whose server chose "h2"; its requests run one at a
// time, so the fields below describe the one in flight.
struct H2 {
  nghttp2_session* session = nullptr;
  int32_t stream = -1;
  bool closed = false;     // the stream ended
  uint32_t resetCode = 0;  // with this error code (0: cleanly)
  bool interim = false;    // the current header block is a 1xx answer
  bool goaway = false;
  int status = 0;
  HeaderList headers;
  std::string body;
  // The most body bytes to store, while `bytes` counts all that arrive; comparing the two later
  // tells whether the body was cut.
  size_t keep = 0;
  int64_t bytes = 0;
  const std::string* reqBody = nullptr;
  size_t reqOff = 0;
  ~H2() {
    if (session) nghttp2_session_del(session);
  }

  static H2* of(void* p) { return static_cast<H2*>(p); }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* p) {
    H2* x = of(p);
    // Only the current stream counts, so a late frame of an earlier request on this session cannot
    // end up in this answer.
    if (f->hd.type != NGHTTP2_HEADERS || f->hd.stream_id != x->stream) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), nlen);
    std::string_view v(reinterpret_cast<const char*>(value), vlen);
    // The status comes first in a header block and decides what happens to the fields after it:
    // those of an interim answer are dropped. Trailers arrive in HEADERS frames too, with no
    // status of their own, and join the final answer's list.
    if (n == ":status") {
      int st = std::atoi(std::string(v).c_str());
      // An interim answer (100 Continue, 103 Early Hints): the final one follows it.
      x->interim = st >= 100 && st < 200;
      if (!x->interim) x->status = st;
    } else if (!x->interim && !n.starts_with(':')) {
      x->headers.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* p) {
    H2* x = of(p);
    if (id != x->stream) return 0;
    // Counted in full even when little or nothing is stored: with keep 10 and 8 bytes held, a
    // chunk of 5 adds 2 to the body and 5 to the count.
    x->bytes += static_cast<int64_t>(len);
    if (x->body.size() < x->keep)
      x->body.append(reinterpret_cast<const char*>(data), std::min(len, x->keep - x->body.size()));
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* p) {
    H2* x = of(p);
    if (id == x->stream) {
      x->closed = true;
      x->resetCode = code;
    }
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* p) {
    if (f->hd.type == NGHTTP2_GOAWAY) of(p)->goaway = true;
    return 0;
  }
  // Called by nghttp2 from within nghttp2_session_mem_send when it has room for a DATA frame. The
  // EOF flag goes with the last bytes: a body of 20000 read with a len of 16384 gives 16384 bytes,
  // then 3616 with the flag, and the stream's sending side ends there.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* p) {
    H2* x = of(p);
    size_t n = std::min(len, x->reqBody->size() - x->reqOff);
    std::memcpy(buf, x->reqBody->data() + x->reqOff, n);
    x->reqOff += n;
    if (x->reqOff == x->reqBody->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // A client session with its preface and settings queued; null when nghttp2 fails.
  static std::unique_ptr<H2> open() {
    auto x = std::make_unique<H2>();
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    // The session keeps x.get() as the callbacks' user data, so the H2 must stay at this address;
    // it is heap-allocated and only its unique_ptr moves.
    int rv = nghttp2_session_client_new(&x->session, cbs, x.get());
    // The session has its own copy of the callbacks, so the table goes on success and failure
    // alike.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return nullptr;
    // Pushed streams are refused because the fields describe one stream only. Submitting merely
    // queues the frame; it leaves with the first request's output.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    if (nghttp2_submit_settings(x->session, NGHTTP2_FLAG_NONE, iv, 1) != 0) return nullptr;
    return x;
  }
};

// One transport connection with everything that must live as long as it does. For https the
// connected socket is moved from `sock` into `tls`, so code that needs the real socket goes
// through lowest().
struct Conn {
  explicit Conn(asio::any_io_executor ex) : sock(ex) {}
  tcp::socket sock;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::unique_ptr<H2> h2;  // the server chose HTTP/2
  // Bytes read but not yet parsed. They stay here between reads, so a final answer that came
  // together with an interim one is not lost.
  beast::flat_buffer buf;
  std::string head;  // the request head being sent, in storage kept from request to request
  SteadyTime idleSince{};
  tcp::socket& lowest() { return tls ? tls->next_layer() : sock; }
  // Closing makes the pending operation on the socket complete with an error, which is how a guard
  // ends a wait. The close error itself has no use and is dropped.
  void close() {
    error_code ec;
    lowest().close(ec);
  }
};

}  // namespace

struct Lane::State {
  asio::any_io_executor ex;  // the executor of the guard's timer
  std::shared_ptr<GuardState> guard;
  Stopper* stop = nullptr;
  uint64_t hook = 0;  // in `stop`; 0 when none was kept (it had stopped)
  // The kept connection, on the io_context `ctx`, to scheme://host:port.
  std::unique_ptr<Conn> conn;
  const void* ctx = nullptr;
  std::string scheme, host;
  int port = 0;
  bool here = false;  // opened under a reach that includes this machine

  void unhook() {
    if (stop && hook != 0) stop->Remove(hook);
    stop = nullptr;
    hook = 0;
  }
  // All parts must agree. The io_context matters because the socket is bound to the one it was
  // opened on, and `here` because a connection opened with the wider reach must not serve a call
  // without it.
  bool holds(const void* c, const URL& u, bool reach_here) const {
    return conn && ctx == c && port == u.port && scheme == u.scheme && host == u.host &&
           here == reach_here;
  }
  // Has to spell the key exactly as the poolKey lambda in Client::Do does; otherwise a connection
  // given back from a lane would never be found again.
  std::string poolKey() const {
    URL u;
    u.host = host;
    u.port = port;
    return scheme + "://" + u.hostPort() + (here ? "|here" : "");
  }
  void keep(const void* c, const URL& u, bool reach_here, std::unique_ptr<Conn> k) {
    conn = std::move(k);
    ctx = c;
    scheme = u.scheme;
    host = u.host;
    port = u.port;
    here = reach_here;
  }
  // The hook is removed and the timer cancelled, but a handler already queued may still run. It
  // shares ownership of the GuardState and so never touches this State.
  ~State() {
    unhook();
    if (guard) guard->timer.cancel();
  }
};

Lane::Lane() : st_(std::make_unique<State>()) {}
Lane::~Lane() = default;

namespace {

// Watches one request from construction to destruction. Without a lane it owns its state and its
// stop hook; with one it borrows both and leaves them in place for the lane's next request.
class Guard {
 public:
  Guard(asio::any_io_executor ex, Stopper* stop, Lane::State* lane) : stop_(stop) {
    if (lane) {
      borrow(ex, *lane);
      return;
    }
    st_ = std::make_shared<GuardState>(ex);
    if (stop_) {
      // Captures the shared state and not the Guard, so a stop delivered after the request ended
      // still finds live memory.
      id_ = stop_->Add(ex, [st = st_] { st->fire(Fired::Stopped); });
      // No hook was kept, meaning the stopper had already stopped: the request starts out as
      // fired.
      if (id_ == 0) st_->fired = Fired::Stopped;
    }
  }
  ~Guard() {
    if (stop_ && !borrowed_) stop_->Remove(id_);
    // Whatever the function would close may be gone by now, so a late firing must find nothing to
    // call.
    st_->cancel = nullptr;
    st_->timer.cancel();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  void arm(SteadyTime at, Fired why) {
    // Moving the expiry cancels the wait before it, so arming again replaces the earlier limit.
    // The cancelled wait completes with an error and is ignored by the handler below.
    st_->timer.expires_at(at);
    st_->timer.async_wait([st = st_, why, gen = st_->gen](error_code ec) {
      if (!ec && st->gen == gen) st->fire(why);
    });
  }
  void onCancel(std::function<void()> f) { st_->cancel = std::move(f); }
  // Fires now, as the timer would.
  void fire(Fired why) { st_->fire(why); }
  Fired fired() const { return st_->fired; }

 private:
  // The lane's timer and stop hook, set up on its first request (again when the executor or
  // the stopper changes) and kept for the next ones.
  void borrow(const asio::any_io_executor& ex, Lane::State& lane) {
    // A timer is bound to its executor, so another executor needs a new state. The stop hook holds
    // the old state and has to go first.
    if (!lane.guard || lane.ex != ex) {
      lane.unhook();
      if (lane.guard) lane.guard->timer.cancel();
      lane.guard = std::make_shared<GuardState>(ex);
      lane.ex = ex;
    }
    if (lane.stop != stop_) {
      lane.unhook();
      lane.stop = stop_;
      if (stop_) lane.hook = stop_->Add(ex, [st = lane.guard] { st->fire(Fired::Stopped); });
    }
    st_ = lane.guard;
    borrowed_ = true;
    // From here on, timer handlers queued for the lane's previous request no longer match and do
    // nothing.
    ++st_->gen;
    st_->cancel = nullptr;
    // The reason left by the previous request is reset, unless the stopper has stopped already:
    // then the request must fail at its first check.
    st_->fired = stop_ && (lane.hook == 0 || stop_->stopped()) ? Fired::Stopped : Fired::None;
  }

  std::shared_ptr<GuardState> st_;
  Stopper* stop_;
  uint64_t id_ = 0;
  bool borrowed_ = false;
};

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

struct ProxySettings {
  std::optional<URL> http, https;
  std::vector<std::string> noProxy;
  bool all = false;
};

// An empty first variable counts as unset, so the second is still asked.
std::string envOf(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (v == nullptr || *v == 0) v = std::getenv(b);
  return v ? v : "";
}

ProxySettings readProxy() {
  ProxySettings p;
  auto parse = [](const std::string& v) -> std::optional<URL> {
    if (v.empty()) return std::nullopt;
    auto u = ParseURL(v.find("://") == std::string::npos ? "http://" + v : v);
    if (!u) return std::nullopt;
    return *u;
  };
  p.http = parse(envOf("HTTP_PROXY", "http_proxy"));
  p.https = parse(envOf("HTTPS_PROXY", "https_proxy"));
  std::string np = envOf("NO_PROXY", "no_proxy");
  size_t pos = 0;
  // With <= the text after a trailing comma is visited too; it is an empty item and gets dropped.
  // "a, b," gives the two entries "a" and "b".
  while (pos <= np.size()) {
    auto comma = np.find(',', pos);
    std::string item = np.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item == "*")
      p.all = true;
    else if (!item.empty())
      p.noProxy.push_back(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return p;
}

}  // namespace

const std::error_category& ErrorCategory() {
  // Error categories compare by address, so there must be exactly one instance for KindOf to
  // recognise its codes.
  static const Category c;
  return c;
}

Error KindError(std::string text, ErrorKind k) {
  return Error(std::move(text), std::error_code(static_cast<int>(k), ErrorCategory()));
}

ErrorKind KindOf(const Error& e) {
  auto code = e.code();
  // The category is checked before the cast, since the same number in another category, such as an
  // operating system error, means something else.
  if (code.category() == ErrorCategory()) return static_cast<ErrorKind>(code.value());
  return ErrorKind::Other;
}

// "DELETE" becomes "Delete". The length never changes, which ErrPrefix::size() counts on.
std::string MethodWord(std::string_view method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    w += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return w;
}

std::string ErrPrefix::text() const {
  std::string out = MethodWord(method_);
  out.reserve(size());
  out += " \"";
  out += url_;
  out += "\": ";
  return out;
}

std::string Response::Header(std::string_view name) const {
  // The first match wins, without regard to case. An absent header and an empty one both give "".
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return "";
}

std::vector<std::string> Response::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) out.push_back(v);
  return out;
}

struct Client::Impl {
  Options opts;
  ssl::context tlsCtx{ssl::context::tls_client};
  ProxySettings proxy;
  // Idle connections by io_context and "scheme://host:port", oldest first, in shards by
  // io_context so that io threads do not queue for one lock.
  struct alignas(64) IdleShard {
    std::mutex mu;
    std::map<std::pair<const void*, std::string>, std::deque<std::unique_ptr<Conn>>> idle;
  };
  static constexpr size_t kIdleShards = 16;
  std::array<IdleShard, kIdleShards> shards;
  std::atomic<size_t> idleCount{0};  // in all shards, at most opts.maxIdle
  IdleShard& shardOf(const void* ctx) {
    // Addresses share their low bits through alignment, so the pointer modulo 16 would crowd a few
    // shards. The multiplication spreads the bits and the shard is picked from bit 32 upwards.
    auto h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx)) * 0x9E3779B97F4A7C15ull;
    return shards[(h >> 32) % kIdleShards];
  }
  std::atomic<int64_t> dials{0};

  std::optional<URL> proxyFor(const URL& u) const {
    // With a dial control there is no proxy, so the control is shown the origin's addresses and
    // not a proxy's.
    if (opts.dialControl || !opts.environmentProxy) return std::nullopt;
    const auto& p = u.tls() ? proxy.https : proxy.http;
    if (!p || proxy.all) return std::nullopt;
    for (const auto& np : proxy.noProxy) {
      std::string d = np;
      auto colon = d.rfind(':');
      // A port is split off only at a sole colon outside brackets: "example.com:8080" is split,
      // while "::1" is compared whole. An entry with a port applies to that port alone.
      if (colon != std::string::npos && d.find(']') == std::string::npos && d.find(':') == colon) {
        if (d.substr(colon + 1) != std::to_string(u.port)) continue;
        d = d.substr(0, colon);
      }
      if (!d.empty() && d.front() == '.') d.erase(0, 1);
      // An entry covers the host itself and its subdomains: "example.com" matches
      // "api.example.com" but not "notexample.com", because the character before the suffix has to
      // be a dot.
      if (u.host == d || (u.host.size() > d.size() && u.host.ends_with(d) &&
                          u.host[u.host.size() - d.size() - 1] == '.'))
        return std::nullopt;
    }
    return p;
  }

  std::unique_ptr<Conn> checkout(const void* ctx, const std::string& key) {
    if (!opts.keepAlive) return nullptr;
    auto& sh = shardOf(ctx);
    std::lock_guard lock(sh.mu);
    auto it = sh.idle.find({ctx, key});
    if (it == sh.idle.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    while (!it->second.empty()) {
      // Taken from the back, where checkin puts the latest one. Connections past the idle time-out
      // are removed on the way until a fresh one turns up or none is left.
      auto c = std::move(it->second.back());
      it->second.pop_back();
      idleCount.fetch_sub(1);
      if (now - c->idleSince < opts.idleTimeout) return c;
      // Too old: dropped here, closed by its destructor on this thread (the caller's).
      c->close();
    }
    return nullptr;
  }

  void checkin(const void* ctx, const std::string& key, std::unique_ptr<Conn> c) {
    if (!opts.keepAlive) return;
    c->idleSince = std::chrono::steady_clock::now();
    // A place is taken before the connection goes in, so the bound holds across shards.
    if (idleCount.fetch_add(1) >= opts.maxIdle) {
      // With maxIdle 100 and 100 connections held, fetch_add returns 100: the place is given back
      // and the connection closes as `c` goes out of scope.
      idleCount.fetch_sub(1);
      return;
    }
    auto& sh = shardOf(ctx);
    std::lock_guard lock(sh.mu);
    sh.idle[{ctx, key}].push_back(std::move(c));
  }
};

Client::Client(Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  if (impl_->opts.dialControl) impl_->opts.environmentProxy = false;
  // The environment is read once, here; later changes to it do not reach this client.
  if (impl_->opts.environmentProxy) impl_->proxy = readProxy();
  error_code ec;
  impl_->tlsCtx.set_default_verify_paths(ec);
  impl_->tlsCtx.set_verify_mode(impl_->opts.insecureSkipVerify ? ssl::verify_none
                                                               : ssl::verify_peer);
  // HTTP/2 when the server offers it, HTTP/1.1 otherwise.
  static const unsigned char kALPN[] = "\x02h2\x08http/1.1";
  // ALPN wants each name preceded by its length: 1 + 2 + 1 + 8 = 12 bytes. The "- 1" leaves out
  // the literal's terminator, which would otherwise read as an empty name.
  SSL_CTX_set_alpn_protos(impl_->tlsCtx.native_handle(), kALPN, sizeof kALPN - 1);
}

Client::~Client() = default;

int64_t Client::dials() const { return impl_->dials.load(); }

// A caller's transport carries the hops itself, so the proxy settings do not apply then.
bool Client::Proxied(const URL& u) const { return !impl_->opts.transport && impl_->proxyFor(u); }

namespace {

// What the hop's coroutines need, as borrowed pointers into the frame of Client::Do. They stay
// valid because Do awaits each of those coroutines and outlives them.
struct Hop {
  Client::Impl* impl;
  const Request* req;
  Guard* guard;
  Call* call;
};

// Opens a connection to u (through the proxy when one applies): resolve, dial control per
// address, connect, TLS. Errors carry their kind.
asio::awaitable<Result<std::unique_ptr<Conn>>> dial(Hop h, const URL& u, const ErrPrefix& pre) {
  auto ex = co_await asio::this_coro::executor;
  auto& opts = h.impl->opts;
  auto proxy = h.impl->proxyFor(u);
  // `target` is what gets resolved and dialled; `u` stays the origin, used for the tunnel, the TLS
  // name and the certificate check.
  const URL& target = proxy ? *proxy : u;
  auto deadline = h.call->deadline;
  auto connectBy = std::chrono::steady_clock::now() + opts.connectTimeout;
  // Only the nearer limit is armed, and its reason picks the error text: with a 10 s connect
  // time-out and 3 s left for the call, the deadline is what fires.
  bool connectFirst = connectBy < deadline;
  h.guard->arm(connectFirst ? connectBy : deadline,
               connectFirst ? Fired::ConnectTimeout : Fired::Deadline);

  // Asked after every wait, before the wait's own error code: a fired guard has closed the socket,
  // and the "operation aborted" that results would otherwise be reported as a network failure.
  auto interrupted = [&]() -> std::optional<Error> {
    switch (h.guard->fired()) {
      case Fired::Deadline:
        return KindError(pre + "context deadline exceeded", ErrorKind::Timeout);
      case Fired::Stopped:
        return KindError(pre + "context canceled", ErrorKind::Cancelled);
      case Fired::ConnectTimeout:
        return KindError(pre + "dial tcp " + target.hostPort() + ": i/o timeout",
                         ErrorKind::Timeout);
      default:
        return std::nullopt;
    }
  };
  if (auto e = interrupted()) co_return std::unexpected(*e);

  std::vector<tcp::endpoint> eps;
  if (isIPLiteral(target.host)) {
    eps.emplace_back(asio::ip::make_address(target.host), static_cast<unsigned short>(target.port));
  } else {
    tcp::resolver resolver(ex);
    // The function refers to a local resolver, so it is cleared right after the wait, before the
    // resolver leaves scope.
    h.guard->onCancel([&resolver] { resolver.cancel(); });
    auto [ec, results] =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), tuple_awaitable);
    h.guard->onCancel(nullptr);
    if (auto e = interrupted()) co_return std::unexpected(*e);
    if (ec) {
      std::string why =
          ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again
              ? "no such host"
              : ec.message();
      co_return std::unexpected(
          KindError(pre + "dial tcp: lookup " + target.host + ": " + why, ErrorKind::DNS));
    }
    for (const auto& r : results) eps.push_back(r.endpoint());
  }

  auto conn = std::make_unique<Conn>(ex);
  std::optional<Error> last;
  bool connected = false;
  for (const auto& ep : eps) {
    std::string addr =
        (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) +
        ":" + std::to_string(ep.port());
    // Judged by the address dialled (the proxy's, when one is used), whatever the URL spelled.
    if (auto ip = IP::Parse(ep.address().to_string())) {
      const Context& reach =
          h.call->reachesThisMachine ? Context::SystemReach() : Context::Background();
      // A refused address ends the whole dial and the remaining ones are not tried. The check runs
      // on resolved addresses, so a name that points at a refused address is caught as well.
      if (auto ok = CheckDialReach(reach, *ip); !ok) {
        co_return std::unexpected(
            Error::WithCause(pre + "dial tcp " + addr + ": " + ok.error().message(), ok.error()));
      }
    }
    // Unlike the check above, a refusal here only skips the address; it is reported if no later
    // one connects.
    if (opts.dialControl) {
      auto ok = opts.dialControl(ep.address().is_v6() ? "tcp6" : "tcp4", addr);
      if (!ok) {
        last =
            KindError(pre + "dial tcp " + addr + ": " + ok.error().message(), ErrorKind::Network);
        continue;
      }
    }
    // Each address gets a fresh socket, since the one of a failed attempt is not used again.
    conn = std::make_unique<Conn>(ex);
    h.guard->onCancel([c = conn.get()] { c->close(); });
    // Counts attempts, not successes: two addresses tried for one request add 2.
    h.impl->dials.fetch_add(1);
    auto [ec] = co_await conn->sock.async_connect(ep, tuple_awaitable);
    h.guard->onCancel(nullptr);
    if (auto e = interrupted()) co_return std::unexpected(*e);
    if (ec) {
      std::string why = ec == asio::error::connection_refused ? "connection refused" : ec.message();
      last = KindError(pre + "dial tcp " + addr + ": connect: " + why, ErrorKind::Network);
      continue;
    }
    connected = true;
    break;
  }
  // The last failure speaks for all of them. There is none only when the list of addresses was
  // empty.
  if (!connected) {
    if (!last) last = KindError(pre + "dial tcp: no address", ErrorKind::Network);
    co_return std::unexpected(*last);
  }
  {
    error_code ec;
    conn->sock.set_option(tcp::no_delay(true), ec);
    conn->sock.set_option(asio::socket_base::keep_alive(true), ec);
    // Whole seconds, rounded down: a setting below one second becomes 0 and leaves the system's
    // own probe timing in place.
    int secs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(opts.keepAliveProbe).count());
    if (secs > 0) {
      ::setsockopt(conn->sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(conn->sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
  }

  // Only https is tunnelled. Plain http goes to the proxy as an ordinary request whose target is
  // the whole URL, set in hopMessage.
  if (proxy && u.tls()) {
    // A tunnel through the proxy for https.
    bhttp::request<bhttp::empty_body> creq{bhttp::verb::connect, u.hostPort(), 11};
    creq.set(bhttp::field::host, u.hostPort());
    h.guard->onCancel([c = conn.get()] { c->close(); });
    auto [wec, wn] = co_await bhttp::async_write(conn->sock, creq, tuple_awaitable);
    bhttp::response_parser<bhttp::empty_body> cp;
    // No body belongs to the answer to a CONNECT; what follows its head is the tunnel's traffic.
    cp.skip(true);
    error_code rec = wec;
    if (!wec) {
      auto [ec2, n2] =
          co_await bhttp::async_read_header(conn->sock, conn->buf, cp, tuple_awaitable);
      rec = ec2;
    }
    h.guard->onCancel(nullptr);
    if (auto e = interrupted()) co_return std::unexpected(*e);
    if (rec)
      co_return std::unexpected(
          KindError(pre + "proxyconnect tcp: " + rec.message(), ErrorKind::Network));
    if (cp.get().result_int() != 200)
      co_return std::unexpected(KindError(pre + std::string(cp.get().reason()), ErrorKind::Other));
  }

  if (u.tls()) {
    // The connected socket moves into the TLS stream, so from here on `conn->sock` is no longer
    // the connection.
    conn->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(conn->sock), h.impl->tlsCtx);
    // The server name extension takes host names only, not addresses. It has to be set before the
    // handshake, which sends it.
    if (!isIPLiteral(u.host)) SSL_set_tlsext_host_name(conn->tls->native_handle(), u.host.c_str());
    if (!opts.insecureSkipVerify)
      conn->tls->set_verify_callback(ssl::host_name_verification(u.host));
    h.guard->onCancel([c = conn.get()] { c->close(); });
    auto [ec] = co_await conn->tls->async_handshake(ssl::stream_base::client, tuple_awaitable);
    h.guard->onCancel(nullptr);
    // The connect limit covers the handshake too, but with wording of its own. This test must come
    // before interrupted(), which would report a failed TCP dial.
    if (h.guard->fired() == Fired::ConnectTimeout)
      co_return std::unexpected(
          KindError(pre + "net/http: TLS handshake timeout", ErrorKind::Timeout));
    if (auto e = interrupted()) co_return std::unexpected(*e);
    if (ec) {
      std::string why = ec.message();
      if (ec.category() == asio::error::get_ssl_category()) {
        // The handshake error says little when the certificate was refused; the verify result
        // gives the actual cause, for instance an expired certificate.
        long v = SSL_get_verify_result(conn->tls->native_handle());
        if (v != X509_V_OK)
          why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
      }
      co_return std::unexpected(KindError(pre + "tls: " + why, ErrorKind::TLS));
    }
    const unsigned char* proto = nullptr;
    unsigned protoLen = 0;
    SSL_get0_alpn_selected(conn->tls->native_handle(), &proto, &protoLen);
    // Without an ALPN choice the length is 0 and the pointer null, so the length is tested first;
    // the connection then speaks HTTP/1.1.
    if (protoLen == 2 && std::memcmp(proto, "h2", 2) == 0) {
      conn->h2 = H2::open();
      if (!conn->h2)
        co_return std::unexpected(
            KindError(pre + "http2: cannot start a session", ErrorKind::Other));
    }
  }
  // The connection stands, so the connect limit is replaced by the call's own deadline for the
  // exchange.
  h.guard->arm(deadline, Fired::Deadline);
  co_return conn;
}

// The outcome of one try at a hop. `err` means there is no usable answer; `bodyErr` means that
// status and headers are good but the body broke off, and the answer still reaches the caller with
// it.
struct Exchange {
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string body;
  int64_t bytes = 0;
  bool cut = false;
  std::optional<Error> bodyErr;
  bool reusable = false;
  bool gotBytes = false;  // any response byte arrived (a retry on a stale connection is unsafe)
  std::optional<Error> err;
};

// Reads one response straight into the exchange: the head into its status, reason and header
// list (no field table of its own to copy them from), the body into its kept bytes and count.
// One reader per response; an interim answer's reader is dropped with what it read.
class responseReader : public bhttp::basic_parser<false> {
 public:
  responseReader(Exchange& out, size_t keep) : out_(out), keep_(keep) {
    // The head may take up to 1 MiB. The body has no limit in the parser because take() bounds
    // what is stored and just counts the rest.
    header_limit(1 << 20);
    body_limit(std::numeric_limits<uint64_t>::max());
  }
  int status = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  // Each status line starts afresh, so the fields of an interim answer do not mix with those of
  // the final one.
  void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
    status = code;
    out_.reason.assign(reason.data(), reason.size());
    out_.headers.clear();
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    if (out_.headers.capacity() == 0) out_.headers.reserve(12);
    out_.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, error_code&) override {
    return take(body);
  }
  void on_finish_impl(error_code&) override {}

  // Always claims the whole piece, or the parser would offer the rest again. With keep 100 and 80
  // bytes held, a piece of 50 stores 20, brings the count to 130 and marks the body as cut.
  size_t take(beast::string_view body) {
    out_.bytes += static_cast<int64_t>(body.size());
    if (out_.body.size() < keep_)
      out_.body.append(body.data(), std::min(body.size(), keep_ - out_.body.size()));
    if (static_cast<size_t>(out_.bytes) > keep_) out_.cut = true;
    return body.size();
  }

  Exchange& out_;
  size_t keep_;
};

bool expectsContinue(const bhttp::request<bhttp::string_body>& msg) {
  auto it = msg.find(bhttp::field::expect);
  return it != msg.end() && beast::iequals(it->value(), "100-continue");
}

// The request's head as it goes on the wire, appended to out.
void headText(const bhttp::request<bhttp::string_body>& msg, std::string& out) {
  out.append(msg.method_string());
  out += ' ';
  out.append(msg.target());
  out += " HTTP/1.1\r\n";  // the only version the client sends
  for (const auto& f : msg) {
    out.append(f.name_string());
    out += ": ";
    out.append(f.value());
    out += "\r\n";
  }
  out += "\r\n";
}

// Sends a request that needs no serializer (no chunks, no wait for a go-ahead) on a plain
// socket: the head goes into the connection's own storage, and head and body are written at
// once without a wait when the socket takes them, as it nearly always does.
asio::awaitable<error_code> sendPlain(tcp::socket& s, Conn& c,
                                      const bhttp::request<bhttp::string_body>& msg) {
  std::string& out = c.head;
  // Clearing keeps the capacity, so later requests on this connection seldom allocate for their
  // head.
  out.clear();
  headText(msg, out);
  const std::string& body = msg.body();
  size_t total = out.size() + body.size(), done = 0;
  // Head and body less what is already sent: with a head of 200 bytes, a body of 50 and 220 done,
  // the first buffer is empty and the second starts at byte 20.
  auto rest = [&] {
    std::array<asio::const_buffer, 2> b{asio::buffer(out), asio::buffer(body)};
    size_t skip = done;
    for (auto& x : b) {
      size_t k = std::min(skip, x.size());
      x += k;
      skip -= k;
    }
    return b;
  };
  error_code ec;
  // Without non-blocking mode write_some would hold up the io thread when the socket's buffer is
  // full.
  if (!s.non_blocking()) s.non_blocking(true, ec);
  while (!ec && done < total) {
    size_t n = s.write_some(rest(), ec);
    done += n;
  }
  // The socket takes no more for now, so the unsent rest is awaited. Any other error is returned
  // as it is.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    auto [wec, wn] = co_await asio::async_write(s, rest(), tuple_awaitable);
    ec = wec;
  }
  co_return ec;
}

class FramingCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http.async.framing"; }
  std::string message(int) const override { return kChunkFramingTooLong; }
};

error_code framingTooLong() {
  static const FramingCategory c;
  // The value must not be 0, which would read as success.
  return error_code(1, c);
}

// Reads into the parser until its head (or, with `whole`, its message) is complete, as Beast's
// reads do, but on the connection's own buffer without a composed operation per call: the end
// of the stream completes a message that runs to it, and is "end of stream" before any byte.
// Past the head, what the parser leaves unread is framing whose end it awaits, held up to
// kMaxChunkFraming. The hop's deadline is checked on every pass: a peer that keeps sending
// completes each read at once, and the guard's timer may wait behind those completions.
template <class Stream>
asio::awaitable<error_code> readInto(Stream& s, beast::flat_buffer& buf,
                                     bhttp::basic_parser<false>& p, bool whole, const Hop& h) {
  for (;;) {
    if (whole ? p.is_done() : p.is_header_done()) co_return error_code{};
    error_code ec;
    if (buf.size() > 0) {
      // "Need more" is not a failure here. Whenever the parser consumed something it is asked
      // again, as the buffer may hold the next piece already; a read follows only once it consumes
      // nothing.
      size_t n = p.put(buf.data(), ec);
      buf.consume(n);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (n > 0) continue;
      if (p.is_header_done() && buf.size() > kMaxChunkFraming) co_return framingTooLong();
    }
    if (std::chrono::steady_clock::now() >= h.call->deadline) {
      // Firing records the reason and closes the socket, so the caller's interrupted() reports the
      // deadline whatever code is returned here.
      h.guard->fire(Fired::Deadline);
      co_return asio::error::timed_out;
    }
    auto [rec, rn] = co_await s.async_read_some(buf.prepare(16384), tuple_awaitable);
    buf.commit(rn);
    if (rec == asio::error::eof) {
      if (!p.got_some()) co_return bhttp::error::end_of_stream;
      // A body that runs to the end of the stream is complete now. One with an announced length
      // still open gives an error, which exchange() words as "unexpected EOF".
      p.put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
  }
}

// One HTTP/1.1 request and its answer on an open connection. Failures are left in `out` and not
// returned: `err` up to the end of the final head, `bodyErr` after it. The caller clears the
// guard's cancel function, since the early returns leave it set.
template <class Stream>
asio::awaitable<void> exchange(Stream& s, Conn& c, Hop h, bhttp::request<bhttp::string_body>& msg,
                               bool head, size_t keep, const ErrPrefix& pre, Exchange& out) {
  auto interrupted = [&]() -> std::optional<Error> {
    switch (h.guard->fired()) {
      case Fired::Deadline:
        return KindError(pre + "context deadline exceeded", ErrorKind::Timeout);
      case Fired::Stopped:
        return KindError(pre + "context canceled", ErrorKind::Cancelled);
      default:
        return std::nullopt;
    }
  };
  // Records a failed write and tells the caller to stop. The guard's reason takes precedence over
  // the socket's error.
  auto writeFailed = [&](error_code ec) {
    if (auto e = interrupted())
      out.err = e;
    else if (ec)
      out.err = KindError(pre + "write tcp: " + ec.message(), ErrorKind::Network);
    return out.err.has_value();
  };
  h.guard->onCancel([&c] { c.close(); });
  // With "Expect: 100-continue" the body waits for the server's go-ahead, a final answer (then
  // it is never sent), or a second without either.
  bool bodyPending = !msg.body().empty() && expectsContinue(msg);
  // Outlives the header write because the serializer remembers how far it got: the later write of
  // the same object sends just the body.
  std::optional<bhttp::request_serializer<bhttp::string_body>> sr;
  bool plain = false;
  // Compiled per stream type: sendPlain takes a bare socket only, so the TLS version must not
  // contain the call.
  if constexpr (std::is_same_v<Stream, tcp::socket>) plain = !bodyPending && !msg.chunked();
  if (plain) {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
      if (writeFailed(co_await sendPlain(s, c, msg))) co_return;
  } else if (bodyPending) {
    sr.emplace(msg);
    auto [wec, wn] = co_await bhttp::async_write_header(s, *sr, tuple_awaitable);
    if (writeFailed(wec)) co_return;
    // Bytes already in the buffer count as an answer, and a wait on the socket would not notice
    // them.
    bool answered = c.buf.size() > 0;
    if (!answered) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, h.impl->opts.continueWait);
      // Waits for the socket to become readable without taking bytes, which are left for the loop
      // below. Whichever side finishes first cancels the other; index 0 is the socket.
      auto which = co_await (
          beast::get_lowest_layer(s).async_wait(tcp::socket::wait_read, tuple_awaitable) ||
          timer.async_wait(tuple_awaitable));
      if (auto e = interrupted()) {
        out.err = e;
        co_return;
      }
      answered = which.index() == 0;
    }
    if (!answered) {
      // The server stayed silent, so the body goes out now. Clearing the flag keeps a late 100
      // from sending it a second time.
      bodyPending = false;
      auto [bec, bn] = co_await bhttp::async_write(s, *sr, tuple_awaitable);
      if (writeFailed(bec)) co_return;
    }
  } else {
    sr.emplace(msg);
    auto [wec, wn] = co_await bhttp::async_write(s, *sr, tuple_awaitable);
    if (writeFailed(wec)) co_return;
  }

  std::optional<responseReader> parser;
  for (;;) {
    // Reads only when nothing is left over: the final answer may have come in the same read as an
    // interim one, and waiting for more would then hang.
    if (c.buf.size() == 0) {
      auto [rec, n] = co_await s.async_read_some(c.buf.prepare(16384), tuple_awaitable);
      c.buf.commit(n);
      if (auto e = interrupted()) {
        out.err = e;
        co_return;
      }
      if (rec) {
        // Closed before a byte of this answer. On a reused connection with nothing received,
        // Client::Do takes this as a stale connection and tries again.
        if (rec == asio::error::eof || rec == ssl::error::stream_truncated)
          out.err = KindError(pre + "EOF", ErrorKind::Other);
        else
          out.err = KindError(pre + "read tcp: " + rec.message(), ErrorKind::Network);
        co_return;
      }
    }
    out.gotBytes = true;
    if (h.call->trace && !h.call->trace->firstByte)
      h.call->trace->firstByte = std::chrono::steady_clock::now();

    parser.emplace(out, keep);
    // An answer to HEAD may announce a length but carries no body; without this the parser would
    // wait for one.
    if (head) parser->skip(true);
    auto hec = co_await readInto(s, c.buf, *parser, false, h);
    if (auto e = interrupted()) {
      out.err = e;
      co_return;
    }
    if (hec) {
      out.err = KindError(pre + "malformed HTTP response: " + hec.message(), ErrorKind::Other);
      co_return;
    }
    // Of the 1xx codes only 101 counts as final, because no further HTTP answer follows a switch
    // of protocols.
    int status = parser->status;
    // An interim answer (100 Continue, 103 Early Hints): the final one follows it.
    if (status < 100 || status >= 200 || status == 101) break;
    if (status == 100 && bodyPending) {
      bodyPending = false;
      auto [bec, bn] = co_await bhttp::async_write(s, *sr, tuple_awaitable);
      if (writeFailed(bec)) co_return;
    }
  }
  auto& p = *parser;
  out.status = p.status;
  if (!p.is_done()) {
    auto bec = co_await readInto(s, c.buf, p, true, h);
    if (auto e = interrupted()) {
      // interrupted() puts the prefix in front, and a body error is kept without it: Client::Do
      // adds it again when it turns such an error into the request's.
      out.bodyErr = KindError(e->message().substr(pre.size()), KindOf(*e));
    } else if (bec) {
      std::string why = bec == asio::error::eof || bec == bhttp::error::partial_message
                            ? "unexpected EOF"
                            : bec.message();
      out.bodyErr = KindError(why, ErrorKind::Network);
    }
  }
  h.guard->onCancel(nullptr);
  // A body announced and never sent leaves the connection out of step: it is not reused.
  out.reusable = !out.bodyErr && !bodyPending && p.is_done() && p.keep_alive() &&
                 h.guard->fired() == Fired::None;
}

// One request on an HTTP/2 connection: the message's head as pseudo-headers and fields, its
// body as DATA frames, and the response read until its stream closes.
asio::awaitable<void> exchangeH2(Conn& c, Hop h, bhttp::request<bhttp::string_body>& msg,
                                 size_t keep, const ErrPrefix& pre, Exchange& out) {
  auto& s = *c.tls;
  H2& x = *c.h2;
  auto interrupted = [&]() -> std::optional<Error> {
    switch (h.guard->fired()) {
      case Fired::Deadline:
        return KindError(pre + "context deadline exceeded", ErrorKind::Timeout);
      case Fired::Stopped:
        return KindError(pre + "context canceled", ErrorKind::Cancelled);
      default:
        return std::nullopt;
    }
  };
  // Before the final head a failure is the request's; after it, the body's.
  auto failed = [&](Error e) {
    if (x.status != 0)
      out.bodyErr =
          KindError(e.message().substr(std::min(pre.size(), e.message().size())), KindOf(e));
    else
      out.err = std::move(e);
  };
  h.guard->onCancel([&c] { c.close(); });
  // The session serves one request after another, so all that describes the stream is reset. With
  // -1 no callback matches until the new id is known.
  x.stream = -1;
  x.closed = x.interim = false;
  x.resetCode = 0;
  x.status = 0;
  x.headers.clear();
  x.body.clear();
  x.keep = keep;
  x.bytes = 0;
  // Borrowed: readBody copies from the message during the send loop, so the message must not
  // change or go away before this returns.
  x.reqBody = &msg.body();
  x.reqOff = 0;

  // Names in lower case; the fields that only mean something to one HTTP/1.1 hop stay out.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", std::string(msg.method_string())},
      {":scheme", "https"},
      {":authority", std::string(msg[bhttp::field::host])},
      {":path", std::string(msg.target())}};
  for (const auto& f : msg) {
    std::string n(f.name_string());
    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (n == "host" || n == "connection" || n == "keep-alive" || n == "proxy-connection" ||
        n == "transfer-encoding" || n == "upgrade" || n == "te")
      continue;
    fields.emplace_back(std::move(n), std::string(f.value()));
  }
  // The entries point into the strings of `fields`, which may not grow or change until the request
  // is submitted.
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                   n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider body{};
  body.read_callback = H2::readBody;
  // Copies names and values and queues the request without sending. Without a body provider the
  // header frame itself ends the sending side.
  int32_t id = nghttp2_submit_request(x.session, nullptr, nva.data(), nva.size(),
                                      msg.body().empty() ? nullptr : &body, nullptr);
  if (id < 0) {
    out.err = KindError(pre + "http2: " + nghttp2_strerror(id), ErrorKind::Other);
    co_return;
  }
  x.stream = id;

  char buf[16384];
  // Alternates between sending all that nghttp2 has queued and reading once. Both are needed in
  // turn: a large body stalls when the peer's window is used up and goes on only after a window
  // update has been read.
  while (true) {
    while (true) {
      const uint8_t* data = nullptr;
      // Yields one piece at a time, valid until the next call, hence written out completely before
      // asking again. 0 means there is nothing to send at present.
      ssize_t n = nghttp2_session_mem_send(x.session, &data);
      if (n < 0) {
        failed(
            KindError(pre + "http2: " + nghttp2_strerror(static_cast<int>(n)), ErrorKind::Other));
        co_return;
      }
      if (n == 0) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data, static_cast<size_t>(n)),
                                                  tuple_awaitable);
      if (auto e = interrupted()) {
        failed(*e);
        co_return;
      }
      if (wec) {
        failed(KindError(pre + "write tcp: " + wec.message(), ErrorKind::Network));
        co_return;
      }
    }
    // Tested after the sending, so that replies nghttp2 queued during the last read, such as a
    // settings acknowledgement, still go out.
    if (x.closed) break;
    // The server is shutting down and the session expects no more input, so another read could
    // only wait for the end of the stream.
    if (x.goaway && !nghttp2_session_want_read(x.session)) {
      failed(
          KindError(pre + "http2: server sent GOAWAY and closed the connection", ErrorKind::Other));
      co_return;
    }
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
    if (auto e = interrupted()) {
      failed(*e);
      co_return;
    }
    if (rec) {
      failed(rec == asio::error::eof || rec == ssl::error::stream_truncated
                 ? KindError(pre + (x.status != 0 ? "unexpected EOF" : "EOF"), ErrorKind::Other)
                 : KindError(pre + "read tcp: " + rec.message(), ErrorKind::Network));
      co_return;
    }
    // Runs the H2 callbacks before it returns, so status, headers, body and `closed` are up to
    // date on the lines that follow.
    ssize_t r = nghttp2_session_mem_recv(x.session, reinterpret_cast<const uint8_t*>(buf), n);
    // The first byte of the answer, not of the server's settings.
    if (h.call->trace && !h.call->trace->firstByte && (x.status != 0 || x.interim))
      h.call->trace->firstByte = std::chrono::steady_clock::now();
    out.gotBytes = out.gotBytes || x.status != 0 || x.bytes > 0;
    if (r < 0) {
      failed(KindError(pre + "http2: " + nghttp2_strerror(static_cast<int>(r)), ErrorKind::Other));
      co_return;
    }
  }
  h.guard->onCancel(nullptr);
  out.gotBytes = true;
  // The stream ended without a final status; the name of the reset code is the only explanation
  // there is.
  if (x.status == 0) {
    out.err = KindError(pre + "http2: stream closed without a response (" +
                            nghttp2_http2_strerror(x.resetCode) + ")",
                        ErrorKind::Other);
    co_return;
  }
  out.status = x.status;
  // HTTP/2 sends no reason phrase, so the customary one for the status is filled in.
  out.reason = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(x.status)));
  out.headers = std::move(x.headers);
  out.body = std::move(x.body);
  out.bytes = x.bytes;
  out.cut = static_cast<size_t>(x.bytes) > keep;
  if (x.resetCode != 0)
    out.bodyErr = KindError(std::string("stream error: ") + nghttp2_http2_strerror(x.resetCode),
                            ErrorKind::Network);
  // A session that no longer wants to read is finished and cannot carry another request, even if
  // this one went well.
  out.reusable = !out.bodyErr && !x.goaway && h.guard->fired() == Fired::None &&
                 nghttp2_session_want_read(x.session) != 0;
}

// A hop's message up to its cookie: the method, the target (the whole URL for a proxy), the
// caller's headers in order and Host unless they name one (hostSet).
bhttp::request<bhttp::string_body> hopMessage(const Client::Impl& impl, const std::string& method,
                                              const URL& url, const HeaderList& headers,
                                              bool& hostSet) {
  bhttp::verb verb = bhttp::string_to_verb(method);
  bhttp::request<bhttp::string_body> msg;
  if (verb == bhttp::verb::unknown)
    msg.method_string(method);
  else
    msg.method(verb);
  auto proxy = impl.proxyFor(url);
  // A proxy needs the whole URL to know where plain http should go. For https the tunnel already
  // leads to the origin, so the usual target is sent.
  msg.target(proxy && !url.tls() ? url.text : url.target);
  msg.version(11);
  hostSet = false;
  for (const auto& [k, v] : headers) {
    if (ieq(k, "Host")) hostSet = true;
    // insert keeps repeated names as separate fields, where set would leave only the last.
    msg.insert(k, v);
  }
  if (!hostSet) msg.set(bhttp::field::host, url.hostHeader());
  return msg;
}

// After the cookie: the connection's fate and the body with its length.
void finishMessage(const Client::Impl& impl, bhttp::request<bhttp::string_body>& msg,
                   const std::string& body) {
  if (!impl.opts.keepAlive) msg.set(bhttp::field::connection, "close");
  msg.body() = body;
  auto m = msg.method_string();
  // Sets the length, also for an empty POST, which then announces "Content-Length: 0". A GET
  // without a body announces nothing.
  if (!body.empty() || m == "POST" || m == "PUT" || m == "PATCH") msg.prepare_payload();
}

// An answer read elsewhere (by the caller's transport, or by the caller itself) as this hop's.
void takeAnswer(Response& got, Exchange& ex) {
  // Moves out of `got`, which is used up afterwards. `reusable` stays false, as no connection of
  // this client was involved.
  ex.status = got.status;
  ex.reason = std::move(got.reason);
  ex.headers = std::move(got.headers);
  ex.body = std::move(got.body);
  ex.bytes = got.bytes;
  ex.cut = got.cut;
  ex.bodyErr = std::move(got.bodyErr);
}

}  // namespace

Result<std::string> Client::Wire(const Request& req) const {
  auto url = ParseURL(req.url);
  if (!url) return std::unexpected(url.error());
  bool hostSet = false;
  auto msg = hopMessage(*impl_, req.method, *url, req.headers, hostSet);
  finishMessage(*impl_, msg, req.body);
  // A head followed by the raw body can express neither chunk framing nor a pause for the server's
  // go-ahead.
  if (msg.chunked() || expectsContinue(msg))
    return Fail("the request needs the client's own writer");
  std::string out;
  headText(msg, out);
  out += msg.body();
  return out;
}

asio::awaitable<Result<Response>> Client::Do(Request req, Call call) {
  auto impl = impl_;  // kept alive for the whole exchange
  auto ex = co_await asio::this_coro::executor;
  // The io_context's address serves only as an identity, so that a connection is reused just on
  // the context it was opened on.
  const void* ctxKey = &asio::query(ex, asio::execution::context);
  if (call.stop) call.deadline = call.stop->CapSteady(call.deadline);
  Lane::State* lane = call.lane ? call.lane->st_.get() : nullptr;
  Guard guard(ex, call.stop, lane);
  guard.arm(call.deadline, Fired::Deadline);

  auto first = ParseURL(req.url);
  if (!first)
    co_return std::unexpected(first.error().Wrap(MethodWord(req.method) + " \"" + req.url + "\""));
  URL url = std::move(*first);
  // The request is this call's own copy: its parts are taken, not copied.
  std::string method = std::move(req.method);
  std::string body = std::move(req.body);
  HeaderList headers = std::move(req.headers);
  // The host of the first URL. Every redirect is compared with it, not with the hop before.
  std::string origHost = url.host;
  bool firstHop = true;
  Response resp;
  int requests = 0;
  Hop h{impl.get(), &req, &guard, &call};

  while (true) {
    ErrPrefix pre(method, url.text);
    ++requests;
    bool hostSet = false, cookieSet = false;
    auto msg = hopMessage(*impl, method, url, headers, hostSet);
    if (call.jar) {
      // Asked anew on each hop, for that hop's URL. The caller's own cookies come first: "a=1" and
      // a jar's "b=2" go out as "a=1; b=2".
      std::string jc = call.jar->Header(url);
      if (!jc.empty()) {
        auto it = msg.find(bhttp::field::cookie);
        if (it != msg.end()) {
          std::string v = std::string(it->value()) + "; " + jc;
          msg.set(bhttp::field::cookie, v);
        } else {
          msg.set(bhttp::field::cookie, jc);
        }
        cookieSet = true;
      }
    }
    // The response reports the first hop's headers only, with the merged cookie in place of the
    // caller's.
    if (firstHop) {
      for (auto& [k, v] : headers)
        if (!ieq(k, "Host") && !(cookieSet && ieq(k, "Cookie"))) resp.sent.emplace_back(k, v);
      if (cookieSet) resp.sent.emplace_back("Cookie", std::string(msg[bhttp::field::cookie]));
    }
    finishMessage(*impl, msg, body);
    bool head = method == "HEAD";
    // The pool's key, written out only when the pool is asked.
    std::string key;
    const bool here = call.reachesThisMachine;
    auto poolKey = [&]() -> const std::string& {
      // Must match Lane::State::poolKey() character for character, as both name entries of the
      // same pool.
      if (key.empty()) key = url.scheme + "://" + url.hostPort() + (here ? "|here" : "");
      return key;
    };

    Exchange ex1;
    if (call.firstHop && firstHop) {
      takeAnswer(*call.firstHop, ex1);
    } else if (impl->opts.transport) {
      // The caller's round tripper carries this hop as built; redirects stay ours.
      Request hop{method, url.text, {}, body};
      for (const auto& f : msg) {
        std::string_view name = f.name_string();
        // The transport gets a Host only when the caller named one, and no length, since the body
        // goes along with the request.
        if ((ieq(name, "Host") && !hostSet) || ieq(name, "Content-Length")) continue;
        hop.headers.emplace_back(std::string(name), std::string(f.value()));
      }
      auto got = co_await impl->opts.transport->RoundTrip(hop, call);
      if (!got) co_return std::unexpected(got.error());
      takeAnswer(*got, ex1);
    }
    // Skipped when an answer is already here. The second pass exists for a reused connection that
    // turned out closed; if it fails the same way, the loop ends and the error goes to the caller.
    for (int attempt = 0; attempt < 2 && !impl->opts.transport && !(call.firstHop && firstHop);
         ++attempt) {
      ex1 = Exchange{};
      std::unique_ptr<Conn> conn;
      if (lane && lane->conn) {
        // The lane's own connection when it leads to this origin and is still fresh; another
        // one goes back to the pool.
        if (lane->holds(ctxKey, url, here) &&
            std::chrono::steady_clock::now() - lane->conn->idleSince < impl->opts.idleTimeout)
          conn = std::move(lane->conn);
        else if (lane->ctx == ctxKey)
          impl->checkin(ctxKey, lane->poolKey(), std::move(lane->conn));
        // The branches above have emptied the pointer already. What remains is a connection of
        // another io_context, which cannot be pooled under this one and is closed.
        lane->conn.reset();
      }
      if (!conn) conn = impl->checkout(ctxKey, poolKey());
      bool reused = conn != nullptr;
      if (!conn) {
        auto d = co_await dial(h, url, pre);
        if (!d) co_return std::unexpected(d.error());
        conn = std::move(*d);
      }
      if (call.trace && !call.trace->gotConn)
        call.trace->gotConn = std::chrono::steady_clock::now();
      size_t keep = call.keepBody;
      if (conn->h2)
        co_await exchangeH2(*conn, h, msg, keep, pre, ex1);
      else if (conn->tls)
        co_await exchange(*conn->tls, *conn, h, msg, head, keep, pre, ex1);
      else
        co_await exchange(conn->sock, *conn, h, msg, head, keep, pre, ex1);
      // An early return leaves the cancel function pointing at this connection, which is about to
      // be moved or destroyed.
      guard.onCancel(nullptr);
      // A retry needs all four: a failure, a connection that had been idle, no byte of an answer,
      // and a guard that has not fired. After a byte has arrived the server has surely acted on
      // the request, and repeating it could do so twice.
      if (ex1.err && reused && !ex1.gotBytes && guard.fired() == Fired::None) {
        if (call.trace) call.trace->gotConn.reset();
        continue;  // the server had closed the idle connection: once more on a new one
      }
      if (ex1.reusable) {
        // A long head grew the buffer: a kept connection keeps no more than a read's worth.
        if (conn->buf.size() == 0 && conn->buf.capacity() > kMaxChunkFraming)
          conn->buf.shrink_to_fit();
        if (lane) {
          // The pool stamps the time in checkin; a lane does not, and the freshness test of its
          // next request needs it.
          conn->idleSince = std::chrono::steady_clock::now();
          lane->keep(ctxKey, url, here, std::move(conn));
        } else {
          impl->checkin(ctxKey, poolKey(), std::move(conn));
        }
      }
      break;
    }
    if (ex1.err) co_return std::unexpected(*ex1.err);

    // Done before redirects are looked at, so a cookie set by a redirect answer already goes with
    // the next hop.
    if (call.jar) {
      std::vector<std::string> lines;
      for (const auto& [k, v] : ex1.headers)
        if (ieq(k, "Set-Cookie")) lines.push_back(v);
      if (!lines.empty()) call.jar->Store(url, lines);
    }

    int st = ex1.status;
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    std::string loc;
    for (const auto& [k, v] : ex1.headers)
      if (ieq(k, "Location")) {
        loc = v;
        break;
      }
    if (redirect && !loc.empty()) {
      // A redirect whose body broke off fails the request and is not followed.
      if (ex1.bodyErr)
        co_return std::unexpected(KindError(pre + ex1.bodyErr->message(), KindOf(*ex1.bodyErr)));
      int limit = impl->opts.maxRedirects;
      // `requests` includes the one just answered: with a limit of 3, a third answer that
      // redirects again is an error. A limit of 0 fails on the first redirect, and a negative one
      // never applies.
      if (limit >= 0 && requests >= limit)
        co_return std::unexpected(KindError(
            pre + "stopped after " + std::to_string(limit) + " redirects", ErrorKind::Other));
      auto next = ResolveURL(url, loc);
      if (!next)
        co_return std::unexpected(KindError(
            pre + "failed to parse Location header " + "\"" + loc + "\": " + next.error().message(),
            ErrorKind::Other));
      // These three turn every method but GET and HEAD into GET, and the body goes together with
      // the headers that describe it. 307 and 308 repeat method and body unchanged.
      if (st == 301 || st == 302 || st == 303) {
        if (method != "GET" && method != "HEAD") method = "GET";
        body.clear();
        std::erase_if(headers, [](const auto& kv) {
          return ieq(kv.first, "Content-Type") || ieq(kv.first, "Content-Length");
        });
      }
      // The headers are erased from the list used for all later hops, so they do not come back if
      // the chain returns to the first host.
      if (next->host != origHost) {
        // Credentials of the first host never travel to another one.
        std::erase_if(headers, [](const auto& kv) {
          return ieq(kv.first, "Authorization") || ieq(kv.first, "Cookie") ||
                 ieq(kv.first, "Proxy-Authorization") || ieq(kv.first, "Www-Authenticate");
        });
      }
      url = *next;
      firstHop = false;
      continue;
    }
    // Reached by a final answer, and also by a redirect status without a Location, which is handed
    // to the caller as it is.
    resp.status = st;
    resp.reason = std::move(ex1.reason);
    resp.headers = std::move(ex1.headers);
    resp.url = std::move(url);
    resp.body = std::move(ex1.body);
    resp.bytes = ex1.bytes;
    resp.cut = ex1.cut;
    resp.bodyErr = std::move(ex1.bodyErr);
    co_return resp;
  }
}

}  // namespace vl::http::async
