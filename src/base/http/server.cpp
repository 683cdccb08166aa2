#include "base/http/server.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/tcp.h>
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

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

}  // namespace

// ---- Sockets ------------------------------------------------------------------------------

namespace {

// A connected socket in non-blocking mode, read and written synchronously by the connection's
// own thread. Reads wait with poll() up to the current deadline, so the header and idle limits
// need no timer thread. It has the shape of a synchronous stream, so Beast's parser and the TLS
// layer work on it directly.
class FdSocket {
 public:
  using executor_type = asio::io_context::executor_type;
  using lowest_layer_type = FdSocket;

  explicit FdSocket(int fd) : fd_(fd) {}
  FdSocket(FdSocket&& o) noexcept : fd_(o.fd_), deadline_(o.deadline_), nowait_(o.nowait_) { o.fd_ = -1; }

  executor_type get_executor() { return Executors().get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }
  // With nowait, a read that would block fails with would_block instead of waiting.
  void SetNoWait(bool v) { nowait_ = v; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return ReadInto(static_cast<char*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      return WriteFrom(static_cast<const char*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits until the socket is readable or `timeout` passes; false on time-out.
  bool WaitReadable(Duration timeout) const {
    struct pollfd p{fd_, POLLIN, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    while (true) {
      int n = ::poll(&p, 1, static_cast<int>(ms));
      if (n < 0 && errno == EINTR) continue;
      return n != 0;
    }
  }

 private:
  static asio::io_context& Executors() {
    static asio::io_context* io = new asio::io_context();
    return *io;
  }

  size_t ReadInto(char* data, size_t n, boost::system::error_code& ec) {
    while (true) {
      ssize_t r = ::read(fd_, data, n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (nowait_) {
        ec = asio::error::would_block;
        return 0;
      }
      int ms = -1;
      if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return 0;
        }
        ms = static_cast<int>(left.count()) + 1;
      }
      struct pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, ms);
      if (pr == 0) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }

  size_t WriteFrom(const char* data, size_t n, boost::system::error_code& ec) {
    while (true) {
      ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      struct pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
    }
  }

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool nowait_ = false;
};

using PlainStream = FdSocket;
using TlsStream = asio::ssl::stream<FdSocket>;

FdSocket& Lowest(PlainStream& s) { return s; }
FdSocket& Lowest(TlsStream& s) { return s.next_layer(); }

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
  }
}

// A hijacked plain socket: one reader and one writer thread may use it at once.
class PlainNetConn : public NetConn {
 public:
  PlainNetConn(int fd, std::string leftover, std::string remote)
      : fd_(fd), leftover_(std::move(leftover)), remote_(std::move(remote)) {}
  ~PlainNetConn() override { CloseFd(fd_); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!leftover_.empty()) {
      size_t k = std::min(n, leftover_.size());
      std::memcpy(buf, leftover_.data(), k);
      leftover_.erase(0, k);
      return k;
    }
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (closed_) return Fail("use of closed network connection");
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno("read tcp " + remote_, errno));
      struct pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
    }
  }
  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (closed_) return Fail("use of closed network connection");
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno("write tcp " + remote_, errno));
      struct pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
    }
    return Ok();
  }
  void Close() override {
    closed_ = true;
    // shutdown, unlike close, is safe while another thread waits on the socket.
    ::shutdown(fd_, SHUT_RDWR);
  }
  std::string RemoteAddr() const override { return remote_; }

 private:
  int fd_;
  std::string leftover_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// ---- Connections --------------------------------------------------------------------------

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes the connection if it waits for a request (shutdown), or always when `force`.
  virtual void CloseIfIdle(bool force) = 0;
};

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  std::optional<asio::ssl::context> ssl;
  int wake_fd = -1;

  mutable std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  bool shutting_down = false;
  std::map<ConnBase*, std::weak_ptr<ConnBase>> conns;

  Context base_ctx = Context::Background();
  Context::CancelFunc cancel_all;

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void Track(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu);
    conns[c.get()] = c;
  }
  void Untrack(ConnBase* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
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
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
};

namespace {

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

// A hijacked TLS stream: the TLS state is not safe for two threads, so reads and writes take
// turns under a lock, and a reader waits for the socket outside it.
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
    while (true) {
      boost::system::error_code ec;
      size_t k;
      {
        std::lock_guard lock(mu_);
        owner_->stream.next_layer().SetNoWait(true);
        k = owner_->stream.read_some(asio::buffer(buf, n), ec);
        owner_->stream.next_layer().SetNoWait(false);
      }
      if (!ec) return k;
      if (ec == asio::error::would_block) {
        if (closed_) return Fail("use of closed network connection");
        struct pollfd p{owner_->stream.next_layer().fd(), POLLIN, 0};
        ::poll(&p, 1, -1);
        if (closed_) return Fail("use of closed network connection");
        continue;
      }
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return size_t{0};
      return Fail(Error::FromCode("read tcp " + remote_, ec));
    }
  }
  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    boost::system::error_code ec;
    asio::write(owner_->stream, asio::buffer(data.data(), data.size()), ec);
    if (ec) return Fail(Error::FromCode("write tcp " + remote_, ec));
    return Ok();
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(owner_->stream.next_layer().fd(), SHUT_RDWR);
  }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Owner> owner_;
  std::mutex mu_;
  std::string leftover_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, Stream stream, std::string remote, bool tls)
      : srv(std::move(srv)), stream(std::move(stream)), remote(std::move(remote)), tls(tls) {}
  ~Conn() override {
    srv->Untrack(this);
    int fd = Lowest(stream).release();
    CloseFd(fd);
  }

  // The whole life of the connection, on its own worker thread.
  void Run() {
    srv->Track(this->shared_from_this());
    auto& sock = Lowest(stream);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      sock.SetDeadline(std::chrono::steady_clock::now() + srv->opts.read_header_timeout);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      sock.SetDeadline(std::nullopt);
      if (ec) return;
    }
    bool first = true;
    while (true) {
      if (!SetState(kIdle)) return;
      if (!first) {
        if (srv->ShuttingDown()) return;
        if (buf.size() == 0 && !Pending() && !sock.WaitReadable(srv->opts.idle_timeout)) return;
      }
      if (!SetState(kReading)) return;
      parser.emplace();
      parser->header_limit(static_cast<uint32_t>(srv->opts.max_header_bytes));
      parser->body_limit(boost::none);
      sock.SetDeadline(std::chrono::steady_clock::now() + srv->opts.read_header_timeout);
      boost::system::error_code ec;
      bhttp::read_header(stream, buf, *parser, ec);
      sock.SetDeadline(std::nullopt);
      if (ec) {
        if (ec == bhttp::error::header_limit) return Reject("431 Request Header Fields Too Large");
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
            ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
            ec.category() == boost::system::system_category() || ec.category() == asio::error::get_ssl_category()) {
          return;
        }
        return Reject("400 Bad Request");
      }
      if (!SetState(kActive)) return;
      srv->Begin();
      bool keep = Handle();
      srv->End();
      if (hijacked) return;
      if (!keep) return;
      first = false;
    }
  }

  void CloseIfIdle(bool force) override {
    std::lock_guard lock(state_mu_);
    if (state_ == kHijacked || state_ == kClosed) return;
    if (state_ == kIdle || state_ == kReading || force) {
      closing_ = true;
      // Wakes the connection's thread out of its wait or its read.
      ::shutdown(Lowest(stream).fd(), SHUT_RDWR);
    } else {
      close_after_response = true;
    }
  }

  // Moves to a state; false when the connection was closed meanwhile.
  bool SetState(int s) {
    std::lock_guard lock(state_mu_);
    if (closing_) return false;
    state_ = s;
    return true;
  }
  void MarkHijacked() {
    std::lock_guard lock(state_mu_);
    state_ = kHijacked;
  }

  bool Pending() {
    if constexpr (std::is_same_v<Stream, TlsStream>) return SSL_pending(stream.native_handle()) > 0;
    return false;
  }

  void Reject(const std::string& status) {
    std::string text = "HTTP/1.1 " + status +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(text), ec);
  }

  // Runs the handler; gives whether the connection can carry another request.
  bool Handle();

  enum { kIdle, kReading, kActive, kHijacked, kClosed };

  std::shared_ptr<Server::Impl> srv;
  Stream stream;
  std::string remote;
  bool tls;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  std::atomic<bool> close_after_response{false};
  bool hijacked = false;
  bool sent_continue = false;
  bool expect_continue = false;
  bool response_started = false;

 private:
  std::mutex state_mu_;
  int state_ = kIdle;
  bool closing_ = false;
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
    c.hijacked = true;
    c.MarkHijacked();
    std::string leftover(static_cast<const char*>(c.buf.data().data()), c.buf.size());
    c.buf.consume(c.buf.size());
    c.srv->Untrack(&c);
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      int fd = c.stream.release();
      return std::unique_ptr<NetConn>(new PlainNetConn(fd, std::move(leftover), c.remote));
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
bool Conn<Stream>::Handle() {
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
      cancel();
      return false;
    }
  }
  if (w.hijacked()) {
    cancel();
    return false;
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
  return keep && !srv->ShuttingDown();
}

}  // namespace

// ---- Server -------------------------------------------------------------------------------

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(opts);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  impl_->base_ctx = ctx;
  impl_->cancel_all = cancel;
}

Server::~Server() { Close(); }

Result<void> Server::Serve(Listener& ln) {
  auto impl = impl_;
  auto& im = *impl;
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
  int lfd = ln.Release();
  if (lfd < 0) return Fail("http: listener already used");
  ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
  while (true) {
    struct pollfd fds[2] = {{lfd, POLLIN, 0}, {im.wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) break;
    if (im.ShuttingDown()) break;
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    struct sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int cfd = ::accept4(lfd, reinterpret_cast<struct sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: wait a little instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = "unknown";
    char host[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
      auto* s4 = reinterpret_cast<struct sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
      remote = JoinHostPort(host, std::to_string(ntohs(s4->sin_port)));
    } else if (ss.ss_family == AF_INET6) {
      auto* s6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
      auto ip = IP::Parse(host);
      remote = JoinHostPort(ip ? ip->String() : std::string(host), std::to_string(ntohs(s6->sin6_port)));
    }
    if (im.ssl) {
      auto c = std::make_shared<Conn<TlsStream>>(impl, TlsStream(FdSocket(cfd), *im.ssl), remote, true);
      WorkerPool::Get().Submit([c] { c->Run(); });
    } else {
      auto c = std::make_shared<Conn<PlainStream>>(impl, PlainStream(cfd), remote, false);
      WorkerPool::Get().Submit([c] { c->Run(); });
    }
  }
  ::close(lfd);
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
  im.Wake();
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
  im.Wake();
  im.CloseConns(true);
  im.cancel_all();
}

int Server::ActiveRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->active;
}

}  // namespace vl::http
