#include "base/http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/http/framing.h"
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

const Error& ErrWouldBlock() {
  static const Error e = Error::Sentinel("read would block");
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

  struct addrinfo hints {};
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
  struct sockaddr_storage ss {};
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

// ---- Sockets ------------------------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

int Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

// Waits for `events` on fd up to `ms` (-1: forever); false when the time passed first.
bool WaitFd(int fd, short events, int ms) {
  struct pollfd p {
    fd, events, 0
  };
  while (true) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

// Bytes a hijacked TLS stream could not send yet. The TLS state is written under the stream's
// lock, but the socket may be full: the encrypted bytes wait here and are sent outside it.
struct PendingOutput {
  std::mutex mu;
  std::string bytes;
};

// A connected non-blocking socket with the shape of a synchronous stream, so Beast's parser and
// the TLS layer work on it directly. Reads either fail with would_block at once (the server then
// waits for the socket in its event set, not on a thread) or wait until bytes come, for at most
// the read stall limit and never past the read deadline. A write waits at most the write stall
// limit for the socket to take another byte.
class FdSocket {
 public:
  using executor_type = asio::io_context::executor_type;
  using lowest_layer_type = FdSocket;

  explicit FdSocket(int fd) : fd_(fd) {}
  FdSocket(FdSocket&& o) noexcept
      : fd_(o.fd_),
        nowait_(o.nowait_),
        read_stall_ms_(o.read_stall_ms_),
        write_stall_ms_(o.write_stall_ms_),
        deadline_(o.deadline_),
        pending_(std::move(o.pending_)) {
    o.fd_ = -1;
  }

  executor_type get_executor() { return Executors().get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void SetNoWait(bool v) { nowait_ = v; }
  // -1: wait as long as it takes.
  void SetReadStall(int ms) { read_stall_ms_ = ms; }
  void SetWriteStall(int ms) { write_stall_ms_ = ms; }
  void SetDeadline(std::optional<SteadyClock::time_point> d) { deadline_ = d; }
  // From now on writes never wait: what the socket does not take is kept for FlushPending.
  void BufferWrites() { pending_ = std::make_shared<PendingOutput>(); }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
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
    std::array<struct iovec, 8> iov;
    size_t k = 0, total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && k < iov.size(); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[k].iov_base = const_cast<void*>(b.data());
      iov[k].iov_len = b.size();
      total += b.size();
      k++;
    }
    if (k == 0) return 0;
    if (pending_) return WriteBuffered(iov.data(), k, total, ec);
    return WriteFrom(iov.data(), k, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends `head` with MSG_MORE, then `n` bytes of `in_fd` from `off` with sendfile, so that the
  // kernel sends the file's pages itself and the head leaves in the same segment as the start of
  // the body. Waits as a write does. Only for sockets whose writes are not buffered.
  void SendHeadAndFile(std::string_view head, int in_fd, int64_t off, size_t n,
                       boost::system::error_code& ec) {
    ec = {};
    while (!head.empty()) {
      struct iovec iov {
        const_cast<char*>(head.data()), head.size()
      };
      size_t sent = WriteFrom(&iov, 1, ec, MSG_MORE);
      if (ec) return;
      head.remove_prefix(sent);
    }
    off_t at = static_cast<off_t>(off);
    while (n > 0) {
      ssize_t r = ::sendfile(fd_, in_fd, &at, n);
      if (r > 0) {
        n -= static_cast<size_t>(r);
        continue;
      }
      if (r == 0) {  // the file is shorter than it said: nothing more can come
        ec = asio::error::eof;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return;
      }
      if (!WaitFd(fd_, POLLOUT, write_stall_ms_)) {
        ec = beast::error::timeout;
        return;
      }
    }
  }
  bool Buffered() const { return pending_ != nullptr; }

  // Sends what BufferWrites kept, waiting at most the write stall limit for each byte to move.
  boost::system::error_code FlushPending() {
    while (true) {
      {
        std::lock_guard lock(pending_->mu);
        auto& out = pending_->bytes;
        while (!out.empty()) {
          ssize_t r = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
          if (r > 0) {
            out.erase(0, static_cast<size_t>(r));
            continue;
          }
          if (r < 0 && errno == EINTR) continue;
          if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return boost::system::error_code(errno, boost::system::system_category());
          }
          break;
        }
        if (out.empty()) return {};
      }
      if (!WaitFd(fd_, POLLOUT, write_stall_ms_)) return beast::error::timeout;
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
      int ms = read_stall_ms_;
      if (deadline_) {
        int left = Millis(*deadline_ - SteadyClock::now());
        if (left <= 0) {
          ec = beast::error::timeout;
          return 0;
        }
        if (ms < 0 || left < ms) ms = left + 1;
      }
      if (!WaitFd(fd_, POLLIN, ms)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }

  size_t WriteFrom(struct iovec* iov, size_t k, boost::system::error_code& ec, int flags = 0) {
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = k;
    while (true) {
      ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | flags);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!WaitFd(fd_, POLLOUT, write_stall_ms_)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }

  size_t WriteBuffered(struct iovec* iov, size_t k, size_t total, boost::system::error_code& ec) {
    std::lock_guard lock(pending_->mu);
    auto& out = pending_->bytes;
    size_t sent = 0;
    if (out.empty()) {
      struct msghdr msg {};
      msg.msg_iov = iov;
      msg.msg_iovlen = k;
      while (true) {
        ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
          sent = static_cast<size_t>(r);
          break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
        break;
      }
    }
    // Keeps what the socket did not take, in order.
    size_t skip = sent;
    for (size_t i = 0; i < k; i++) {
      size_t len = iov[i].iov_len;
      if (skip >= len) {
        skip -= len;
        continue;
      }
      out.append(static_cast<const char*>(iov[i].iov_base) + skip, len - skip);
      skip = 0;
    }
    return total;
  }

  int fd_;
  bool nowait_ = false;
  int read_stall_ms_ = -1;
  int write_stall_ms_ = -1;
  std::optional<SteadyClock::time_point> deadline_;
  std::shared_ptr<PendingOutput> pending_;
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

// One unit of the connection limit, held by a connection and, after a hijack, by its NetConn.
using ConnToken = std::shared_ptr<void>;

}  // namespace

// ---- Connections and workers --------------------------------------------------------------

namespace {

// Something in the server's event set: a listener or a connection. A connection stays
// registered from its accept to its close and decides by itself which worker serves it
// (Conn::OnReady); watches of hijacked connections are one-shot.
class Pollable {
 public:
  virtual ~Pollable() = default;
  virtual void OnReady() = 0;
};

struct EventShard;

// A worker thread's slot: when it started its current task (0 while it waits for events).
struct WorkerSlot {
  std::atomic<int64_t> busy_since{0};
  bool detached = false;  // its handler took over a connection; the thread left the pool
  EventShard* shard = nullptr;
  // The parent of this thread's request contexts: a request registers with its own worker's
  // context, not with one that every worker shares.
  std::optional<Context> ctx;
};

// One event set and the workers that wait on it. New connections go to the shards in turn;
// each shard's workers take only its events, so the workers of different shards
// never meet on the event set's lock (with every worker on one set, the set's lock took a
// fifth of the CPU of a small static file). A shard keeps its base number of workers free of
// long tasks on its own.
struct EventShard {
  int epfd = -1;
  int base_workers = 0;
  std::vector<std::shared_ptr<WorkerSlot>> workers;  // those counted in the pool (pool_mu)
};

thread_local WorkerSlot* tl_worker = nullptr;

// This thread's own open file for `body`: threads that share one open file all count their
// references on it at every sendfile, and that count then moves between cores at each call.
// The file is opened again through /proc once per thread and source; where that fails, the
// shared descriptor serves.
int ThreadOwnFd(const FileBody& body) {
  struct Own {
    uint64_t id = 0;
    int fd = -1;
    ~Own() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Own own;
  if (body.reopen_id == 0) return body.fd;
  if (own.id != body.reopen_id) {
    if (own.fd >= 0) ::close(own.fd);
    std::string self = "/proc/self/fd/" + std::to_string(body.fd);
    own.fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    own.id = body.reopen_id;
  }
  return own.fd >= 0 ? own.fd : body.fd;
}

// Set at exit, before OpenSSL's own clean-up runs.
std::atomic<bool>& processExiting() {
  static std::atomic<bool> exiting{false};
  return exiting;
}
bool ProcessExiting() { return processExiting().load(); }

}  // namespace

class ConnBase : public Pollable {
 public:
  // Readiness events taken for this connection since its owner last let go of it (see
  // Conn::OnReady): the worker that raises it from 0 owns the connection.
  std::atomic<uint32_t> wakes{0};
  // Its name in the event set (ConnSlots).
  uint64_t event_id = 0;
  // Closes the connection if it waits for a request (shutdown), or always when `force`.
  virtual void CloseIfIdle(bool force) = 0;
  // The time (steady nanoseconds) after which a waiting connection is closed; 0 when it is not
  // waiting.
  std::atomic<int64_t> park_deadline{0};
  // Closes the connection if it still waits in the event set (its time limit passed).
  virtual void Expire() = 0;
  // When its handler started (steady nanoseconds); 0 while none runs.
  std::atomic<int64_t> handler_since{0};
  // Watches the connection of a running handler for the peer's close, which cancels the
  // request's context.
  virtual void WatchPeer() = 0;
};

namespace {

// Connections in the event sets are named by a slot number and its generation rather than by
// address. A connection stays registered (edge-triggered) while a worker serves it, so an event
// of it may reach a worker after its connection has closed; a name whose generation has moved
// on finds nothing, where a pointer would find freed memory.
class ConnSlots {
 public:
  // Names `c`; the name is even and never 0, as the event loop tells names from the other
  // kinds of event data by their low bits (2).
  uint64_t Add(std::shared_ptr<ConnBase> c) {
    uint32_t idx;
    {
      std::lock_guard lock(free_mu_);
      if (!free_.empty()) {
        idx = free_.back();
        free_.pop_back();
      } else {
        idx = next_.load(std::memory_order_relaxed);
        if (idx / kChunk >= kMaxChunks) return 0;
        if (!chunks_[idx / kChunk]) chunks_[idx / kChunk] = std::make_unique<Chunk>();
        next_.store(idx + 1, std::memory_order_release);
      }
    }
    Slot& sl = At(idx);
    std::lock_guard lock(StripeOf(idx));
    sl.conn = std::move(c);
    return (static_cast<uint64_t>(sl.gen) << 34) | (static_cast<uint64_t>(idx) << 2) | 2;
  }
  // The connection of `id`, or nullptr when it has gone.
  std::shared_ptr<ConnBase> Get(uint64_t id) {
    uint32_t idx = static_cast<uint32_t>((id >> 2) & 0xffffffff);
    uint32_t gen = static_cast<uint32_t>(id >> 34);
    if (idx >= next_.load(std::memory_order_acquire)) return nullptr;
    Slot& sl = At(idx);
    std::lock_guard lock(StripeOf(idx));
    if (sl.gen != gen) return nullptr;
    return sl.conn;
  }
  // Forgets `id`: its late events find nothing.
  void Remove(uint64_t id) {
    if (id == 0) return;
    uint32_t idx = static_cast<uint32_t>((id >> 2) & 0xffffffff);
    std::shared_ptr<ConnBase> gone;  // let go of outside the lock
    {
      Slot& sl = At(idx);
      std::lock_guard lock(StripeOf(idx));
      if (sl.gen != static_cast<uint32_t>(id >> 34)) return;
      sl.gen = (sl.gen + 1) & kGenMask;
      gone = std::move(sl.conn);
    }
    std::lock_guard lock(free_mu_);
    free_.push_back(idx);
  }

 private:
  static constexpr size_t kChunk = 1024;
  static constexpr size_t kMaxChunks = 1 << 14;
  static constexpr uint32_t kGenMask = (1u << 30) - 1;
  struct Slot {
    uint32_t gen = 0;
    std::shared_ptr<ConnBase> conn;
  };
  struct Chunk {
    std::array<Slot, kChunk> slots;
  };
  Slot& At(uint32_t idx) { return chunks_[idx / kChunk]->slots[idx % kChunk]; }
  std::mutex& StripeOf(uint32_t idx) { return stripes_[idx % stripes_.size()]; }

  std::mutex free_mu_;
  std::vector<uint32_t> free_;
  std::atomic<uint32_t> next_{0};
  // Chunks are made before their first slot is named and live as long as the table.
  std::array<std::unique_ptr<Chunk>, kMaxChunks> chunks_;
  std::array<std::mutex, 64> stripes_;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // Declared first so that it goes last: the connections it names go after the event sets.
  ConnSlots slots;
  Handler handler;
  ServerOptions opts;
  std::optional<asio::ssl::context> ssl;
  // The event sets: a connection stays in the one it was given, a hijacked connection's
  // watches go to the one its descriptor's number names (ShardOf).
  std::vector<std::unique_ptr<EventShard>> shards;
  int wake_fd = -1;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> active{0};
  bool shutting_down = false;  // guarded by mu; shutting_flag mirrors it for cheap reads
  std::atomic<bool> shutting_flag{false};
  std::atomic<bool> stopping{false};
  // Every connection that is not hijacked; the server owns them.
  std::unordered_map<ConnBase*, std::shared_ptr<ConnBase>> conns;
  std::vector<std::unique_ptr<Pollable>> listeners;
  std::vector<int> listen_fds;

  // Connections (hijacked ones too) against the limit.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  int conn_limit = 0;
  std::atomic<bool> refusing{false};

  // One-shot read watches of hijacked connections, by id (the event carries the id, so a late
  // event of a cancelled watch finds nothing).
  std::mutex watch_mu;
  std::unordered_map<uint64_t, std::function<void()>> watches;
  uint64_t next_watch = 1;

  // Connections waiting for the rest of a body, by peer address (shared with the units handed
  // out, which may outlive the server's state).
  struct BodyCounts {
    std::mutex mu;
    std::unordered_map<std::string, int> by_addr;
  };
  std::shared_ptr<BodyCounts> mid_body = std::make_shared<BodyCounts>();
  // A unit of the address's mid-body count, or nullptr when the address holds its share.
  ConnToken TakeBodySlot(const std::string& addr) {
    {
      std::lock_guard lock(mid_body->mu);
      auto [it, added] = mid_body->by_addr.try_emplace(addr, 0);
      if (it->second >= opts.max_body_conns_per_addr) {
        if (added) mid_body->by_addr.erase(it);
        return nullptr;
      }
      it->second++;
    }
    // Not null, so that an empty slot is told from a held one.
    return ConnToken(static_cast<void*>(mid_body.get()), [counts = mid_body, addr](void*) {
      std::lock_guard lock(counts->mu);
      auto it = counts->by_addr.find(addr);
      if (it != counts->by_addr.end() && --it->second <= 0) counts->by_addr.erase(it);
    });
  }

  // A request with a large body ended: the watcher trims the heap at its next round.
  std::atomic<bool> trim_wanted{false};
  // Worker threads still in WorkerLoop, detached ones too.
  std::mutex end_mu;
  std::condition_variable end_cv;
  int running_threads = 0;

  std::mutex pool_mu;
  int pool_size = 0;  // workers counted in the pool, over every shard
  // Every worker thread, counted or not, until it ends by itself or Close takes it.
  std::map<WorkerSlot*, std::thread> threads;
  bool pool_started = false;
  int base_workers = 0;
  int max_workers = 0;

  Context base_ctx = Context::Background();
  Context::CancelFunc cancel_all;

  ~Impl() {
    conns.clear();
    listeners.clear();
    for (int fd : listen_fds) ::close(fd);
    for (auto& sh : shards) {
      if (sh->epfd >= 0) ::close(sh->epfd);
    }
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void Track(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu);
    conns[c.get()] = c;
  }
  void Untrack(ConnBase* c) {
    std::shared_ptr<ConnBase> keep;  // destroyed outside the lock
    std::lock_guard lock(mu);
    auto it = conns.find(c);
    if (it == conns.end()) return;
    keep = std::move(it->second);
    conns.erase(it);
  }
  std::vector<std::shared_ptr<ConnBase>> Conns() {
    std::vector<std::shared_ptr<ConnBase>> out;
    std::lock_guard lock(mu);
    out.reserve(conns.size());
    for (auto& [p, c] : conns) out.push_back(c);
    return out;
  }
  // Asks every connection to close (when idle, or always with `force`), outside the lock.
  void CloseConns(bool force) {
    for (auto& c : Conns()) c->CloseIfIdle(force);
  }
  // Wakes connections whose wait for a request (or the rest of its header) passed its limit;
  // the worker that gets the event closes them.
  // Handlers that have run this long have their connections watched for the peer's close: a
  // quick one never pays for the watch.
  static constexpr int64_t kWatchPeerAfterNanos = 100'000'000;
  // Wakes connections whose wait for a request (or the rest of its header) passed its limit;
  // the worker that gets the event closes them. Starts the watch of long handlers' peers.
  void SweepDeadlines() {
    int64_t now = NowNanos();
    std::vector<std::shared_ptr<ConnBase>> late, running;
    {
      std::lock_guard lock(mu);
      for (auto& [p, c] : conns) {
        int64_t d = c->park_deadline.load(std::memory_order_relaxed);
        if (d != 0 && d < now) late.push_back(c);
        int64_t h = c->handler_since.load(std::memory_order_relaxed);
        if (h != 0 && now - h > kWatchPeerAfterNanos) running.push_back(c);
      }
    }
    for (auto& c : late) c->Expire();
    for (auto& c : running) c->WatchPeer();
  }
  bool ShuttingDown() const { return shutting_flag.load(std::memory_order_relaxed); }
  void SetShuttingDown() {
    std::lock_guard lock(mu);
    shutting_down = true;
    shutting_flag = true;
    cv.notify_all();
  }
  void Begin() { active.fetch_add(1); }
  // Only Shutdown waits for the running requests to end: until it has begun, the last request
  // to end wakes nobody (the supervising thread waits on the same condition, and a busy server
  // would otherwise wake it, and contend for its lock, whenever no request ran for a moment).
  // Shutdown sets its flag before it looks at the count, and this looks at the flag after it
  // counted down, so one of them sees the other.
  void End() {
    if (active.fetch_sub(1) == 1 && shutting_flag.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  // The shard of a hijacked connection's read watches.
  EventShard& ShardOf(int fd) { return *shards[static_cast<size_t>(fd) % shards.size()]; }
  // The shard of a new connection: in turn, so that each gets its share however the
  // process's other descriptors interleave with the accepted ones.
  std::atomic<size_t> next_shard{0};
  EventShard& NextShard() {
    return *shards[next_shard.fetch_add(1, std::memory_order_relaxed) % shards.size()];
  }
  // Registers a connection's fd in `shard` (add), or registers it again after a watch took its
  // place: edge-triggered, each new arrival of bytes (or the peer's close) an event named `id`.
  bool Arm(EventShard& shard, int fd, uint64_t id, bool add) {
    struct epoll_event ev {};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    return ::epoll_ctl(shard.epfd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
  }
  void Disarm(EventShard& shard, int fd) { ::epoll_ctl(shard.epfd, EPOLL_CTL_DEL, fd, nullptr); }
  // Calls `fn` once on a worker when fd is readable; 0 when it cannot (the server stopped).
  uint64_t Watch(int fd, bool add, std::function<void()> fn) {
    return WatchIn(ShardOf(fd), fd, add, EPOLLIN | EPOLLRDHUP, std::move(fn));
  }
  // Calls `fn` once on a worker of `shard` when one of `events` comes on fd; 0 when it cannot.
  uint64_t WatchIn(EventShard& shard, int fd, bool add, uint32_t events, std::function<void()> fn) {
    if (stopping.load()) return 0;
    uint64_t id;
    {
      std::lock_guard lock(watch_mu);
      id = next_watch++;
      watches[id] = std::move(fn);
    }
    struct epoll_event ev {};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = (id << 1) | 1;  // odd: never a pointer
    if (::epoll_ctl(shard.epfd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
      Unwatch(id);
      return 0;
    }
    return id;
  }
  void Unwatch(uint64_t id) {
    std::function<void()> gone;  // destroyed outside the lock
    std::lock_guard lock(watch_mu);
    auto it = watches.find(id);
    if (it == watches.end()) return;
    gone = std::move(it->second);
    watches.erase(it);
  }
  void Fire(uint64_t id) {
    std::function<void()> fn;
    {
      std::lock_guard lock(watch_mu);
      auto it = watches.find(id);
      if (it == watches.end()) return;
      fn = std::move(it->second);
      watches.erase(it);
    }
    fn();
  }

  void StartPool();
  void SpawnWorker(EventShard& shard);
  void WorkerLoop(std::shared_ptr<WorkerSlot> slot);
  // Keeps each shard's base number of threads free of long tasks: one more for each of its
  // workers whose task has run longer than a moment (a blocking handler), up to `max_workers`
  // in all.
  void Supervise();
  void DetachCurrentWorker();
  // Ends the worker threads: joins those that wait, lets go of those still in a handler.
  void StopWorkers();
  // A worker that ends by itself lets go of its own thread object (with pool_mu held).
  void ForgetThread(WorkerSlot* slot) {
    auto it = threads.find(slot);
    if (it == threads.end()) return;  // StopWorkers joins it
    it->second.detach();
    threads.erase(it);
  }
  void Accept(int lfd);
  void Refuse(int fd);
  template <class Stream>
  void Adopt(int fd, Stream&& stream, std::string remote, bool tls);
};

namespace {

// A hijacked plain socket: one reader and one writer thread may use it at once, or a reader
// without a thread through the server's event set. Reads wait as
// long as the peer is quiet (the handler bounds the socket's life); a write that moves no byte
// within the stall limit closes the socket.
class PlainNetConn : public NetConn {
 public:
  PlainNetConn(std::shared_ptr<Server::Impl> srv, int fd, std::string leftover, std::string remote,
               ConnToken token, int write_stall_ms)
      : srv_(std::move(srv)),
        fd_(fd),
        leftover_(std::move(leftover)),
        remote_(std::move(remote)),
        token_(std::move(token)),
        write_stall_ms_(write_stall_ms) {}
  ~PlainNetConn() override {
    {
      std::lock_guard lock(watch_mu_);
      if (watch_id_ != 0) srv_->Unwatch(watch_id_);
      watch_id_ = 0;
    }
    CloseFd(fd_);
  }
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
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail(Error::FromErrno("read tcp " + remote_, errno));
      WaitFd(fd_, POLLIN, -1);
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
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail(Error::FromErrno("write tcp " + remote_, errno));
      if (!WaitFd(fd_, POLLOUT, write_stall_ms_)) {
        // The peer stopped reading: the socket is of no further use to either direction.
        Close();
        return Fail("write tcp " + remote_ + ": i/o timeout");
      }
    }
    return Ok();
  }
  Result<size_t> ReadNow(char* buf, size_t n) override {
    if (!leftover_.empty()) return Read(buf, n);
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (closed_) return Fail("use of closed network connection");
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrWouldBlock());
      return Fail(Error::FromErrno("read tcp " + remote_, errno));
    }
  }
  bool NotifyReadable(std::function<void()> ready) override {
    std::lock_guard lock(watch_mu_);
    uint64_t id = srv_->Watch(fd_, !watched_, std::move(ready));
    if (id == 0) return false;
    watched_ = true;
    watch_id_ = id;
    return true;
  }
  void Close() override {
    closed_ = true;
    // shutdown, unlike close, is safe while another thread waits on the socket.
    ::shutdown(fd_, SHUT_RDWR);
  }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Server::Impl> srv_;
  int fd_;
  std::mutex watch_mu_;
  bool watched_ = false;
  uint64_t watch_id_ = 0;
  std::string leftover_;
  std::string remote_;
  ConnToken token_;
  int write_stall_ms_;
  std::atomic<bool> closed_{false};
};

constexpr int64_t kBlockedAfterNanos = 20'000'000;  // a task longer than 20 ms counts as blocking
constexpr int kWorkersPerShard = 2;

std::string FormatRemote(const struct sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<const struct sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(s4->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const struct sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    auto ip = IP::Parse(host);
    return JoinHostPort(ip ? ip->String() : std::string(host),
                        std::to_string(ntohs(s6->sin6_port)));
  }
  return "unknown";
}

// The Date header, formatted once a second per thread.
const std::string& CachedHTTPDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  Time now = Now();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != second) {
    second = s;
    text = FormatHTTPDate(now);
  }
  return text;
}

class ListenerSlot : public Pollable {
 public:
  ListenerSlot(Server::Impl* srv, int fd) : srv_(srv), fd_(fd) {}
  void OnReady() override { srv_->Accept(fd_); }

 private:
  Server::Impl* srv_;
  int fd_;
};

// Beast's request parser with a body read into the caller's buffer, but for what becomes of the
// fields after the body: the trailer section is screened as a head is (a field no longer than a
// head's, no folded line) and its fields, their syntax checked by the parser, are dropped, so
// that no field the head's checks never saw joins the request.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  using value_type = bhttp::request<bhttp::buffer_body>;

  RequestParser() : reader_(message_.base(), message_.body()) {}

  // The head, and the body buffer the next piece of data goes to.
  value_type& get() { return message_; }
  // Parses what `in` holds, as put does; the trailer section is screened from it.
  size_t Put(asio::const_buffer in, beast::error_code& ec) {
    in_ = {static_cast<const char*>(in.data()), in.size()};
    size_t used = put(in, ec);
    in_ = {};
    return used;
  }
  // A trailer field was longer than a head's field may be.
  bool trailer_too_large() const { return trailer_too_large_; }
  // A trailer line was folded onto the one before it.
  bool trailer_folded() const { return trailer_folded_; }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_string,
                       beast::string_view target, int version, beast::error_code& ec) override {
    ec = {};
    message_.target(target);
    if (method != bhttp::verb::unknown)
      message_.method(method);
    else
      message_.method_string(method_string);
    message_.version(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    ec = {};
    if (!is_header_done()) {
      message_.insert(name, name_string, value);
      return;
    }
    if (name_string.size() + 2 + value.size() > HeadScreen::kMaxFieldLine) {
      trailer_too_large_ = true;
      ec = bhttp::error::bad_field;
    }
  }
  // The parser calls this for the last chunk once its trailer section is whole in the input,
  // before it reads a field of it (and would join a folded line to the one before). `ext` ends
  // where the last chunk's line does.
  void on_chunk_header_impl(std::uint64_t size, beast::string_view ext,
                            beast::error_code& ec) override {
    ec = {};
    if (size != 0) return;
    const char* at = ext.data() + ext.size();
    const char* end = in_.data() + in_.size();
    if (in_.empty() || at < in_.data() || at > end) return;
    std::string_view rest(at, static_cast<size_t>(end - at));
    if (!rest.starts_with("\r\n")) return;
    switch (HeadScreen::ForTrailers().Feed(rest.substr(2))) {
      case HeadScreen::Verdict::kFolded:
        trailer_folded_ = true;
        ec = bhttp::error::bad_field;
        break;
      case HeadScreen::Verdict::kFieldTooLarge:
        trailer_too_large_ = true;
        ec = bhttp::error::bad_field;
        break;
      case HeadScreen::Verdict::kMore:
      case HeadScreen::Verdict::kDone:
        break;
    }
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code& ec) override {
    reader_.init(length, ec);
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return reader_.put(asio::buffer(body.data(), body.size()), ec);
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return reader_.put(asio::buffer(body.data(), body.size()), ec);
  }
  void on_finish_impl(beast::error_code& ec) override { reader_.finish(ec); }

  value_type message_;
  bhttp::buffer_body::reader reader_;
  std::string_view in_;  // the input of the step under way
  bool trailer_too_large_ = false;
  bool trailer_folded_ = false;
};

template <class Stream>
class Conn;

// The room of one exchange: its request, its reply's headers (to be sent, and sent) and the
// reply's head. A worker thread serves one exchange at a time and keeps its room from one to
// the next, emptied, so that a request takes no memory for them once the thread has served one
// like it, and finds them in its own core's cache.
struct ExchangeRoom {
  Request req;
  HeaderMap reply_header;
  HeaderMap reply_sent;
  std::string head;
  bool busy = false;

  // Empties the room for the next exchange, keeping its tables' room; a head grown past the
  // usual size goes.
  void Clear() {
    req.Clear();
    reply_header.Clear();
    reply_sent.Clear();
    if (head.capacity() > kKeptHeadBytes) std::string().swap(head);
    busy = false;
  }
  static constexpr size_t kKeptHeadBytes = 8 << 10;
};

// This thread's room while an exchange uses it; `spare` holds a room of its own for an exchange
// that finds the thread's in use (none is expected: a handler runs no other exchange on its
// thread).
ExchangeRoom& TakeRoom(std::unique_ptr<ExchangeRoom>& spare) {
  thread_local ExchangeRoom room;
  ExchangeRoom* r = &room;
  if (r->busy) {
    spare = std::make_unique<ExchangeRoom>();
    r = spare.get();
  }
  r->busy = true;
  return *r;
}

// The part of a body the event set read ahead, then the rest from the connection.
class AheadBody : public Body {
 public:
  AheadBody(std::string ahead, std::unique_ptr<Body> rest)
      : ahead_(std::move(ahead)), rest_(std::move(rest)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < ahead_.size()) {
      size_t k = std::min(n, ahead_.size() - pos_);
      std::memcpy(buf, ahead_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return rest_->Read(buf, n);
  }

 private:
  std::string ahead_;
  size_t pos_ = 0;
  std::unique_ptr<Body> rest_;
};

// Gives free heap back to the system, one caller at a time: after a large body the allocator
// keeps what it grew, arena by arena, until told.
void TrimHeap() {
  static std::atomic<bool> busy{false};
  if (busy.exchange(true)) return;
  ::malloc_trim(0);
  busy.store(false);
}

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

// A hijacked TLS stream. The TLS state is not safe for two threads, so its reads and writes take
// turns under a lock, but only to move bytes between memory and the socket without waiting:
// a reader waits for the socket, and a writer for the socket to take its bytes, outside it.
template <class Owner>
class TlsNetConn : public NetConn {
 public:
  TlsNetConn(std::shared_ptr<Owner> owner, std::string leftover, std::string remote)
      : owner_(std::move(owner)),
        srv_(owner_->srv->shared_from_this()),
        leftover_(std::move(leftover)),
        remote_(std::move(remote)) {
    owner_->stream.next_layer().BufferWrites();
  }
  ~TlsNetConn() override {
    {
      std::lock_guard lock(watch_mu_);
      if (watch_id_ != 0) srv_->Unwatch(watch_id_);
      watch_id_ = 0;
    }
    Close();
  }
  Result<size_t> ReadNow(char* buf, size_t n) override {
    if (!leftover_.empty()) return Read(buf, n);
    if (auto r = readOnce(buf, n)) return *r;
    if (closed_) return Fail("use of closed network connection");
    return Fail(ErrWouldBlock());
  }
  bool NotifyReadable(std::function<void()> ready) override {
    std::lock_guard lock(watch_mu_);
    uint64_t id = srv_->Watch(owner_->stream.next_layer().fd(), !watched_, std::move(ready));
    if (id == 0) return false;
    watched_ = true;
    watch_id_ = id;
    return true;
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!leftover_.empty()) {
      size_t k = std::min(n, leftover_.size());
      std::memcpy(buf, leftover_.data(), k);
      leftover_.erase(0, k);
      return k;
    }
    while (true) {
      if (auto r = readOnce(buf, n)) return *r;
      if (closed_) return Fail("use of closed network connection");
      WaitFd(owner_->stream.next_layer().fd(), POLLIN, -1);
      if (closed_) return Fail("use of closed network connection");
    }
  }
  // One read that does not wait: the bytes read, 0 at the end of the stream, or an error;
  // nothing when the socket has no bytes yet.
  std::optional<Result<size_t>> readOnce(char* buf, size_t n) {
    auto& sock = owner_->stream.next_layer();
    boost::system::error_code ec;
    size_t k;
    {
      std::lock_guard lock(mu_);
      sock.SetNoWait(true);
      k = owner_->stream.read_some(asio::buffer(buf, n), ec);
      sock.SetNoWait(false);
    }
    if (!ec) return Result<size_t>(k);
    if (ec == asio::error::would_block) return std::nullopt;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return Result<size_t>(size_t{0});
    }
    return Result<size_t>(Fail(Error::FromCode("read tcp " + remote_, ec)));
  }
  Result<void> Write(std::string_view data) override {
    auto& sock = owner_->stream.next_layer();
    boost::system::error_code ec;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail("use of closed network connection");
      asio::write(owner_->stream, asio::buffer(data.data(), data.size()), ec);
    }
    if (!ec) ec = sock.FlushPending();
    if (ec == beast::error::timeout) {
      Close();
      return Fail("write tcp " + remote_ + ": i/o timeout");
    }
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
  std::shared_ptr<Server::Impl> srv_;
  std::mutex watch_mu_;
  bool watched_ = false;
  uint64_t watch_id_ = 0;
  std::mutex mu_;
  std::string leftover_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(Server::Impl* srv, Stream stream, std::string remote, bool tls, ConnToken token)
      : srv(srv),
        stream(std::move(stream)),
        remote(std::move(remote)),
        tls(tls),
        token(std::move(token)) {
    auto hp = SplitHostPort(this->remote);
    peer_ip = hp ? hp->first : this->remote;
    auto& o = srv->opts;
    Lowest(this->stream).SetWriteStall(Millis(o.write_stall_timeout));
    // A new connection's first request must come within the header limit.
    idle_deadline_ = NowNanos() + Nanos(o.read_header_timeout);
    park_deadline = idle_deadline_;
  }
  ~Conn() override {
    int fd = Lowest(stream).release();
    CloseFd(fd);
  }

  // Runs on a worker that got a readiness event. The connection stays registered while it is
  // served, so events come for it meanwhile too: the worker whose event raises `wakes` from 0
  // owns it, the others only count theirs. The owner serves until the socket has nothing more,
  // then lets go only if no event came since it began that pass; otherwise the bytes that event
  // stands for may have come after its last read, and it serves again. So the connection never
  // needs registering again after a request, and never has two workers at once.
  void OnReady() override {
    if (wakes.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    auto self = this->shared_from_this();
    while (true) {
      uint32_t seen = wakes.load(std::memory_order_acquire);
      park_deadline.store(0, std::memory_order_relaxed);
      bool served = false;
      // Whatever parsing or copying a request throws ends this connection, never the process.
      try {
        served = Serve();
      } catch (const std::exception& e) {
        Failed(e.what());
      } catch (...) {
        Failed("unknown exception");
      }
      if (!served) {
        Close();
        return;
      }
      // Hijacked: the connection left the event set, and `wakes` stays raised.
      if (hijacked) return;
      // Once let go, another worker may own the connection: nothing here touches it afterwards.
      if (wakes.compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) return;
    }
  }

  void CloseIfIdle(bool force) override {
    std::lock_guard lock(state_mu_);
    if (state_ == kHijacked || state_ == kClosed) return;
    if (state_ == kIdle || force) {
      closing_ = true;
      // Wakes the connection out of its wait (the event goes to a worker) or out of a read.
      ::shutdown(Lowest(stream).fd(), SHUT_RDWR);
    } else {
      close_after_response = true;
    }
  }

  void Expire() override {
    std::lock_guard lock(state_mu_);
    if (state_ != kIdle) return;
    if (in_body_) {
      // Too slow a body: the worker that wakes answers 408 before closing.
      ::shutdown(Lowest(stream).fd(), SHUT_RD);
      return;
    }
    closing_ = true;
    ::shutdown(Lowest(stream).fd(), SHUT_RDWR);
  }

  // Runs the handler; gives whether the connection can carry another request.
  bool Handle();

  // A handler starts with `cancel` ending its request's context. Its connection may be watched
  // for the peer's close once the body has been read and no byte of a next request waits (a
  // pipelined request is read after this one, as it came).
  void BeginWatch(Context::CancelFunc cancel, bool body_read) {
    {
      std::lock_guard lock(state_mu_);
      in_handler_ = true;
      req_serial_++;
      req_cancel_ = std::move(cancel);
      watchable_ = body_read && buf.size() == 0;
    }
    handler_since.store(NowNanos(), std::memory_order_relaxed);
  }
  // The handler read the whole body.
  void BodyRead() {
    std::lock_guard lock(state_mu_);
    if (in_handler_) watchable_ = buf.size() == 0;
  }
  // The handler returned or took the connection over: the watch ends.
  void EndWatch() {
    handler_since.store(0, std::memory_order_relaxed);
    std::lock_guard lock(state_mu_);
    in_handler_ = false;
    watchable_ = false;
    req_cancel_ = Context::CancelFunc();
    if (peer_watch_ != 0) srv->Unwatch(peer_watch_);
    peer_watch_ = 0;
  }
  void WatchPeer() override {
    std::lock_guard lock(state_mu_);
    if (!in_handler_ || !watchable_ || peer_watch_ != 0 || state_ != kActive) return;
    ArmPeerWatch();
  }

  enum { kIdle, kActive, kHijacked, kClosed };

  Server::Impl* srv;
  EventShard* shard = nullptr;  // the event set it waits in
  Stream stream;
  std::string remote;
  std::string peer_ip;
  bool tls;
  ConnToken token;
  beast::flat_buffer buf;
  std::optional<RequestParser> parser;
  std::atomic<bool> close_after_response{false};
  bool hijacked = false;
  bool handshaken = false;
  bool sent_continue = false;
  bool expect_continue = false;
  bool response_started = false;
  // The body stalled (answered 408) or broke a bound (answered 400): nothing more goes out, and
  // later reads and writes fail with these, which say which.
  bool dead = false;
  std::string dead_error;
  std::string dead_write_error;
  // A handler began reading a body that was not read ahead.
  bool stream_started = false;
  // The body as far as the event set read it ahead.
  std::string ahead;
  // Body progress since the end of the header (steady nanoseconds, bytes).
  int64_t body_start = 0;
  int64_t body_last = 0;
  uint64_t body_bytes = 0;
  // The drain after the handler: reads end by then.
  std::optional<SteadyClock::time_point> drain_until;
  // The largest body of the request just served, for the heap trim.
  size_t served_body = 0;

  // Whether the body, at `now`, has stalled or fallen below the minimum rate.
  bool BodyTooSlow(int64_t now) const {
    const auto& o = srv->opts;
    if (now - body_last >= Nanos(o.body_stall_timeout)) return true;
    int64_t elapsed = now - body_start;
    if (elapsed <= Nanos(o.body_rate_grace) || o.min_body_rate == 0) return false;
    return static_cast<double>(body_bytes) <
           static_cast<double>(o.min_body_rate) * static_cast<double>(elapsed) / 1e9;
  }
  // When the body becomes too slow if no byte comes before.
  int64_t BodyDeadline() const {
    const auto& o = srv->opts;
    int64_t stall = body_last + Nanos(o.body_stall_timeout);
    if (o.min_body_rate == 0) return stall;
    double need = static_cast<double>(body_bytes) / static_cast<double>(o.min_body_rate) * 1e9;
    int64_t rate = body_start + std::max<int64_t>(Nanos(o.body_rate_grace),
                                                  static_cast<int64_t>(std::min(need, 1e18)));
    return std::min(stall, rate) + 1;
  }
  void BodyProgress(size_t n) {
    if (n == 0) return;
    body_bytes += n;
    body_last = NowNanos();
  }

  // The request's body sent nothing within the stall limit: answers 408 unless the reply has
  // begun, and ends the connection.
  void BodyStalled() {
    dead = true;
    dead_error = "read tcp " + remote + ": i/o timeout";
    dead_write_error = "write tcp " + remote + ": i/o timeout";
    close_after_response = true;
    if (response_started) return;
    response_started = true;
    static const std::string k408 =
        "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 19\r\n\r\n408 Request Timeout";
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(k408), ec);
  }

  // The request's body broke a bound on its way in (or could not be parsed): answers `status`
  // unless the reply has begun, and ends the connection; `why` is the error of later reads.
  void BodyRefused(std::string_view status, std::string why) {
    dead = true;
    dead_write_error = "http: the request was refused: " + why;
    dead_error = std::move(why);
    close_after_response = true;
    if (response_started) return;
    response_started = true;
    Reject(std::string(status), refusal);
  }

  // Why ParseSome refused the request, for the answer; empty for the parser's own errors.
  std::string_view refusal;

  // One step of the parser on the connection's buffer, as Beast's read_some takes it: what the
  // buffer holds is parsed, and the socket read while the parser needs more (a socket that does
  // not wait ends the step with would_block). On the way a head is screened before the parser
  // copies its fields, and what a chunked body keeps waiting in the buffer, and its framing, stay
  // within their bounds: past one, header_limit for a field of a head (431), another error with
  // `refusal` saying why (400).
  void ParseSome(boost::system::error_code& ec) {
    ec = {};
    auto& body = parser->get().body();
    for (bool parse = buf.size() > 0;; parse = true) {
      if (parse) {
        const bool in_head = !parser->is_header_done();
        if (in_head && !ScreenHead(ec)) return;
        const size_t room = in_head ? 0 : body.size;
        size_t used = 0;
        try {
          used = parser->Put(buf.data(), ec);
        } catch (const std::length_error&) {
          // A field longer than the parser holds, which the screen keeps out of a head (and
          // trailers are never copied): refused as one past the header limit all the same.
          ec = bhttp::error::header_limit;
          return;
        }
        if (ec && parser->trailer_too_large()) {
          refusal = "trailer field too large";
          return;
        }
        if (ec && parser->trailer_folded()) {
          refusal = "folded header line";
          return;
        }
        buf.consume(used);
        screened_ -= std::min(screened_, used);
        if (!in_head && parser->chunked() && !parser->is_done() &&
            !Framed(framing_.Taken(used, room - body.size), ec))
          return;
        if (ec != bhttp::error::need_more) return;
        if (!in_head && parser->chunked()) {
          std::string_view pending(static_cast<const char*>(buf.data().data()), buf.size());
          if (!Framed(framing_.Pending(pending), ec)) return;
        }
      }
      const size_t size = beast::read_size(buf, 65536);
      if (size == 0) {
        ec = bhttp::error::buffer_overflow;
        return;
      }
      const size_t n = stream.read_some(buf.prepare(size), ec);
      buf.commit(n);
      if (ec == asio::error::eof) {
        ec = {};
        if (parser->got_some())
          parser->put_eof(ec);
        else
          ec = bhttp::error::end_of_stream;
        return;
      }
      if (ec) return;
    }
  }

 private:
  // Reads and serves requests while they come without waiting; false when the connection is to
  // be closed, true when it waits in the event set again (or was hijacked).
  bool Serve() {
    auto& sock = Lowest(stream);
    if (!SetState(kActive)) return false;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (!handshaken) {
        sock.SetDeadline(SteadyClock::now() + srv->opts.read_header_timeout);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        sock.SetDeadline(std::nullopt);
        if (ec) return false;
        handshaken = true;
      }
    }
    while (true) {
      if (srv->ShuttingDown()) return false;
      if (in_body_ && BodyTooSlow(NowNanos())) {
        BodyStalled();
        return false;
      }
      if (!in_body_) {
        if (!parser) {
          parser.emplace();
          parser->header_limit(static_cast<uint32_t>(srv->opts.max_header_bytes));
          parser->body_limit(boost::none);
          // One step at a time: the head alone, then the body a chunk-size line or a piece of
          // data at a time, which is what the bounds of ParseSome count on.
          parser->eager(false);
          head_screen_.Reset();
          screened_ = 0;
          refusal = {};
          response_started = false;
        }
        boost::system::error_code ec;
        sock.SetNoWait(true);
        do {
          ParseSome(ec);
        } while (!ec && !parser->is_header_done());
        sock.SetNoWait(false);
        if (ec == asio::error::would_block) {
          if (buf.size() > 0 && !header_started_) {
            // The header has begun: the rest must come within the header limit.
            header_started_ = true;
            header_deadline_ = NowNanos() + Nanos(srv->opts.read_header_timeout);
          }
          return Park(header_started_ ? header_deadline_ : idle_deadline_);
        }
        if (ec) {
          if (!QuietReadError(ec)) {
            Reject(ec == bhttp::error::header_limit ? "431 Request Header Fields Too Large"
                                                    : "400 Bad Request",
                   refusal);
          }
          return false;
        }
        if (!HeadAllowed()) return false;
        if (!BeginBody()) return false;
      }
      if (in_body_) {
        Ahead step = ReadAhead();
        if (step == Ahead::kWait) return ParkBody();
        if (step == Ahead::kGone) return false;
        in_body_ = false;
        body_slot_.reset();
      }
      bool keep;
      {
        // Counted out however Handle ends, so that a shutdown never waits for it.
        struct Running {
          Server::Impl* srv;
          ~Running() { srv->End(); }
        } running{srv};
        srv->Begin();
        keep = Handle();
      }
      if (hijacked) return true;
      if (served_body >= srv->opts.trim_after_body) {
        // A large body's buffers go, and the heap they grew goes back to the system: now, and
        // once more when the requests about it have ended too (freed memory on their threads).
        buf.shrink_to_fit();
        TrimHeap();
        srv->trim_wanted.store(true, std::memory_order_relaxed);
      } else if (buf.capacity() > kKeptBufferBytes) {
        // A large head's room goes with it: a connection that waits holds a usual buffer.
        buf.shrink_to_fit();
      }
      if (!keep) return false;
      parser.reset();
      header_started_ = false;
      idle_deadline_ = NowNanos() + Nanos(srv->opts.idle_timeout);
      // The loop reads once before the connection waits: the end of the stream that came with
      // the request (a client that closed its side after it) lets the connection go now rather
      // than at the idle deadline.
    }
  }

  // Screens the head's bytes that came since the last look; false (with header_limit, or
  // bad_field and `refusal`) when they break its rules.
  bool ScreenHead(boost::system::error_code& ec) {
    if (screened_ >= buf.size()) return true;
    std::string_view fresh(static_cast<const char*>(buf.data().data()) + screened_,
                           buf.size() - screened_);
    screened_ = buf.size();
    switch (head_screen_.Feed(fresh)) {
      case HeadScreen::Verdict::kFieldTooLarge:
        ec = bhttp::error::header_limit;
        return false;
      case HeadScreen::Verdict::kFolded:
        refusal = "folded header line";
        ec = bhttp::error::bad_field;
        return false;
      case HeadScreen::Verdict::kMore:
      case HeadScreen::Verdict::kDone:
        break;
    }
    return true;
  }

  // Whether the head leaves no doubt about the host and the end of the body; otherwise it is
  // answered, and the connection closes before a byte after the head is read as a request.
  bool HeadAllowed() {
    auto& msg = parser->get();
    std::vector<std::string_view> codings;
    auto [from, to] = msg.equal_range(bhttp::field::transfer_encoding);
    for (auto it = from; it != to; ++it) codings.emplace_back(it->value());
    const size_t hosts = msg.count(bhttp::field::host);
    HeadRefusal verdict = JudgeHead(
        {.version = static_cast<int>(msg.version()),
         .hosts = hosts,
         .content_length = msg.count(bhttp::field::content_length) > 0,
         .transfer_encoding = codings,
         .host = hosts == 1 ? std::string_view(msg[bhttp::field::host]) : std::string_view(),
         .target = std::string_view(msg.target()),
         .method = std::string_view(msg.method_string())});
    // The parser must frame the body as judged; should it read the codings otherwise, the
    // request goes.
    if (verdict.status == 0 && !codings.empty() && !parser->chunked()) {
      verdict = {400, "chunked is not the final transfer coding"};
    }
    if (verdict.status == 0 && msg.target() == "*" && msg.method_string() == "OPTIONS") {
      // A question about the server, not about a route: its methods, and no route runs. The
      // connection closes, as after a refusal, so no body of it is read as a request.
      const std::string text = "HTTP/1.1 200 OK\r\nAllow: " + std::string(kServerMethods) +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      boost::system::error_code ec;
      asio::write(stream, asio::buffer(text), ec);
      return false;
    }
    if (verdict.status == 0) return true;
    switch (verdict.status) {
      case 501:
        Reject("501 Not Implemented", verdict.reason);
        break;
      case 405:
        Reject("405 Method Not Allowed", verdict.reason,
               "Allow: " + std::string(kServerMethods) + "\r\n");
        break;
      default:
        Reject("400 Bad Request", verdict.reason);
    }
    return false;
  }

  // False (with bad_chunk and `refusal`) when the body's framing passed a bound.
  bool Framed(ChunkFraming::Verdict v, boost::system::error_code& ec) {
    switch (v) {
      case ChunkFraming::Verdict::kOk:
        return true;
      case ChunkFraming::Verdict::kLineTooLong:
        refusal = "chunk line too long";
        break;
      case ChunkFraming::Verdict::kTrailerTooLarge:
        refusal = "trailer section too large";
        break;
      case ChunkFraming::Verdict::kTooMuchFraming:
        refusal = "chunked encoding contains too much non-data";
        break;
    }
    ec = bhttp::error::bad_chunk;
    return false;
  }

  // Serve threw (parsing or copying a request): the client gets a 500 unless its answer has
  // begun, and the connection closes.
  void Failed(const char* what) noexcept {
    try {
      log::Printf("http: serving %s: %s", remote, what);
      if (!response_started && !hijacked) {
        response_started = true;
        Reject("500 Internal Server Error");
      }
    } catch (...) {
      // Nothing more can be done for this connection; it closes.
    }
  }

  static int64_t Nanos(Duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

  // A read error that means the peer went away rather than sent something malformed.
  static bool QuietReadError(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) return false;
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::ssl::error::stream_truncated ||
           ec.category() == boost::system::system_category() ||
           ec.category() == asio::error::get_ssl_category();
  }

  // The header is complete: the exchange starts, and a body the event set reads ahead begins.
  // False when the connection is to be closed.
  bool BeginBody() {
    auto& msg = parser->get();
    expect_continue = msg.version() % 10 >= 1 &&
                      EqualFoldASCII(std::string_view(msg[bhttp::field::expect]), "100-continue");
    sent_continue = false;
    response_started = false;
    ahead.clear();
    body_start = body_last = NowNanos();
    body_bytes = 0;
    stream_started = false;
    // Trailers take what the header limit leaves after the head.
    const size_t head = head_screen_.size();
    framing_.Reset(srv->opts.max_header_bytes > head ? srv->opts.max_header_bytes - head : 0);
    if (parser->is_done()) return true;
    // Up to the limit: a larger body's first part is read ahead too (a handler may read no
    // more), the rest the handler streams once the gate lets it.
    const size_t limit = srv->opts.max_buffered_body;
    if (limit == 0) return true;
    if (auto cl = parser->content_length()) {
      ahead.reserve(static_cast<size_t>(std::min<uint64_t>(*cl, limit)));
    }
    if (expect_continue) {
      sent_continue = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      asio::write(stream, asio::buffer(kContinue), ec);
      if (ec) return false;
    }
    in_body_ = true;
    return true;
  }

  enum class Ahead { kDone, kWait, kGone };
  // Reads the body without waiting, until it ends or fills the read-ahead limit (kDone), the
  // socket has nothing more (kWait) or the exchange cannot go on (kGone, answered when the body
  // was malformed).
  Ahead ReadAhead() {
    auto& sock = Lowest(stream);
    const size_t limit = srv->opts.max_buffered_body;
    Ahead out = Ahead::kDone;
    sock.SetNoWait(true);
    while (!parser->is_done() && ahead.size() <= limit) {
      // At the limit a body of known length goes on in the handler; a chunked one may still
      // end here, with nothing more than its last chunk.
      if (ahead.size() == limit && parser->content_length()) break;
      size_t room = 16384;
      if (auto left = parser->content_length_remaining())
        room = static_cast<size_t>(std::clamp<uint64_t>(*left, 1, 65536));
      room = std::min(room, limit - ahead.size());
      size_t old = ahead.size();
      ahead.resize(old + room);
      auto& body = parser->get().body();
      body.data = ahead.data() + old;
      body.size = room;
      boost::system::error_code ec;
      ParseSome(ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = room - body.size;
      ahead.resize(old + got);
      BodyProgress(got);
      if (ec == asio::error::would_block) {
        out = Ahead::kWait;
        break;
      }
      if (ec) {
        if (!QuietReadError(ec)) Reject("400 Bad Request", refusal);
        out = Ahead::kGone;
        break;
      }
      if (room == 0) break;  // more body than the limit: the handler streams the rest
    }
    sock.SetNoWait(false);
    return out;
  }

  // Waits in the event set for more of the body, if it is not already too slow and the address
  // may hold one more connection mid-body.
  bool ParkBody() {
    if (BodyTooSlow(NowNanos())) {
      BodyStalled();
      return false;
    }
    if (!body_slot_) {
      body_slot_ = srv->TakeBodySlot(peer_ip);
      if (!body_slot_) {
        Reject("503 Service Unavailable");
        return false;
      }
    }
    return Park(BodyDeadline());
  }

  // Waits in the event set for the next bytes, until `deadline`.
  bool Park(int64_t deadline) {
    {
      std::lock_guard lock(state_mu_);
      if (closing_) return false;
      // A watch of the peer took the connection's place in the event set: it goes back.
      if (rearm_) {
        rearm_ = false;
        if (!srv->Arm(*shard, Lowest(stream).fd(), event_id, false)) return false;
      }
      state_ = kIdle;
    }
    park_deadline.store(deadline, std::memory_order_relaxed);
    return true;
  }

  void Close() {
    {
      std::lock_guard lock(state_mu_);
      state_ = kClosed;
    }
    // Late events of the descriptor find nothing (its number may soon name another socket).
    srv->slots.Remove(event_id);
    srv->Untrack(this);
  }

  bool SetState(int s) {
    std::lock_guard lock(state_mu_);
    if (closing_) return false;
    state_ = s;
    return true;
  }

  // With state_mu_ held. Only the peer's close wakes the watch: bytes of a next request do not.
  void ArmPeerWatch() {
    std::weak_ptr<Conn> weak = this->weak_from_this();
    uint64_t serial = req_serial_;
    peer_watch_ = srv->WatchIn(*shard, Lowest(stream).fd(), false, EPOLLRDHUP, [weak, serial] {
      if (auto c = weak.lock()) c->PeerStirred(serial);
    });
    // The watch replaced the connection's own registration, which the next wait restores.
    rearm_ = true;
  }

  enum class Peer { kGone, kQuiet, kSent };
  // What the peer of a running handler did, without taking a byte: as a server that reads on
  // behind its handler finds it, the end of the stream or an error means it went away (a
  // client that only half-closed counts as gone too), while a byte means it sent more.
  Peer ProbePeer() {
    int fd = Lowest(stream).fd();
    struct pollfd p {
      fd, static_cast<short>(POLLIN | POLLRDHUP), 0
    };
    if (::poll(&p, 1, 0) < 0) return Peer::kQuiet;
    unsigned char first = 0;
    ssize_t r;
    do {
      r = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return Peer::kGone;
    if (r < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Peer::kGone;
      return (p.revents & (POLLHUP | POLLERR)) ? Peer::kGone : Peer::kQuiet;
    }
    // A TLS peer says goodbye with an alert record (type 21) before its close.
    if (tls && first == 21 && (p.revents & (POLLRDHUP | POLLHUP))) return Peer::kGone;
    return Peer::kSent;
  }

  // The watch of request `serial` woke.
  void PeerStirred(uint64_t serial) {
    Context::CancelFunc cancel;
    {
      std::lock_guard lock(state_mu_);
      if (!in_handler_ || serial != req_serial_) return;
      peer_watch_ = 0;
      switch (ProbePeer()) {
        case Peer::kGone:
          cancel = req_cancel_;
          break;
        case Peer::kQuiet:
          ArmPeerWatch();
          break;
        case Peer::kSent:
          break;  // the next request waits its turn; the watch ends here
      }
    }
    // Outside the lock: what the context's users do on cancel may take a while.
    cancel();
  }

 public:
  void MarkHijacked() {
    std::lock_guard lock(state_mu_);
    state_ = kHijacked;
  }

  // Answers `status` and ends the exchange; `detail`, when given, follows the status in the body.
  // `fields`: more header lines, each with its line break.
  void Reject(const std::string& status, std::string_view detail = {},
              std::string_view fields = {}) {
    std::string text = "HTTP/1.1 " + status + "\r\n" + std::string(fields) +
                       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                       status;
    if (!detail.empty()) {
      text += ": ";
      text += detail;
    }
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(text), ec);
  }

 private:
  std::mutex state_mu_;
  int state_ = kIdle;
  bool closing_ = false;
  // The header is complete and the event set reads the body ahead (written by the worker that
  // owns the connection, read by Expire under state_mu_ while it waits).
  bool in_body_ = false;
  ConnToken body_slot_;
  // The running handler's watch of the peer (all under state_mu_).
  bool in_handler_ = false;
  bool watchable_ = false;
  uint64_t req_serial_ = 0;
  uint64_t peer_watch_ = 0;
  Context::CancelFunc req_cancel_;
  // A peer watch holds the connection's place in the event set (under state_mu_).
  bool rearm_ = false;
  bool header_started_ = false;
  int64_t header_deadline_ = 0;
  int64_t idle_deadline_ = 0;
  // The head's screen, and how many bytes at the front of `buf` it has seen.
  HeadScreen head_screen_;
  size_t screened_ = 0;
  ChunkFraming framing_;
  // Past this, a connection's buffer is given back once its exchange has ended.
  static constexpr size_t kKeptBufferBytes = 128 << 10;
};

constexpr size_t kBodyPiece = 64 << 10;
// A read of at most this much takes the room the connection's buffer has.
constexpr size_t kSmallBodyRead = 4 << 10;

template <class Stream>
Result<size_t> ConnBody<Stream>::Read(char* out, size_t n) {
  auto& c = *c_;
  if (!c.parser || c.parser->is_done() || n == 0) return size_t{0};
  if (c.dead) return Fail(c.dead_error);
  if (c.expect_continue && !c.sent_continue && !c.response_started) {
    c.sent_continue = true;
    boost::system::error_code ec;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(c.stream, asio::buffer(kContinue), ec);
    if (ec) return Fail(Error::FromCode("write", ec));
  }
  auto& sock = Lowest(c.stream);
  int64_t now = NowNanos();
  if (!c.stream_started) {
    // The rate is judged from the handler's first read: the time the gate and the handler took
    // before it is not the client's.
    c.stream_started = true;
    c.body_start = now;
  }
  // A stall counts from this read on, as for any wait of the socket.
  c.body_last = std::max(c.body_last, now);
  // The parser reads the socket into c.buf in pieces of what room it has (512 bytes at least):
  // room for the caller's piece first (at most kBodyPiece, and no more than the body has left),
  // so that a body read in pieces of 16 KiB is not read from the socket 512 bytes at a time.
  size_t want = std::min(n, kBodyPiece);
  if (auto left = c.parser->content_length_remaining(); left && *left < want) want = *left;
  if (want > kSmallBodyRead && c.buf.capacity() - c.buf.size() < want)
    c.buf.reserve(c.buf.size() + want);
  while (!c.parser->is_done()) {
    auto until = SteadyClock::time_point(std::chrono::nanoseconds(c.BodyDeadline()));
    if (c.drain_until && *c.drain_until < until) until = *c.drain_until;
    sock.SetDeadline(until);
    c.parser->get().body().data = out;
    c.parser->get().body().size = n;
    boost::system::error_code ec;
    std::optional<std::string> thrown;
    try {
      c.ParseSome(ec);
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = "unknown exception";
    }
    if (thrown) {
      log::Printf("http: reading the body of %s: %s", c.remote, *thrown);
      c.BodyRefused("500 Internal Server Error", "reading body: " + *thrown);
      return Fail(c.dead_error);
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - c.parser->get().body().size;
    c.BodyProgress(got);
    if (ec && !c.refusal.empty()) {
      // The body's framing passed a bound: it goes no further.
      c.BodyRefused("400 Bad Request", "reading body: " + std::string(c.refusal));
      return Fail(c.dead_error);
    }
    if (ec) {
      if (got > 0) return got;
      if (ec == beast::error::timeout) {
        c.BodyStalled();
        return Fail(c.dead_error);
      }
      if (ec == bhttp::error::partial_message || ec == asio::error::eof)
        return Fail("unexpected EOF");
      return Fail(Error::FromCode("reading body", ec));
    }
    if (c.parser->is_done()) c.BodyRead();
    if (got > 0) return got;
  }
  return size_t{0};
}

// The response writer of one request on a connection. A small reply goes out in one write, its
// head and body together.
template <class Stream>
class Writer : public ResponseWriter {
 public:
  // Uses the room's reply header tables, which are empty, and its head buffer.
  Writer(Conn<Stream>* c, ExchangeRoom& room)
      : c_(c),
        req_(&room.req),
        header_(room.reply_header),
        sent_header_(room.reply_sent),
        head_(room.head) {}

  // After the status, changes have no effect: the headers moved to the ones sent, and a caller
  // that still asks gets a copy of those, made only then.
  HeaderMap& Header() override {
    if (wrote_header_ && !late_header_) {
      header_ = sent_header_;
      late_header_ = true;
    }
    return header_;
  }

  void WriteHeader(int code) override {
    if (hijacked_ || wrote_header_) return;
    if (code < 100 || code > 999) code = 500;
    wrote_header_ = true;
    code_ = code;
    // The tables trade places: the empty one takes the changes that come too late.
    std::swap(header_, sent_header_);
    std::string_view cl = sent_header_.GetView("Content-Length");
    if (!cl.empty() && IsDigits(cl)) declared_len_ = std::stoll(std::string(cl));
  }

  Result<size_t> Write(std::string_view data) override {
    if (hijacked_) return Fail("http: connection has been hijacked");
    if (aborted_) return Fail("http: the reply was aborted");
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
    if (!sent_ && buf_.empty() && declared_len_ >= 0 && written_ == declared_len_) {
      // The whole body of known length in one call: it goes out with the head in one write,
      // uncopied here.
      auto r = SendHeadWith(data, false);
      if (!r) return Fail(r.error());
      return data.size();
    }
    if (!sent_) {
      buf_.append(data);
      // A reply of known length is kept whole until it is complete or large.
      size_t keep = declared_len_ >= 0 ? kWholeReply : kBuffer;
      if (buf_.size() >= keep) {
        auto r = SendHeadWith(buf_, false);
        buf_.clear();
        if (!r) return Fail(r.error());
      }
      return data.size();
    }
    auto b = SendBody(data);
    if (!b) return Fail(b.error());
    return data.size();
  }

  // The whole body of a reply, or one chunk of a chunked one, goes out with sendfile right
  // after the head when nothing else was written yet; everything else takes the path of Write.
  Result<size_t> WriteFile(const FileBody& body) override {
    bool from_file = body.fd >= 0 && !body.bytes.empty() && !hijacked_ && !aborted_ &&
                     wrote_header_ && !failed_ && !sent_ && buf_.empty() &&
                     BodyAllowedForStatus(code_) && req_->method != "HEAD";
    if constexpr (!std::is_same_v<Stream, PlainStream>) from_file = false;  // TLS encrypts here
    int64_t n = static_cast<int64_t>(body.bytes.size());
    if (from_file) {
      from_file = declared_len_ >= 0 ? written_ + n == declared_len_ : req_->proto_minor >= 1;
    }
    if (!from_file || Lowest(c_->stream).Buffered() || c_->dead) return Write(body.bytes);
    written_ += n;
    std::string_view head = BuildHead(body.bytes, false);
    if (failed_) return Fail(*failed_);
    std::string with_chunk;
    if (chunked_) {
      with_chunk = fmt::format("{}{:x}\r\n", head, body.bytes.size());
      head = with_chunk;
      crlf_due_ = true;  // the chunk's end goes out with what follows
    }
    boost::system::error_code ec;
    Lowest(c_->stream).SendHeadAndFile(head, ThreadOwnFd(body), body.offset, body.bytes.size(), ec);
    if (ec) {
      failed_ = ec == beast::error::timeout ? Error("write tcp " + c_->remote + ": i/o timeout")
                                            : Error::FromCode("write tcp " + c_->remote, ec);
      close_ = true;
      return Fail(*failed_);
    }
    return body.bytes.size();
  }

  Result<void> Flush() override {
    if (hijacked_) return Fail("http: connection has been hijacked");
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return Fail(*failed_);
    if (!sent_) {
      auto r = SendHeadWith(buf_, false);
      buf_.clear();
      return r;
    }
    return Ok();
  }

  Result<std::unique_ptr<NetConn>> Hijack() override {
    if (hijacked_) return Fail("http: connection has been hijacked");
    if (sent_) return Fail("http: response already written");
    hijacked_ = true;
    auto& c = *c_;
    c.hijacked = true;
    c.EndWatch();
    c.MarkHijacked();
    std::string leftover(static_cast<const char*>(c.buf.data().data()), c.buf.size());
    c.buf.consume(c.buf.size());
    int fd = Lowest(c.stream).fd();
    c.srv->Disarm(*c.shard, fd);
    // The handler keeps this thread as long as the socket is open: it leaves the pool, which
    // starts another in its place when needed.
    c.srv->DetachCurrentWorker();
    auto self = c.shared_from_this();
    c.srv->slots.Remove(c.event_id);
    c.srv->Untrack(&c);
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      int raw = c.stream.release();
      return std::unique_ptr<NetConn>(new PlainNetConn(c.srv->shared_from_this(), raw,
                                                       std::move(leftover), c.remote, c.token,
                                                       Millis(c.srv->opts.write_stall_timeout)));
    } else {
      return std::unique_ptr<NetConn>(
          new TlsNetConn<Conn<Stream>>(self, std::move(leftover), c.remote));
    }
  }

  int Status() const override { return code_; }

  void Abort() override {
    if (hijacked_ || aborted_) return;
    if (!wrote_header_) WriteHeader(200);
    if (!failed_ && !sent_) (void)SendHeadWith(buf_, false);
    buf_.clear();
    aborted_ = true;
    close_ = true;
  }

  // Completes the reply after the handler returned.
  void Finish() {
    if (hijacked_ || aborted_) return;
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return;
    if (declared_len_ >= 0 && written_ < declared_len_ && req_->method != "HEAD") {
      // A body shorter than its declared length cannot be completed: what there is goes out
      // and the connection closes, so the client sees a broken transfer instead of waiting.
      if (!sent_) (void)SendHeadWith(buf_, false);
      buf_.clear();
      close_ = true;
      return;
    }
    if (!sent_) {
      if (!SendHeadWith(buf_, true)) return;
      buf_.clear();
    }
    if (chunked_) {
      static const std::string kEnd = "0\r\n\r\n";
      static const std::string kEndAfterChunk = "\r\n0\r\n\r\n";
      WriteRaw(crlf_due_ ? kEndAfterChunk : kEnd);
      crlf_due_ = false;
    }
  }

  bool hijacked() const { return hijacked_; }
  bool failed() const { return failed_.has_value(); }
  bool close() const { return close_; }

 private:
  static constexpr size_t kBuffer = 4096;
  static constexpr size_t kWholeReply = 64 << 10;

  bool WriteBufs(const asio::const_buffer* bufs, size_t n) {
    if (c_->dead) {
      failed_ = Error(c_->dead_write_error);
      close_ = true;
      return false;
    }
    boost::system::error_code ec;
    asio::write(c_->stream, std::span<const asio::const_buffer>(bufs, n), ec);
    if (ec) {
      failed_ = ec == beast::error::timeout ? Error("write tcp " + c_->remote + ": i/o timeout")
                                            : Error::FromCode("write tcp " + c_->remote, ec);
      close_ = true;
      return false;
    }
    return true;
  }
  bool WriteRaw(std::string_view data) {
    asio::const_buffer b(data.data(), data.size());
    return WriteBufs(&b, 1);
  }

  Result<void> SendBody(std::string_view data) {
    if (data.empty()) return Ok();
    if (chunked_) {
      std::string head = fmt::format("{}{:x}\r\n", crlf_due_ ? "\r\n" : "", data.size());
      crlf_due_ = false;
      std::array<asio::const_buffer, 3> bufs = {
          asio::buffer(head), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
      if (!WriteBufs(bufs.data(), bufs.size())) return Fail(*failed_);
      return Ok();
    }
    if (!WriteRaw(data)) return Fail(*failed_);
    return Ok();
  }

  // Sends the head and, in the same write, the body bytes kept so far.
  Result<void> SendHeadWith(std::string_view body, bool final) {
    std::string_view head = BuildHead(body, final);
    if (failed_) return Fail(*failed_);
    std::array<asio::const_buffer, 4> bufs;
    size_t n = 0;
    bufs[n++] = asio::buffer(head.data(), head.size());
    std::string chunk_len;
    if (!body.empty()) {
      if (chunked_) {
        chunk_len = fmt::format("{:x}\r\n", body.size());
        bufs[n++] = asio::buffer(chunk_len);
        bufs[n++] = asio::buffer(body.data(), body.size());
        bufs[n++] = asio::buffer("\r\n", 2);
      } else {
        bufs[n++] = asio::buffer(body.data(), body.size());
      }
    }
    if (!WriteBufs(bufs.data(), n)) return Fail(*failed_);
    return Ok();
  }

  // The status line and headers, in the room's head buffer.
  std::string_view BuildHead(std::string_view body, bool final) {
    sent_ = true;
    c_->response_started = true;
    HeaderMap& h = sent_header_;
    bool body_ok = BodyAllowedForStatus(code_);
    bool head = req_->method == "HEAD";
    bool has_te = h.Has("Transfer-Encoding");
    if (body_ok && !h.Has("Content-Type") && !has_te && !body.empty()) {
      h.Set("Content-Type", std::string(DetectContentType(body)));
    }
    if (!body_ok) {
      h.Del("Transfer-Encoding");
      if (code_ == 204) h.Del("Content-Length");
    }
    if (final && body_ok && !has_te && !h.Has("Content-Length") && (!head || head_len_ > 0)) {
      h.Set("Content-Length", std::to_string(head ? head_len_ : body.size()));
    }
    bool keep_alive = c_->parser->get().keep_alive() && !c_->close_after_response &&
                      !req_->close_after && !EqualFoldASCII(h.GetView("Connection"), "close");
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
    std::string& out = head_;
    out.clear();
    out += "HTTP/1.1 ";
    out += std::to_string(code_);
    out += ' ';
    std::string_view reason = StatusText(code_);
    if (reason.empty())
      out += "status code " + std::to_string(code_);
    else
      out += reason;
    out += "\r\n";
    bool has_date = false;
    for (const auto& [k, vs] : h.entries()) {
      if (!has_date && EqualFoldASCII(k, "Date")) has_date = true;
      for (const auto& v : vs) {
        // A value with a line break would smuggle a header; drop it. One pass over the value:
        // find_first_of would call memchr once for each of its characters.
        if (std::any_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }))
          continue;
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
      }
    }
    if (!has_date) {
      out += "Date: ";
      out += CachedHTTPDate();
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  Conn<Stream>* c_;
  Request* req_;
  HeaderMap& header_;
  HeaderMap& sent_header_;
  std::string& head_;
  int code_ = 0;
  bool wrote_header_ = false;
  bool late_header_ = false;
  bool sent_ = false;
  bool chunked_ = false;
  bool crlf_due_ = false;  // a chunk sent from a file still needs its closing CRLF
  bool hijacked_ = false;
  bool aborted_ = false;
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
  // Cancelled when the handler returns, and with the server through the worker's context.
  auto [ctx, cancel] =
      Context::WithCancel(tl_worker && tl_worker->ctx ? *tl_worker->ctx : srv->base_ctx);
  // The thread's room, empty since the last exchange ended; emptied again when this one does.
  std::unique_ptr<ExchangeRoom> spare;
  ExchangeRoom& room = TakeRoom(spare);
  struct ExchangeEnd {
    ExchangeRoom& room;
    ~ExchangeEnd() { room.Clear(); }
  } exchange_end{room};
  Request& req = room.req;
  req.ctx = std::move(ctx);
  req.method.assign(msg.method_string());
  req.target.assign(msg.target());
  req.proto_minor = msg.version() % 10;
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.host.assign(req.header.GetView("Host"));
  req.remote_addr.assign(remote);
  req.tls = tls;
  if (auto cl = parser->content_length())
    req.content_length = static_cast<int64_t>(*cl);
  else if (!parser->chunked())
    req.content_length = 0;
  served_body =
      std::max<size_t>(ahead.size(), static_cast<size_t>(std::max<int64_t>(req.content_length, 0)));
  auto& sock = Lowest(stream);
  sock.SetReadStall(Millis(srv->opts.body_stall_timeout));

  std::string_view target = req.target;
  bool bad = false;
  const auto absolute = SplitAbsoluteForm(target);
  if (absolute) {
    // The target's authority names the host, whatever the Host field says.
    req.host.assign(absolute->authority);
    target = absolute->rest;
  }
  std::string_view p, q;
  Cut(target, "?", &p, &q);
  if (absolute && p.empty()) p = "/";
  req.raw_path.assign(p);
  req.raw_query.assign(q);
  // One decoding for the route table, the gate and the file server alike.
  if (!DecodeRequestPathInto(p, req.path)) {
    req.path.clear();
    bad = true;
  }
  if (req.path.empty() && req.target != "*") bad = req.method != "OPTIONS";
  if (parser->is_done() && !ahead.empty()) {
    req.SetBody(StringBody(std::move(ahead)));
  } else if (parser->is_done()) {
    // A request without a body has no body object: reads of it give the end at once.
    if (req.content_length != 0) req.SetBody(std::make_unique<ConnBody<Stream>>(this));
  } else {
    // More than the event set reads ahead: what it read, then the stream, which the gate must
    // admit first.
    req.SetBody(std::make_unique<ConnBody<Stream>>(this));
    if (srv->opts.hold_large_bodies) req.HoldBody();
    req.SetBody(std::make_unique<AheadBody>(std::move(ahead), req.TakeBody()));
  }
  ahead = std::string();

  Writer<Stream> w(this, room);
  if (bad) {
    w.Header().Set("Connection", "close");
    PlainError(w, "400 Bad Request", 400);
  } else {
    BeginWatch(cancel, parser->is_done());
    std::optional<std::string> thrown;
    try {
      srv->handler(w, req);
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = "unknown exception";
    }
    EndWatch();
    if (thrown) {
      log::Printf("http: panic serving %s: %s", remote, *thrown);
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

  bool keep = !w.close() && !w.failed() && !req.close_after && !close_after_response && !dead;
  if (keep && !parser->is_done()) {
    // A client told to wait for "100 Continue" that never got it may never send its body.
    keep = !expect_continue || sent_continue;
    // Drains a small unread body, within a byte and time budget, so the connection can carry
    // the next request; a client that sends more, or slowly, is closed instead.
    drain_until = SteadyClock::now() + srv->opts.drain_timeout;
    char scratch[16384];
    size_t drained = 0;
    while (keep && !parser->is_done() && drained < srv->opts.max_drain_bytes) {
      auto r = req.Read(scratch, sizeof scratch);
      if (!r || *r == 0) break;
      drained += *r;
    }
    drain_until.reset();
    keep = keep && parser->is_done() && !dead;
  }
  sock.SetReadStall(-1);
  sock.SetDeadline(std::nullopt);
  return keep && !srv->ShuttingDown();
}

}  // namespace

// ---- Workers ------------------------------------------------------------------------------

void Server::Impl::StartPool() {
  std::lock_guard lock(pool_mu);
  if (pool_started) return;
  pool_started = true;
  // A few workers (DefaultWorkers): every worker that finds the event set empty sleeps
  // and must be woken for the next request, and those wake-ups cost more than the requests, the
  // waker's time included (measured on 15 cores: a base of 15 spent a third more CPU time per
  // request than 8, and 8 a fifth more than 5, with two and a half times the context switches
  // and a lower rate where idle cores must be woken). Fewer workers find the next event already
  // waiting. The pool still grows for handlers that block.
  max_workers = std::max(base_workers, opts.max_workers > 0 ? opts.max_workers : 256);
  for (auto& sh : shards) {
    for (int i = 0; i < sh->base_workers; i++) SpawnWorker(*sh);
  }
}

// Called with pool_mu held.
void Server::Impl::SpawnWorker(EventShard& shard) {
  auto slot = std::make_shared<WorkerSlot>();
  slot->shard = &shard;
  slot->ctx = Context::WithCancel(base_ctx).first;
  shard.workers.push_back(slot);
  pool_size++;
  threads[slot.get()] = std::thread([self = shared_from_this(), slot] { self->WorkerLoop(slot); });
}

void Server::Impl::WorkerLoop(std::shared_ptr<WorkerSlot> slot) {
  // OpenSSL keeps state per thread (its random generator's, for one) that only a thread that
  // says it ends gets back; not once the process has begun to exit, when OpenSSL's own clean-up
  // may already have taken it. StopWorkers waits for this.
  struct ThreadEnd {
    Impl* srv;
    ~ThreadEnd() {
      if (!ProcessExiting()) OPENSSL_thread_stop();
      std::lock_guard lock(srv->end_mu);
      srv->running_threads--;
      srv->end_cv.notify_all();
    }
  };
  {
    std::lock_guard lock(end_mu);
    running_threads++;
  }
  ThreadEnd thread_end{this};
  tl_worker = slot.get();
  EventShard& shard = *slot->shard;
  while (true) {
    // One event per wait: taking several would leave ready connections waiting behind this
    // worker's handlers (measured: a tenfold longer tail) while other workers sleep; handing
    // the rest to the shard's other workers instead saved nothing measurable.
    struct epoll_event ev {};
    int n = ::epoll_wait(shard.epfd, &ev, 1, 10'000);
    // Marked busy before the stop is looked at, so that StopWorkers, which sets the stop
    // before it looks at the marks, never waits for a worker that starts a task.
    slot->busy_since.store(NowNanos());
    if (stopping.load()) break;
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) {
      slot->busy_since.store(0);
      if (n < 0) continue;
      // Quiet for a while: threads beyond the base number go.
      std::lock_guard lock(pool_mu);
      auto& mine = shard.workers;
      if (static_cast<int>(mine.size()) > shard.base_workers) {
        std::erase(mine, slot);
        pool_size--;
        ForgetThread(slot.get());
        tl_worker = nullptr;
        return;
      }
      continue;
    }
    // 0: the wake descriptor; odd: a watch; 2 in the low bits: a connection; else a listener.
    if (ev.data.u64 == 0) {
    } else if (ev.data.u64 & 1) {
      Fire(ev.data.u64 >> 1);
    } else if ((ev.data.u64 & 3) == 2) {
      if (auto c = slots.Get(ev.data.u64)) c->OnReady();
    } else {
      static_cast<Pollable*>(ev.data.ptr)->OnReady();
    }
    slot->busy_since.store(0);
    if (slot->detached) {
      // Back from a hijacked connection: into the pool again while it has room.
      std::lock_guard lock(pool_mu);
      if (stopping.load() || pool_size >= max_workers) {
        ForgetThread(slot.get());
        tl_worker = nullptr;
        return;
      }
      slot->detached = false;
      slot->shard->workers.push_back(slot);
      pool_size++;
    }
  }
  slot->busy_since.store(0);
  {
    std::lock_guard lock(pool_mu);
    if (std::erase(slot->shard->workers, slot) > 0) pool_size--;
    ForgetThread(slot.get());
  }
  tl_worker = nullptr;
  // Passes the stop on: the wake descriptor is edge-triggered and wakes one waiter per write.
  Wake();
}

void Server::Impl::DetachCurrentWorker() {
  WorkerSlot* me = tl_worker;
  if (!me || me->detached) return;
  std::lock_guard lock(pool_mu);
  me->detached = true;
  auto& mine = me->shard->workers;
  if (std::erase_if(mine, [me](const std::shared_ptr<WorkerSlot>& s) { return s.get() == me; }) > 0)
    pool_size--;
  if (static_cast<int>(mine.size()) < me->shard->base_workers && !stopping.load())
    SpawnWorker(*me->shard);
}

void Server::Impl::StopWorkers() {
  stopping.store(true);
  Wake();
  std::vector<std::thread> waiting;
  {
    std::lock_guard lock(pool_mu);
    for (auto& [slot, t] : threads) {
      if (slot == tl_worker || slot->busy_since.load() != 0) {
        t.detach();  // in a handler (or this very thread): it ends when the handler returns
      } else {
        waiting.push_back(std::move(t));
      }
    }
    threads.clear();
  }
  for (auto& t : waiting) t.join();
  // Workers that were on their way out end within moments; those in a handler may not.
  std::unique_lock lock(end_mu);
  const int self = tl_worker != nullptr ? 1 : 0;
  end_cv.wait_for(lock, std::chrono::seconds(1), [&] { return running_threads <= self; });
}

void Server::Impl::Supervise() {
  std::lock_guard lock(pool_mu);
  if (!pool_started || stopping.load()) return;
  int64_t now = NowNanos();
  for (auto& sh : shards) {
    int blocked = 0;
    for (auto& w : sh->workers) {
      int64_t since = w->busy_since.load(std::memory_order_relaxed);
      if (since != 0 && now - since > kBlockedAfterNanos) blocked++;
    }
    int want = sh->base_workers + blocked;
    while (static_cast<int>(sh->workers.size()) < want && pool_size < max_workers) SpawnWorker(*sh);
  }
}

// ---- Accepting ----------------------------------------------------------------------------

void Server::Impl::Refuse(int fd) {
  static constexpr std::string_view k503 =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 23\r\n\r\n503 Service Unavailable";
  [[maybe_unused]] auto n = ::send(fd, k503.data(), k503.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  if (!refusing.exchange(true)) {
    log::Printf("http: %d connections open, the limit; refusing new connections", conn_limit);
  }
}

template <class Stream>
void Server::Impl::Adopt(int fd, Stream&& stream, std::string remote, bool tls) {
  live->fetch_add(1);
  ConnToken token(static_cast<void*>(nullptr), [live = live](void*) { live->fetch_sub(1); });
  auto c = std::make_shared<Conn<std::decay_t<Stream>>>(this, std::move(stream), std::move(remote),
                                                        tls, std::move(token));
  c->shard = &NextShard();
  c->event_id = slots.Add(c);
  Track(c);
  if (c->event_id == 0 || !Arm(*c->shard, fd, c->event_id, true)) {
    slots.Remove(c->event_id);
    Untrack(c.get());
  }
}

void Server::Impl::Accept(int lfd) {
  for (int i = 0; i < 64 && !stopping.load(); i++) {
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    int cfd =
        ::accept4(lfd, reinterpret_cast<struct sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors despite the limit: leave the queue for a moment instead of spinning.
        if (!refusing.exchange(true)) log::Printf("http: accept: %s", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      break;
    }
    if (live->load() >= conn_limit) {
      Refuse(cfd);
      continue;
    }
    refusing.store(false);
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = FormatRemote(ss);
    if (ssl)
      Adopt(cfd, TlsStream(FdSocket(cfd), *ssl), std::move(remote), true);
    else
      Adopt(cfd, PlainStream(cfd), std::move(remote), false);
  }
}

namespace {

// Open descriptors of this process now.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) n++;
    ::closedir(d);
    n -= 3;  // ".", ".." and the directory's own descriptor
  }
  return std::max(n, 0);
}

// Connections allowed at once: the descriptor limit (raised to its hard maximum, as a server
// that holds many sockets should) less the descriptors already open and a reserve for
// documents, logs and outgoing connections.
int DeriveConnLimit(const ServerOptions& opts) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur =
        rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 1 << 20) : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  int64_t soft = rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : static_cast<int64_t>(rl.rlim_cur);
  int64_t reserve =
      opts.fd_reserve >= 0 ? opts.fd_reserve : std::clamp<int64_t>(soft / 8, 64, 1024);
  int64_t limit = soft - OpenDescriptors() - reserve;
  if (opts.max_conns > 0) limit = std::min<int64_t>(limit, opts.max_conns);
  return static_cast<int>(std::clamp<int64_t>(limit, 1, INT32_MAX));
}

}  // namespace

// ---- Server -------------------------------------------------------------------------------

int DefaultWorkers() {
  // The cores this process may run on, not the machine's: a server pinned to a few cores that
  // sized its pool from all of them would wake more workers than it has cores for.
  int cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  // A third of them, but a worker for each of the first five: a server held to a few cores
  // (pinned, or a small machine) needs every one of them busy to keep up.
  return std::max({4, std::min(cores, 5), (cores + 2) / 3});
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  // OpenSSL, its configuration included, is set up before any worker runs, and its clean-up at
  // exit therefore comes after whatever the program arranges for then later (stopping this
  // server); set up lazily from a worker, it cleaned up while the workers still held state.
  static std::once_flag openssl_once;
  std::call_once(openssl_once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    std::atexit([] { processExiting().store(true); });
    // Workers free on other threads what they allocated; with an arena per thread the freed
    // heap is scattered and little of it goes back to the system (measured: 60 bodies of 2 MB
    // left 75 MB resident with the default arenas, 27 MB with four). MALLOC_ARENA_MAX, when
    // set, still decides.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 4);
  });
  impl_->handler = std::move(handler);
  impl_->opts = std::move(opts);
  auto& im = *impl_;
  // DefaultWorkers unless told (at least 4, one for each of the first five cores the process
  // may run on, a third of many; see StartPool), in shards of a few workers each: two
  // workers of a shard share its set's lock, and one handler that blocks leaves the other free
  // for the shard's connections until the pool adds a worker.
  im.base_workers = im.opts.min_workers > 0 ? im.opts.min_workers : DefaultWorkers();
  const int per_shard = kWorkersPerShard;
  const int n_shards = std::max(1, im.base_workers / per_shard);
  im.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (int i = 0; i < n_shards; i++) {
    auto sh = std::make_unique<EventShard>();
    sh->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    // The first shards take the workers the division leaves over.
    sh->base_workers = im.base_workers / n_shards + (i < im.base_workers % n_shards ? 1 : 0);
    // One wake descriptor in every set: each write wakes one waiter of each.
    struct epoll_event ev {};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = 0;
    ::epoll_ctl(sh->epfd, EPOLL_CTL_ADD, im.wake_fd, &ev);
    im.shards.push_back(std::move(sh));
  }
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
  if (!im.opts.cert_file.empty() && !im.opts.key_file.empty() && !im.ssl) {
    try {
      im.ssl.emplace(asio::ssl::context::tls_server);
      im.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1);
      im.ssl->use_certificate_chain_file(im.opts.cert_file);
      im.ssl->use_private_key_file(im.opts.key_file, asio::ssl::context::pem);
    } catch (const std::exception& e) {
      im.ssl.reset();
      return Fail(
          Sprintf("tls: loading %s and %s: %s", im.opts.cert_file, im.opts.key_file, e.what()));
    }
  }
  int lfd = ln.Release();
  if (lfd < 0) return Fail("http: listener already used");
  ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard lock(im.mu);
    if (im.conn_limit == 0) im.conn_limit = DeriveConnLimit(im.opts);
    im.listen_fds.push_back(lfd);
    im.listeners.push_back(std::make_unique<ListenerSlot>(&im, lfd));
    // In every set, level-triggered: any free worker accepts while connections wait in the
    // queue, and one set at a time is woken for it.
    for (auto& sh : im.shards) {
      struct epoll_event ev {};
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.ptr = im.listeners.back().get();
      ::epoll_ctl(sh->epfd, EPOLL_CTL_ADD, lfd, &ev);
    }
  }
  im.StartPool();

  // This thread watches the pool and the connections' time limits.
  auto next_sweep = SteadyClock::now();
  std::unique_lock lock(im.mu);
  while (!im.shutting_down) {
    im.cv.wait_for(lock, std::chrono::milliseconds(20));
    if (im.shutting_down) break;
    lock.unlock();
    im.Supervise();
    if (SteadyClock::now() >= next_sweep) {
      if (im.trim_wanted.exchange(false, std::memory_order_relaxed)) TrimHeap();
      im.SweepDeadlines();
      next_sweep = SteadyClock::now() + std::chrono::milliseconds(100);
    }
    lock.lock();
  }
  lock.unlock();
  // Stops accepting: the port is free for another server once this returns.
  for (auto& sh : im.shards) ::epoll_ctl(sh->epfd, EPOLL_CTL_DEL, lfd, nullptr);
  ::shutdown(lfd, SHUT_RDWR);
  return Fail(ErrServerClosed());
}

Result<void> Server::Shutdown(Duration limit) {
  auto& im = *impl_;
  auto deadline = SteadyClock::now() + limit;
  im.SetShuttingDown();
  im.CloseConns(false);
  std::unique_lock lock(im.mu);
  bool done = im.cv.wait_until(lock, deadline, [&] { return im.active == 0; });
  lock.unlock();
  if (!done) return Fail(Context::DeadlineExceeded());
  return Ok();
}

void Server::Close() {
  auto& im = *impl_;
  im.SetShuttingDown();
  im.CloseConns(true);
  im.cancel_all();
  im.StopWorkers();
}

int Server::ActiveRequests() const { return impl_->active.load(); }

}  // namespace vl::http
