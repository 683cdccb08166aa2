#include "base/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <set>

#include "base/format.h"
#include "base/http/sniff.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

const Error& ErrServerClosed() {
  static const Error e = Error::Sentinel("http: Server closed");
  return e;
}

// ---- Listener -----------------------------------------------------------------------------

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr) {
  const std::string a(addr);
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Sprintf("listen tcp %s: %s", a, hp.error().message()));
  auto [host, port] = *hp;

  struct addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  int port_num = 0;
  if (!port.empty() && !IsDigits(port)) {
    hints.ai_flags &= ~AI_NUMERICSERV;
  }
  bool any_host = host.empty();
  if (auto ip = IP::Parse(host); ip && ip->IsUnspecified()) any_host = true;
  struct addrinfo* res = nullptr;
  std::string node = host;
  if (any_host) {
    // Every address: a dual-stack IPv6 socket, or IPv4 when the host asked for it.
    node = host == "0.0.0.0" ? "0.0.0.0" : "::";
    hints.ai_family = node == "::" ? AF_INET6 : AF_INET;
  } else {
    hints.ai_family = AF_UNSPEC;
  }
  int gai = ::getaddrinfo(node.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (gai != 0 && any_host && node == "::") {
    node = "0.0.0.0";
    hints.ai_family = AF_INET;
    gai = ::getaddrinfo(node.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  }
  if (gai != 0) {
    return Fail(Sprintf("listen tcp %s: lookup %s: %s", a, host, ::gai_strerror(gai)));
  }
  // A name listens on one of its addresses, IPv4 first.
  struct addrinfo* pick = res;
  for (auto* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    ::freeaddrinfo(res);
    return Fail(Error::FromErrno(Sprintf("listen tcp %s: socket", a), e));
  }
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    ::freeaddrinfo(res);
    return Fail(Error::FromErrno(Sprintf("listen tcp %s: bind", a), e));
  }
  ::freeaddrinfo(res);
  if (::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(Sprintf("listen tcp %s: listen", a), e));
  }
  struct sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<struct sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
    port_num = ntohs(s4->sin_port);
  } else {
    auto* s6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    port_num = ntohs(s6->sin6_port);
  }
  std::string bound = JoinHostPort(buf, std::to_string(port_num));
  return std::unique_ptr<Listener>(new Listener(fd, bound, port_num));
}

// ---- Worker threads -----------------------------------------------------------------------

namespace {

// Threads for handlers: one per running request, kept for a while after use so that busy
// servers do not create a thread per request. The pool lives for the process.
class WorkerPool {
 public:
  static WorkerPool& Get() {
    static WorkerPool* p = new WorkerPool();
    return *p;
  }

  void Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    if (idle_ > 0) {
      tasks_.push_back(std::move(task));
      idle_--;
      cv_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this, t = std::move(task)]() mutable { Loop(std::move(t)); }).detach();
  }

 private:
  void Loop(std::function<void()> task) {
    while (true) {
      task();
      task = nullptr;
      std::unique_lock lock(mu_);
      idle_++;
      bool got = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !tasks_.empty(); });
      if (!got) {
        idle_--;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
};

std::string PeerText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

}  // namespace

// ---- Connections --------------------------------------------------------------------------

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes the connection if it waits for a request (shutdown), or always when `force`.
  virtual void CloseIfIdle(bool force) = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<asio::ssl::context> ssl;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  mutable std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  bool serving = false;
  bool shutting_down = false;
  bool stopped = false;
  std::map<ConnBase*, std::weak_ptr<ConnBase>> conns;

  Context base_ctx = Context::Background();
  Context::CancelFunc cancel_all;

  void Track(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu);
    conns[c.get()] = c;
  }
  // Asks every tracked connection to close (when idle, or always with `force`). Runs outside
  // the lock: a connection may be destroyed, and untrack itself, during the call.
  void CloseConns(bool force) {
    std::vector<std::shared_ptr<ConnBase>> live;
    {
      std::lock_guard lock(mu);
      for (auto& [p, w] : conns) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) c->CloseIfIdle(force);
  }
  void Untrack(ConnBase* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down;
  }
  void Begin() {
    std::lock_guard lock(mu);
    active++;
  }
  void End() {
    std::lock_guard lock(mu);
    active--;
    cv.notify_all();
  }

  void Accept();
  void StopIO() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
    }
    work.reset();
    ioc->stop();
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
    threads.clear();
  }
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

beast::tcp_stream& Lowest(PlainStream& s) { return s; }
beast::tcp_stream& Lowest(TlsStream& s) { return s.next_layer(); }

// A hijacked plain socket: synchronous reads and writes may run on two threads at once.
class PlainNetConn : public NetConn {
 public:
  PlainNetConn(tcp::socket sock, std::string leftover, std::string remote)
      : sock_(std::move(sock)), leftover_(std::move(leftover)), remote_(std::move(remote)) {
    boost::system::error_code ec;
    sock_.non_blocking(false, ec);
  }
  ~PlainNetConn() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!leftover_.empty()) {
      size_t k = std::min(n, leftover_.size());
      std::memcpy(buf, leftover_.data(), k);
      leftover_.erase(0, k);
      return k;
    }
    boost::system::error_code ec;
    size_t k = sock_.read_some(asio::buffer(buf, n), ec);
    if (ec == asio::error::eof) return size_t{0};
    if (ec) {
      if (closed_) return Fail("use of closed network connection");
      return Fail(Error::FromCode("read tcp " + remote_, ec));
    }
    return k;
  }
  Result<void> Write(std::string_view data) override {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    if (ec) {
      if (closed_) return Fail("use of closed network connection");
      return Fail(Error::FromCode("write tcp " + remote_, ec));
    }
    return Ok();
  }
  void Close() override {
    closed_ = true;
    boost::system::error_code ec;
    // shutdown, unlike close, is safe while another thread blocks in a read.
    sock_.shutdown(tcp::socket::shutdown_both, ec);
  }
  std::string RemoteAddr() const override { return remote_; }

 private:
  tcp::socket sock_;
  std::string leftover_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

// A hijacked TLS stream: the TLS state is not safe for two threads, so reads and writes run
// as asynchronous operations on the connection's strand and the callers wait for them.
template <class Owner>
class TlsNetConn : public NetConn {
 public:
  TlsNetConn(std::shared_ptr<Owner> owner, std::string leftover, std::string remote)
      : owner_(std::move(owner)), leftover_(std::move(leftover)), remote_(std::move(remote)) {}
  ~TlsNetConn() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!leftover_.empty()) {
      size_t k = std::min(n, leftover_.size());
      std::memcpy(buf, leftover_.data(), k);
      leftover_.erase(0, k);
      return k;
    }
    std::promise<std::pair<boost::system::error_code, size_t>> p;
    auto f = p.get_future();
    asio::dispatch(owner_->stream.get_executor(), [this, buf, n, &p] {
      owner_->stream.async_read_some(asio::buffer(buf, n), [&p](boost::system::error_code ec, size_t k) {
        p.set_value({ec, k});
      });
    });
    auto [ec, k] = f.get();
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return size_t{0};
    if (ec) return Fail(Error::FromCode("read tcp " + remote_, ec));
    return k;
  }
  Result<void> Write(std::string_view data) override {
    std::promise<boost::system::error_code> p;
    auto f = p.get_future();
    asio::dispatch(owner_->stream.get_executor(), [this, data, &p] {
      asio::async_write(owner_->stream, asio::buffer(data.data(), data.size()),
                        [&p](boost::system::error_code ec, size_t) { p.set_value(ec); });
    });
    auto ec = f.get();
    if (ec) return Fail(Error::FromCode("write tcp " + remote_, ec));
    return Ok();
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    auto owner = owner_;
    asio::dispatch(owner->stream.get_executor(), [owner] {
      boost::system::error_code ec;
      beast::get_lowest_layer(owner->stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(owner->stream).close();
    });
  }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Owner> owner_;
  std::string leftover_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

template <class Stream>
class Conn;

// Reads the request body straight from the connection.
template <class Stream>
class ConnBody : public Body {
 public:
  explicit ConnBody(Conn<Stream>* c) : c_(c) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Conn<Stream>* c_;
};

template <class Stream>
class Writer;

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, Stream stream, std::string remote, bool tls)
      : srv(std::move(srv)), stream(std::move(stream)), remote(std::move(remote)), tls(tls) {}
  ~Conn() override { srv->Untrack(this); }

  void Start() {
    srv->Track(this->shared_from_this());
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Lowest(stream).expires_after(srv->opts.read_header_timeout);
      stream.async_handshake(asio::ssl::stream_base::server,
                             [self = this->shared_from_this()](boost::system::error_code ec) {
                               if (ec) return self->CloseNow();
                               self->ReadRequest(true);
                             });
    } else {
      ReadRequest(true);
    }
  }

  // On the strand: waits for the next request, first as idle, then under the header limit.
  void ReadRequest(bool first) {
    if (srv->ShuttingDown() && !first) return CloseNow();
    state = kIdle;
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      if (!first && buf.size() == 0) {
        // Idle: wait for the first byte of the next request without a header limit.
        idle_timer.emplace(stream.get_executor());
        idle_timer->expires_after(srv->opts.idle_timeout);
        idle_timer->async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
          if (!ec) {
            boost::system::error_code ignore;
            self->stream.socket().cancel(ignore);
          }
        });
        stream.socket().async_wait(tcp::socket::wait_read,
                                   [self = this->shared_from_this()](boost::system::error_code ec) {
                                     if (self->idle_timer) self->idle_timer->cancel();
                                     if (ec) return self->CloseNow();
                                     self->ReadHeader();
                                   });
        return;
      }
    } else {
      if (!first) {
        Lowest(stream).expires_after(srv->opts.idle_timeout);
        return ReadHeader(false);
      }
    }
    ReadHeader();
  }

  void ReadHeader(bool set_limit = true) {
    state = kReading;
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(srv->opts.max_header_bytes));
    parser->body_limit(boost::none);
    if (set_limit) Lowest(stream).expires_after(srv->opts.read_header_timeout);
    bhttp::async_read_header(stream, buf, *parser,
                             [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(boost::system::error_code ec) {
    Lowest(stream).expires_never();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        return Reject("431 Request Header Fields Too Large");
      }
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
        return CloseNow();
      }
      return Reject("400 Bad Request");
    }
    state = kActive;
    srv->Begin();
    WorkerPool::Get().Submit([self = this->shared_from_this()] { self->Handle(); });
  }

  // Answers a request that could not be read and closes.
  void Reject(std::string status) {
    auto text = std::make_shared<std::string>("HTTP/1.1 " + status +
                                              "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                              "Connection: close\r\n\r\n" + status);
    asio::async_write(stream, asio::buffer(*text),
                      [self = this->shared_from_this(), text](boost::system::error_code, size_t) {
                        self->CloseNow();
                      });
  }

  void CloseNow() {
    state = kClosed;
    boost::system::error_code ec;
    Lowest(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest(stream).close();
  }

  void CloseIfIdle(bool force) override {
    auto self = this->weak_from_this().lock();
    if (!self) return;
    asio::post(stream.get_executor(), [self, force] {
      if (self->state == kHijacked) return;
      if (self->state == kIdle || self->state == kReading) {
        self->CloseNow();
      } else if (self->state == kActive) {
        self->close_after_response = true;
        if (force) {
          // The handler's thread may be inside a write: shut the socket down (which that
          // thread notices) rather than closing it under its feet.
          boost::system::error_code ec;
          Lowest(self->stream).socket().shutdown(tcp::socket::shutdown_both, ec);
        }
      }
    });
  }

  // Runs on a worker thread.
  void Handle();

  std::shared_ptr<Server::Impl> srv;
  Stream stream;
  std::string remote;
  bool tls;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  std::optional<asio::steady_timer> idle_timer;
  enum State { kIdle, kReading, kActive, kHijacked, kClosed };
  std::atomic<State> state{kIdle};
  std::atomic<bool> close_after_response{false};
  bool sent_continue = false;
  bool expect_continue = false;
  bool response_started = false;
};

template <class Stream>
Result<size_t> ConnBody<Stream>::Read(char* out, size_t n) {
  auto& c = *c_;
  if (!c.parser || c.parser->is_done() || n == 0) return size_t{0};
  if (c.expect_continue && !c.sent_continue && !c.response_started) {
    c.sent_continue = true;
    boost::system::error_code ec;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(c.stream, asio::buffer(kContinue), ec);
    if (ec) return Fail(Error::FromCode("write", ec));
  }
  while (!c.parser->is_done()) {
    c.parser->get().body().data = out;
    c.parser->get().body().size = n;
    boost::system::error_code ec;
    bhttp::read_some(c.stream, c.buf, *c.parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - c.parser->get().body().size;
    if (ec) {
      if (got > 0) return got;
      if (ec == bhttp::error::partial_message || ec == asio::error::eof) return Fail("unexpected EOF");
      return Fail(Error::FromCode("reading body", ec));
    }
    if (got > 0) return got;
  }
  return size_t{0};
}

// The response writer of one request on a connection.
template <class Stream>
class Writer : public ResponseWriter {
 public:
  Writer(Conn<Stream>* c, Request* req) : c_(c), req_(req) {}

  HeaderMap& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (hijacked_ || wrote_header_) return;
    if (code < 100 || code > 999) code = 500;
    wrote_header_ = true;
    code_ = code;
    sent_header_ = header_;
    std::string cl = sent_header_.Get("Content-Length");
    if (!cl.empty() && IsDigits(cl)) declared_len_ = std::stoll(cl);
  }

  Result<size_t> Write(std::string_view data) override {
    if (hijacked_) return Fail("http: connection has been hijacked");
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowedForStatus(code_)) {
      return Fail("http: request method or response status code does not allow body");
    }
    if (failed_) return Fail(*failed_);
    if (declared_len_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_len_) {
      return Fail("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (req_->method == "HEAD") {
      head_len_ += data.size();
      return data.size();
    }
    if (!sent_) {
      buf_.append(data);
      if (buf_.size() >= kBuffer) {
        auto r = SendHead(false);
        if (!r) return Fail(r.error());
        auto b = SendBody(buf_);
        buf_.clear();
        if (!b) return Fail(b.error());
      }
      return data.size();
    }
    auto b = SendBody(data);
    if (!b) return Fail(b.error());
    return data.size();
  }

  Result<void> Flush() override {
    if (hijacked_) return Fail("http: connection has been hijacked");
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return Fail(*failed_);
    if (!sent_) {
      auto r = SendHead(false);
      if (!r) return r;
    }
    if (!buf_.empty()) {
      auto b = SendBody(buf_);
      buf_.clear();
      if (!b) return b;
    }
    return Ok();
  }

  Result<std::unique_ptr<NetConn>> Hijack() override {
    if (hijacked_) return Fail("http: connection has been hijacked");
    if (sent_) return Fail("http: response already written");
    hijacked_ = true;
    auto& c = *c_;
    c.state = Conn<Stream>::kHijacked;
    std::string leftover(static_cast<const char*>(c.buf.data().data()), c.buf.size());
    c.buf.consume(c.buf.size());
    c.srv->Untrack(&c);
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      tcp::socket sock = c.stream.release_socket();
      return std::unique_ptr<NetConn>(new PlainNetConn(std::move(sock), std::move(leftover), c.remote));
    } else {
      return std::unique_ptr<NetConn>(
          new TlsNetConn<Conn<Stream>>(c.shared_from_this(), std::move(leftover), c.remote));
    }
  }

  int Status() const override { return code_; }

  // Completes the reply after the handler returned.
  void Finish() {
    if (hijacked_) return;
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return;
    if (!sent_) {
      if (!SendHead(true)) return;
      if (!buf_.empty()) {
        if (!SendBody(buf_)) return;
        buf_.clear();
      }
    }
    if (chunked_) {
      static const std::string kEnd = "0\r\n\r\n";
      WriteRaw(kEnd);
    }
  }

  bool hijacked() const { return hijacked_; }
  bool failed() const { return failed_.has_value(); }
  bool close() const { return close_; }

 private:
  static constexpr size_t kBuffer = 4096;

  bool WriteRaw(std::string_view data) {
    boost::system::error_code ec;
    asio::write(c_->stream, asio::buffer(data.data(), data.size()), ec);
    if (ec) {
      failed_ = Error::FromCode("write tcp " + c_->remote, ec);
      close_ = true;
      return false;
    }
    return true;
  }

  Result<void> SendBody(std::string_view data) {
    if (data.empty()) return Ok();
    if (chunked_) {
      std::string head = fmt::format("{:x}\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs = {asio::buffer(head), asio::buffer(data.data(), data.size()),
                                                asio::buffer("\r\n", 2)};
      boost::system::error_code ec;
      asio::write(c_->stream, bufs, ec);
      if (ec) {
        failed_ = Error::FromCode("write tcp " + c_->remote, ec);
        close_ = true;
        return Fail(*failed_);
      }
      return Ok();
    }
    if (!WriteRaw(data)) return Fail(*failed_);
    return Ok();
  }

  Result<void> SendHead(bool final) {
    sent_ = true;
    c_->response_started = true;
    HeaderMap& h = sent_header_;
    bool body_ok = BodyAllowedForStatus(code_);
    bool head = req_->method == "HEAD";
    bool has_te = h.Has("Transfer-Encoding");
    if (!h.Has("Date")) h.Set("Date", FormatHTTPDate(Now()));
    if (body_ok && !h.Has("Content-Type") && !has_te && !buf_.empty()) {
      h.Set("Content-Type", std::string(DetectContentType(buf_)));
    }
    if (!body_ok) {
      h.Del("Transfer-Encoding");
      if (code_ == 204) h.Del("Content-Length");
    }
    if (final && body_ok && !has_te && !h.Has("Content-Length") && (!head || head_len_ > 0)) {
      h.Set("Content-Length", std::to_string(head ? head_len_ : buf_.size()));
    }
    bool keep_alive = c_->parser->get().keep_alive() && !c_->close_after_response && !req_->close_after &&
                      !EqualFoldASCII(h.Get("Connection"), "close");
    if (body_ok && !head && !h.Has("Content-Length") && !has_te) {
      if (req_->proto_minor >= 1) {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      } else {
        keep_alive = false;  // the end of the body is the end of the connection
      }
    }
    if (!keep_alive) {
      close_ = true;
      h.Set("Connection", "close");
    } else if (req_->proto_minor == 0) {
      h.Set("Connection", "keep-alive");
    }
    std::string_view reason = StatusText(code_);
    std::string out = "HTTP/1.1 " + std::to_string(code_) + " " +
                      (reason.empty() ? "status code " + std::to_string(code_) : std::string(reason)) + "\r\n";
    for (const auto& [k, vs] : h.entries()) {
      for (const auto& v : vs) {
        // A value with a line break would smuggle a header; drop it.
        if (v.find_first_of("\r\n") != std::string::npos) continue;
        out += k + ": " + v + "\r\n";
      }
    }
    out += "\r\n";
    if (!WriteRaw(out)) return Fail(*failed_);
    return Ok();
  }

  Conn<Stream>* c_;
  Request* req_;
  HeaderMap header_;
  HeaderMap sent_header_;
  int code_ = 0;
  bool wrote_header_ = false;
  bool sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool close_ = false;
  int64_t declared_len_ = -1;
  int64_t written_ = 0;
  size_t head_len_ = 0;
  std::string buf_;
  std::optional<Error> failed_;
};

template <class Stream>
void Conn<Stream>::Handle() {
  auto& msg = parser->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto_minor = msg.version() % 10;
  for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
  req.host = std::string(msg[bhttp::field::host]);
  req.remote_addr = remote;
  req.tls = tls;
  if (auto cl = parser->content_length()) req.content_length = static_cast<int64_t>(*cl);
  else if (!parser->chunked()) req.content_length = 0;
  expect_continue = EqualFoldASCII(req.header.Get("Expect"), "100-continue") && req.proto_minor >= 1;
  sent_continue = false;
  response_started = false;

  std::string_view target = req.target;
  bool bad = false;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t scheme_end = target.find("://") + 3;
    size_t slash = target.find('/', scheme_end);
    if (req.host.empty()) req.host = std::string(target.substr(scheme_end, slash - scheme_end));
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  std::string_view p, q;
  Cut(target, "?", &p, &q);
  req.raw_path = std::string(p);
  req.raw_query = std::string(q);
  if (auto dec = Unescape(p, false)) req.path = *dec;
  else bad = true;
  if (req.path.empty() && req.target != "*") bad = req.method != "OPTIONS";
  req.SetBody(std::make_unique<ConnBody<Stream>>(this));

  auto [ctx, cancel] = Context::WithCancel(srv->base_ctx);
  req.ctx = ctx;
  Writer<Stream> w(this, &req);
  if (bad) {
    w.Header().Set("Connection", "close");
    PlainError(w, "400 Bad Request", 400);
  } else {
    try {
      srv->handler(w, req);
    } catch (const std::exception& e) {
      log::Printf("http: panic serving %s: %s", remote, e.what());
      if (!w.hijacked()) CloseNow();
      cancel();
      srv->End();
      return;
    }
  }
  if (w.hijacked()) {
    cancel();
    srv->End();
    return;
  }
  w.Finish();
  cancel();

  bool keep = !w.close() && !w.failed() && !req.close_after && !close_after_response;
  if (keep && !parser->is_done()) {
    // Drain a small unread body so the connection can carry the next request.
    char scratch[16384];
    size_t drained = 0;
    while (!parser->is_done() && drained < (256u << 10)) {
      auto r = req.Read(scratch, sizeof scratch);
      if (!r || *r == 0) break;
      drained += *r;
    }
    keep = parser->is_done();
  }
  srv->End();
  auto self = this->shared_from_this();
  if (!keep || srv->ShuttingDown()) {
    asio::post(stream.get_executor(), [self] { self->CloseNow(); });
    return;
  }
  asio::post(stream.get_executor(), [self] { self->ReadRequest(false); });
}

}  // namespace

void Server::Impl::Accept() {
  acceptor->async_accept(asio::make_strand(*ioc), [self = shared_from_this()](boost::system::error_code ec,
                                                                            tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
      // Out of descriptors and the like: try again shortly instead of spinning.
      auto t = std::make_shared<asio::steady_timer>(*self->ioc, std::chrono::milliseconds(50));
      t->async_wait([self, t](boost::system::error_code) {
        if (self->acceptor->is_open()) self->Accept();
      });
      return;
    }
    boost::system::error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    std::string remote = "unknown";
    auto ep = sock.remote_endpoint(ignore);
    if (!ignore) remote = PeerText(ep);
    if (self->ssl) {
      auto c = std::make_shared<Conn<TlsStream>>(self, TlsStream(beast::tcp_stream(std::move(sock)), *self->ssl),
                                                 remote, true);
      c->Start();
    } else {
      auto c = std::make_shared<Conn<PlainStream>>(self, PlainStream(std::move(sock)), remote, false);
      c->Start();
    }
    self->Accept();
  });
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(opts);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  impl_->base_ctx = ctx;
  impl_->cancel_all = cancel;
}

Server::~Server() {
  Close();
  impl_->StopIO();
  // Destroying the I/O context destroys the handlers still queued in it, and with them the
  // connections they keep alive.
  impl_->acceptor.reset();
  impl_->ioc.reset();
}

Result<void> Server::Serve(Listener& ln) {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.shutting_down) return Fail(ErrServerClosed());
  }
  if (!im.opts.cert_file.empty() && !im.opts.key_file.empty()) {
    try {
      im.ssl.emplace(asio::ssl::context::tls_server);
      im.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1);
      im.ssl->use_certificate_chain_file(im.opts.cert_file);
      im.ssl->use_private_key_file(im.opts.key_file, asio::ssl::context::pem);
    } catch (const std::exception& e) {
      im.ssl.reset();
      return Fail(Sprintf("tls: loading %s and %s: %s", im.opts.cert_file, im.opts.key_file, e.what()));
    }
  }
  int fd = ln.Release();
  if (fd < 0) return Fail("http: listener already used");
  struct sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
  im.acceptor = std::make_unique<tcp::acceptor>(*im.ioc);
  boost::system::error_code ec;
  im.acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error::FromCode("http: adopting the listener", ec));
  }
  im.work.emplace(im.ioc->get_executor());
  im.Accept();
  int n = std::max(1, im.opts.io_threads);
  for (int i = 0; i < n; i++) {
    im.threads.emplace_back([impl = impl_] { impl->ioc->run(); });
  }
  std::unique_lock lock(im.mu);
  im.serving = true;
  im.cv.wait(lock, [&] { return im.shutting_down; });
  return Fail(ErrServerClosed());
}

Result<void> Server::Shutdown(Duration limit) {
  auto& im = *impl_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(im.mu);
    im.shutting_down = true;
    im.cv.notify_all();
  }
  if (im.acceptor) {
    asio::post(*im.ioc, [impl = impl_] {
      boost::system::error_code ec;
      impl->acceptor->close(ec);
    });
  }
  im.CloseConns(false);
  std::unique_lock lock(im.mu);
  bool done = im.cv.wait_until(lock, deadline, [&] { return im.active == 0; });
  lock.unlock();
  if (!done) return Fail(Context::DeadlineExceeded());
  return Ok();
}

void Server::Close() {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    im.shutting_down = true;
    im.cv.notify_all();
  }
  im.CloseConns(true);
  if (im.acceptor) {
    asio::post(*im.ioc, [impl = impl_] {
      boost::system::error_code ec;
      impl->acceptor->close(ec);
    });
  }
  im.cancel_all();
}

int Server::ActiveRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->active;
}

}  // namespace vl::http
