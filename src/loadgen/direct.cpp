// The classic model on raw sockets. When every request of a run is built once (nothing in it
// names a variable), goes to a plain http:// origin without a proxy, and the run has nothing
// to wait for between requests (no ceiling, no think time) nor anything to read from a body,
// most of the CPU of a request would go to the coroutines around it and the client's
// bookkeeping. Such a run keeps each user as a small state machine on a non-blocking socket of
// its own, one epoll set per thread: a request is one write of bytes built once and, mostly,
// one read, its answer parsed by Beast without a header table. What the client does beyond
// one hop (a redirect to follow, cookies to store or to send) goes on through the client on
// the io threads, from the answer already read, so each sample is the one the client gives.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

#include "base/net.h"
#include "base/strings.h"
#include "loadgen/engine_internal.h"

namespace vl::loadgen {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string errnoText(int e) { return error_code(e, boost::system::system_category()).message(); }

struct address {
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string text;     // "ip:port", IPv6 in brackets
  std::string network;  // "tcp4" or "tcp6"
};

struct origin {
  std::string hostPort;
  std::vector<address> addrs;
};

// The addresses of u's host in the resolver's order, as the client dials them; none when the
// name does not resolve (the client then says why, request by request).
std::vector<address> resolve(const async::URL& u) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  in6_addr probe;
  bool literal = ::inet_pton(AF_INET, u.host.c_str(), &probe) == 1 ||
                 ::inet_pton(AF_INET6, u.host.c_str(), &probe) == 1;
  hints.ai_flags |= literal ? AI_NUMERICHOST : AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::vector<address> out;
  if (::getaddrinfo(u.host.c_str(), std::to_string(u.port).c_str(), &hints, &res) != 0) return out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    address a;
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    char ip[INET6_ADDRSTRLEN] = {};
    bool v6 = ai->ai_family == AF_INET6;
    const void* raw =
        v6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
           : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    ::inet_ntop(ai->ai_family, raw, ip, sizeof ip);
    a.text = (v6 ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" + std::to_string(u.port);
    a.network = v6 ? "tcp6" : "tcp4";
    out.push_back(std::move(a));
    if (literal) break;
  }
  ::freeaddrinfo(res);
  return out;
}

struct plannedStep {
  const Step* st = nullptr;
  const fixedStep* fx = nullptr;
  async::URL url;
  std::string wire;  // head and body, as the client writes them
  size_t origin = 0;
  int64_t sentHead = 0;  // the sample's bytes sent besides the body
  bool head = false;     // a HEAD request: its answer has no body
  std::string prefix;    // the start of its error texts, `Get "url": `
};

// Why a connect to `ad` failed, as the client says it.
Error connectError(const plannedStep& ps, const address& ad, int e) {
  return async::KindError(ps.prefix + "dial tcp " + ad.text + ": connect: " +
                              (e == ECONNREFUSED ? "connection refused" : errnoText(e)),
                          async::ErrorKind::Network);
}

struct plan {
  std::vector<origin> origins;
  std::vector<plannedStep> steps;
  Duration timeout{0};
  Duration ramp{0};  // between two users' starts
  int64_t untilLoop = 0;
  bool loopCookies = false;
};

using fieldViews = std::vector<std::pair<std::string_view, std::string_view>>;

// One answer's head and body as they pass: the status, whether the client would go on from it
// (a redirect, cookies), the body counted and dropped. The fields are seen as views into the
// read buffer, kept only until the head is done.
class leanReader : public bhttp::basic_parser<false> {
 public:
  explicit leanReader(fieldViews& fields) : fields_(fields) {
    header_limit(1 << 20);
    body_limit(std::numeric_limits<uint64_t>::max());
  }
  int status = 0;
  std::string_view reason;
  bool cookie = false;    // a Set-Cookie came
  bool location = false;  // the first Location is not empty
  int64_t bytes = 0;

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(bhttp::verb, sv, sv, int, error_code&) override {}
  void on_response_impl(int code, sv why, int, error_code&) override {
    status = code;
    reason = {why.data(), why.size()};
    fields_.clear();
  }
  void on_field_impl(bhttp::field f, sv name, sv value, error_code&) override {
    if (f == bhttp::field::set_cookie) cookie = true;
    if (f == bhttp::field::location && !sawLocation_) {
      sawLocation_ = true;
      location = !value.empty();
    }
    fields_.emplace_back(std::string_view(name.data(), name.size()),
                         std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(sv body, error_code&) override { return take(body); }
  void on_chunk_header_impl(uint64_t, sv, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, sv body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}
  size_t take(sv body) {
    bytes += static_cast<int64_t>(body.size());
    return body.size();
  }
  fieldViews& fields_;
  bool sawLocation_ = false;
};

std::atomic<int64_t> heldBytes{0};

// waiting: not started; idle: between two requests; parked: waits for its batch to go.
enum class phase : uint8_t { waiting, idle, connecting, sending, reading, away, parked, done };

constexpr size_t kReadBuf = 16384;
constexpr auto kIdleTimeout = 90s;  // the client's own for a kept connection
constexpr auto kScanEvery = 5ms;    // how often requests are checked against their deadlines
constexpr uint64_t kWakeTag = ~uint64_t(0);

struct duser {
  std::unique_ptr<vuser> u;
  int64_t n = 0;
  SteadyTime startAt{};
  phase ph = phase::waiting;
  int fd = -1;
  uint32_t gen = 0;  // of the socket: a late event of a closed one names an older generation
  size_t conOrigin = 0;
  SteadyTime idleSince{};
  size_t step = 0;
  bool begun = false;  // an iteration is under way
  // The request in flight.
  Sample sm;
  SteadyTime t0{}, deadline{}, gotConn{}, firstByte{};
  bool reused = false, gotBytes = false, retried = false, pendingIn = false, final = false;
  // The peer's end came with an event: reads go on to the end of the stream, as no event
  // follows the one that told of it.
  bool peerClosed = false;
  size_t sent = 0;
  size_t addr = 0;
  std::optional<Error> dialErr;
  std::optional<leanReader> p;
  std::optional<async::Response> firstHop;  // kept for the client to go on from
  std::unique_ptr<char[]> buf;
  size_t cap = 0, beg = 0, end = 0;
};

class directThread {
 public:
  directThread(Run& r, shared& sh, const plan& pl, size_t k, SteadyTime start)
      : r_(r), sh_(sh), pl_(pl), k_(k), counts_(r.st->counts[k % r.st->ioThreads]) {
    auto& l = r.Suite.Load;
    for (int64_t n = 1; n <= l.Users; ++n) {
      if (static_cast<size_t>(n) % sh.io->size() != k) continue;
      auto& d = users_.emplace_back();
      d.n = n;
      d.startAt = n > 1 ? start + (n - 1) * pl.ramp : start;
    }
    deadline_ = sh.stop->deadline();
    batch_.list.reserve(kBatch);
  }
  ~directThread() {
    for (auto& d : users_)
      if (d.fd >= 0) ::close(d.fd);
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
  }

  void run();
  // From an io thread: user i is back from the client with its sample.
  void back(size_t i) {
    {
      std::lock_guard lock(inMu_);
      inbox_.push_back(i);
    }
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  }

 private:
  bool stopped(SteadyTime now) const {
    return sh_.stop->stopped() || (deadline_ && now >= *deadline_);
  }
  const plannedStep& stepOf(const duser& d) const { return pl_.steps[d.step]; }
  void startUser(duser& d, SteadyTime now);
  void endUser(duser& d);
  void next(duser& d, SteadyTime now);
  void begin(duser& d, SteadyTime now);
  void dial(duser& d, size_t from);
  void connected(duser& d);
  void send(duser& d);
  void writeFailed(duser& d, int e);
  // A kept connection the server had closed before any byte of the answer: the request goes
  // once more on a new one, as the client does. False when that was done already.
  bool retryStale(duser& d);
  // A fresh reader for the answer to the user's request.
  void newReader(duser& d) {
    d.p.emplace(fields_);
    if (stepOf(d).head) d.p->skip(true);
  }
  void readSome(duser& d);
  // Ends the request whose deadline has passed: its sample fails as a time-out.
  void timedOut(duser& d, SteadyTime now);
  // A buffer grown past its usual size (a long head) goes back once nothing in it is pending.
  void trimBuf(duser& d) {
    if (d.beg != d.end || d.cap <= kReadBuf) return;
    heldBytes.fetch_sub(static_cast<int64_t>(d.cap), std::memory_order_relaxed);
    d.buf.reset();
    d.cap = d.beg = d.end = 0;
  }
  // Parses what the buffer holds; true once the request is over (its sample handed on).
  bool feed(duser& d, SteadyTime now);
  void complete(duser& d, SteadyTime now, std::optional<Error> bodyErr);
  void fail(duser& d, SteadyTime now, Error err);
  void sampled(duser& d, SteadyTime now);
  void away(duser& d);
  void closeConn(duser& d);
  void onEvent(uint64_t tag, uint32_t ev);
  void takeInbox();
  void scan(SteadyTime now);
  // Hands the batch to the writer; the users that waited for it move on.
  bool pushBatch();
  size_t index(const duser& d) const { return static_cast<size_t>(&d - users_.data()); }

  Run& r_;
  shared& sh_;
  const plan& pl_;
  size_t k_;
  ioCounts& counts_;
  std::optional<SteadyTime> deadline_;
  std::vector<duser> users_;
  size_t nextStart_ = 0;
  int64_t live_ = 0;  // users started and not ended
  int64_t away_ = 0;  // users with the client
  bool ending_ = false;
  int ep_ = -1, wake_ = -1;
  fieldViews fields_;
  async::Response scratch_;  // the answer as the asserts read it
  samplePack batch_;
  SteadyTime batchSince_{};
  std::vector<size_t> parked_;
  // Users whose sample is taken, to move on from the loop (not from inside the call that took
  // it, so that answers that come at once never pile up calls).
  std::vector<size_t> ready_, going_;
  std::mutex inMu_;
  std::vector<size_t> inbox_, taken_;
};

void directThread::startUser(duser& d, SteadyTime now) {
  setActive(r_, sh_, +1);
  ++live_;
  d.u = newUser(r_, sh_, d.n, k_);
  d.step = 0;
  d.begun = false;
  next(d, now);
}

void directThread::endUser(duser& d) {
  if (d.ph == phase::done) return;
  closeConn(d);
  d.ph = phase::done;
  d.u.reset();
  if (d.buf) heldBytes.fetch_sub(static_cast<int64_t>(d.cap), std::memory_order_relaxed);
  d.buf.reset();
  d.cap = 0;
  d.p.reset();
  --live_;
  setActive(r_, sh_, -1);
}

void directThread::closeConn(duser& d) {
  if (d.fd < 0) return;
  ::close(d.fd);
  d.fd = -1;
  d.pendingIn = false;
  d.peerClosed = false;
  d.beg = d.end = 0;
  trimBuf(d);
}

// Where the user goes after a sample (or at its start): the iteration's next step, the next
// iteration, or its end.
void directThread::next(duser& d, SteadyTime now) {
  if (ending_ || stopped(now)) return endUser(d);
  vuser& u = *d.u;
  if (!d.begun || d.step >= pl_.steps.size()) {
    if (u.loop >= pl_.untilLoop) return endUser(d);
    if (u.loop > 0 && pl_.loopCookies && u.jar) u.jar->Clear();
    u.loop += 1;
    counts_.iterations.fetch_add(1, std::memory_order_relaxed);
    d.step = 0;
    d.begun = true;
  }
  begin(d, now);
}

void directThread::begin(duser& d, SteadyTime now) {
  const plannedStep& ps = stepOf(d);
  vuser& u = *d.u;
  beginSample(*ps.st, u.thread, sh_.active.load(std::memory_order_relaxed), d.sm);
  d.sm.SentBytes = static_cast<int64_t>(ps.fx->req.body.size());
  d.sm.Start = r_.st->clock->Now();
  // The request's time counts from here, not from the loop's turn that let it go.
  now = Clk::now();
  d.t0 = now;
  d.deadline = sh_.stop->CapSteady(now + pl_.timeout);
  d.gotBytes = d.retried = d.final = false;
  d.p.reset();
  d.firstHop.reset();
  d.sent = 0;
  // A cookie to send: the client builds this request.
  if (u.jar && !u.jar->Header(ps.url).empty()) return away(d);
  if (d.fd >= 0 && d.conOrigin == ps.origin && now - d.idleSince < kIdleTimeout) {
    d.reused = true;
    d.gotConn = now;
    d.ph = phase::sending;
    return send(d);
  }
  closeConn(d);
  d.reused = false;
  d.dialErr.reset();
  dial(d, 0);
}

void directThread::dial(duser& d, size_t from) {
  const plannedStep& ps = stepOf(d);
  const origin& o = pl_.origins[ps.origin];
  const auto& control = r_.st->opts.DialControl;
  const Context& reach =
      r_.st->opts.ReachesThisMachine ? Context::SystemReach() : Context::Background();
  for (size_t a = from; a < o.addrs.size(); ++a) {
    const address& ad = o.addrs[a];
    if (auto ip = IP::FromSockaddr(reinterpret_cast<const sockaddr*>(&ad.sa))) {
      if (auto ok = CheckDialReach(reach, *ip); !ok) {
        d.dialErr = Error::WithCause(
            ps.prefix + "dial tcp " + ad.text + ": " + ok.error().message(), ok.error());
        continue;
      }
    }
    if (control) {
      auto ok = control(ad.network, ad.text);
      if (!ok) {
        d.dialErr =
            async::KindError(ps.prefix + "dial tcp " + ad.text + ": " + ok.error().message(),
                             async::ErrorKind::Network);
        continue;
      }
    }
    int fd = ::socket(ad.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      d.dialErr =
          async::KindError(ps.prefix + "dial tcp " + ad.text + ": socket: " + errnoText(errno),
                           async::ErrorKind::Network);
      continue;
    }
    int on = 1, secs = 30;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ad.sa), ad.len);
    if (rc != 0 && errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      d.dialErr = connectError(ps, ad, e);
      continue;
    }
    d.fd = fd;
    d.gen += 1;
    d.conOrigin = ps.origin;
    d.addr = a;
    d.beg = d.end = 0;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = (uint64_t(d.gen) << 32) | index(d);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    d.ph = phase::connecting;
    if (rc == 0) connected(d);
    return;
  }
  fail(d, Clk::now(),
       d.dialErr ? *d.dialErr
                 : async::KindError(ps.prefix + "dial tcp: no address", async::ErrorKind::Network));
}

void directThread::connected(duser& d) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == EINPROGRESS || err == EALREADY) return;  // not yet
  if (err != 0) {
    const plannedStep& ps = stepOf(d);
    d.dialErr = connectError(ps, pl_.origins[ps.origin].addrs[d.addr], err);
    closeConn(d);
    return dial(d, d.addr + 1);
  }
  d.gotConn = Clk::now();
  d.idleSince = d.gotConn;
  d.ph = phase::sending;
  send(d);
}

void directThread::send(duser& d) {
  const std::string& w = stepOf(d).wire;
  while (d.sent < w.size()) {
    ssize_t n = ::send(d.fd, w.data() + d.sent, w.size() - d.sent, MSG_NOSIGNAL);
    if (n > 0) {
      d.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the next EPOLLOUT
    return writeFailed(d, n < 0 ? errno : EPIPE);
  }
  d.ph = phase::reading;
  // Bytes already here (left from an earlier answer, or come while the request went out).
  if (d.beg < d.end) {
    auto now = Clk::now();
    d.gotBytes = true;
    d.firstByte = now;
    newReader(d);
    if (feed(d, now)) return;
  }
  if (d.pendingIn) readSome(d);
}

bool directThread::retryStale(duser& d) {
  closeConn(d);
  if (!d.reused || d.gotBytes || d.retried) return false;
  d.retried = true;
  d.reused = false;
  d.sent = 0;
  dial(d, 0);
  return true;
}

void directThread::writeFailed(duser& d, int e) {
  if (retryStale(d)) return;
  fail(
      d, Clk::now(),
      async::KindError(stepOf(d).prefix + "write tcp: " + errnoText(e), async::ErrorKind::Network));
}

void directThread::readSome(duser& d) {
  d.pendingIn = false;
  for (;;) {
    if (!d.buf) {
      d.buf = std::make_unique<char[]>(kReadBuf);
      d.cap = kReadBuf;
      heldBytes.fetch_add(static_cast<int64_t>(d.cap), std::memory_order_relaxed);
    }
    if (d.beg == d.end) d.beg = d.end = 0;
    if (d.cap - d.end < kReadBuf / 4) {
      if (d.beg > 0) {
        std::memmove(d.buf.get(), d.buf.get() + d.beg, d.end - d.beg);
        d.end -= d.beg;
        d.beg = 0;
      }
      if (d.cap - d.end < kReadBuf / 4) {
        auto bigger = std::make_unique<char[]>(d.cap * 2);
        std::memcpy(bigger.get(), d.buf.get(), d.end);
        d.buf = std::move(bigger);
        heldBytes.fetch_add(static_cast<int64_t>(d.cap), std::memory_order_relaxed);
        d.cap *= 2;
      }
    }
    size_t room = d.cap - d.end;
    ssize_t n = ::recv(d.fd, d.buf.get() + d.end, room, 0);
    if (n > 0) {
      auto now = Clk::now();
      d.end += static_cast<size_t>(n);
      if (!d.gotBytes) {
        d.gotBytes = true;
        d.firstByte = now;
      }
      if (!d.p) {
        newReader(d);
      }
      if (feed(d, now)) return;
      // A peer that keeps sending keeps this loop going, away from the loop's deadline scan.
      if (now >= d.deadline) return timedOut(d, now);
      // A short read emptied the socket: what comes next comes with an event.
      if (static_cast<size_t>(n) < room && !d.peerClosed) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    int e = n == 0 ? 0 : errno;
    auto now = Clk::now();
    const plannedStep& ps = stepOf(d);
    if (!d.gotBytes) {
      if (retryStale(d)) return;
      return fail(d, now,
                  e == 0 ? async::KindError(ps.prefix + "EOF", async::ErrorKind::Other)
                         : async::KindError(ps.prefix + "read tcp: " + errnoText(e),
                                            async::ErrorKind::Network));
    }
    auto& p = *d.p;
    error_code ec;
    if (e != 0) {
      ec = error_code(e, boost::system::system_category());
    } else if (!d.final && !p.got_some()) {
      ec = bhttp::error::end_of_stream;
    } else {
      p.put_eof(ec);
    }
    if (!d.final) {
      if (!ec) {
        if (feed(d, now)) return;
        ec = bhttp::error::partial_message;
      }
      return fail(d, now,
                  async::KindError(ps.prefix + "malformed HTTP response: " + ec.message(),
                                   async::ErrorKind::Other));
    }
    if (!ec) {
      closeConn(d);
      if (feed(d, now)) return;
      ec = bhttp::error::partial_message;
    }
    std::string why = ec == bhttp::error::partial_message ? "unexpected EOF" : ec.message();
    closeConn(d);
    return complete(d, now, async::KindError(why, async::ErrorKind::Network));
  }
}

bool directThread::feed(duser& d, SteadyTime now) {
  const plannedStep& ps = stepOf(d);
  for (;;) {
    auto& p = *d.p;
    if (!d.final) {
      if (p.is_header_done()) {
        int st = p.status;
        if (st >= 100 && st < 200 && st != 101) {
          // An interim answer: the final one follows.
          newReader(d);
          continue;
        }
        d.final = true;
        bool redirect =
            (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && p.location;
        if (redirect || (p.cookie && d.u->jar)) {
          auto& f = d.firstHop.emplace();
          f.status = st;
          f.reason.assign(p.reason);
          for (const auto& [k, v] : fields_) f.headers.emplace_back(k, v);
        }
        continue;
      }
    } else if (p.is_done()) {
      complete(d, now, std::nullopt);
      return true;
    }
    if (d.beg == d.end) return false;
    error_code ec;
    size_t n = p.put(asio::buffer(d.buf.get() + d.beg, d.end - d.beg), ec);
    d.beg += n;
    if (ec && ec != bhttp::error::need_more) {
      closeConn(d);
      if (!d.final)
        fail(d, now,
             async::KindError(ps.prefix + "malformed HTTP response: " + ec.message(),
                              async::ErrorKind::Other));
      else
        complete(d, now, async::KindError(ec.message(), async::ErrorKind::Network));
      return true;
    }
    if (n == 0) {
      // Past the head, what the parser leaves unread is framing whose end it awaits.
      if (d.final && d.end - d.beg > async::kMaxChunkFraming) {
        closeConn(d);
        complete(d, now, async::KindError(async::kChunkFramingTooLong, async::ErrorKind::Network));
        return true;
      }
      return false;
    }
  }
}

void directThread::complete(duser& d, SteadyTime now, std::optional<Error> bodyErr) {
  auto& p = *d.p;
  bool reusable = !bodyErr && p.is_done() && p.keep_alive();
  if (!reusable) {
    closeConn(d);
  } else {
    d.idleSince = now;
    trimBuf(d);
  }
  if (d.firstHop) {
    d.firstHop->bytes = p.bytes;
    d.firstHop->bodyErr = std::move(bodyErr);
    d.p.reset();
    return away(d);
  }
  const plannedStep& ps = stepOf(d);
  Sample& sm = d.sm;
  sm.Elapsed = now - d.t0;
  sm.Bytes = p.bytes;
  sm.Connect = d.gotConn - d.t0;
  sm.Latency = d.firstByte - d.t0;
  scratch_.status = p.status;
  scratch_.bodyErr = std::move(bodyErr);
  d.p.reset();
  settleAnswer(*ps.st, scratch_, ps.sentHead, sm);
  sampled(d, now);
}

void directThread::fail(duser& d, SteadyTime now, Error err) {
  closeConn(d);
  d.p.reset();
  d.sm.Elapsed = now - d.t0;
  failSample(err, sh_.stop, now, d.deadline, d.sm);
  sampled(d, now);
}

void directThread::sampled(duser& d, SteadyTime now) {
  // Cut off by the end of the load: not counted.
  if (ending_ || stopped(now)) return endUser(d);
  counts_.done.fetch_add(1, std::memory_order_relaxed);
  if (!d.sm.Success) counts_.failed.fetch_add(1, std::memory_order_relaxed);
  if (batch_.empty()) batchSince_ = now;
  batch_.add(std::move(d.sm));
  d.sm = Sample{};
  d.step += 1;
  d.ph = phase::idle;
  // A full queue is back-pressure: the user waits until the batch goes.
  if (batch_.size() >= kBatch && !sh_.queue->tryPushAll(batch_)) {
    d.ph = phase::parked;
    parked_.push_back(index(d));
    return;
  }
  ready_.push_back(index(d));
}

bool directThread::pushBatch() {
  if (!sh_.queue->tryPushAll(batch_)) return false;
  ready_.insert(ready_.end(), parked_.begin(), parked_.end());
  parked_.clear();
  return true;
}

asio::awaitable<void> awayCall(directThread* t, shared* sh, const plannedStep* ps, duser* d,
                               size_t i, const Clock* clock) {
  stepCall c;
  c.sm = std::move(d->sm);
  c.overhead = ps->fx->overhead;
  c.call.stop = sh->stop;
  c.call.jar = d->u->jar.get();
  c.call.trace = &c.trace;
  c.call.deadline = d->deadline;
  c.call.reachesThisMachine = d->u->r->st->opts.ReachesThisMachine;
  if (d->firstHop) {
    c.call.firstHop = &*d->firstHop;
    c.trace.gotConn = d->gotConn;
    c.trace.firstByte = d->firstByte;
  }
  auto res = co_await sh->client->Do(ps->fx->req, c.call);
  auto t1 = Clk::now();
  StepEnv env{sh->client, sh->stop, d->u->jar.get(),
              clock,      nullptr,  d->u->r->st->opts.ReachesThisMachine};
  finishStep(*ps->st, env, d->u->vars, c, res, d->t0, t1);
  d->sm = std::move(c.sm);
  d->firstHop.reset();
  t->back(i);
}

// The client takes the request on from here, on the user's io thread.
void directThread::away(duser& d) {
  d.ph = phase::away;
  ++away_;
  size_t i = index(d);
  asio::co_spawn(sh_.io->at(k_), awayCall(this, &sh_, &stepOf(d), &d, i, r_.st->clock),
                 [this, &d, i](std::exception_ptr e) {
                   if (!e) return;
                   d.sm.Success = false;
                   d.sm.Code = "TRANSPORT_ERROR";
                   d.sm.Message = d.sm.Failure = "the request could not be sent";
                   back(i);
                 });
}

void directThread::takeInbox() {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
  {
    std::lock_guard lock(inMu_);
    taken_.swap(inbox_);
  }
  auto now = Clk::now();
  for (size_t i : taken_) {
    --away_;
    auto& d = users_[i];
    d.ph = phase::idle;  // no longer away; sampled moves it on
    sampled(d, now);
  }
  taken_.clear();
}

void directThread::onEvent(uint64_t tag, uint32_t ev) {
  if (tag == kWakeTag) return takeInbox();
  size_t i = static_cast<size_t>(tag & 0xffffffffu);
  if (i >= users_.size()) return;
  auto& d = users_[i];
  if (d.fd < 0 || d.gen != static_cast<uint32_t>(tag >> 32)) return;
  constexpr uint32_t kIn = EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP;
  if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) d.peerClosed = true;
  constexpr uint32_t kOut = EPOLLOUT | EPOLLERR | EPOLLHUP;
  switch (d.ph) {
    case phase::connecting:
      if (ev & EPOLLIN) d.pendingIn = true;
      if (ev & kOut) connected(d);
      break;
    case phase::sending:
      if (ev & EPOLLIN) d.pendingIn = true;
      if (ev & kOut) send(d);
      break;
    case phase::reading:
      if (ev & kIn) readSome(d);
      break;
    default:
      if (ev & kIn) d.pendingIn = true;
      break;
  }
}

void directThread::timedOut(duser& d, SteadyTime now) {
  const plannedStep& ps = stepOf(d);
  closeConn(d);
  if (d.final) {
    complete(d, now, async::KindError("context deadline exceeded", async::ErrorKind::Timeout));
  } else {
    fail(d, now,
         async::KindError(ps.prefix + "context deadline exceeded", async::ErrorKind::Timeout));
  }
}

void directThread::scan(SteadyTime now) {
  for (auto& d : users_) {
    if (d.ph != phase::connecting && d.ph != phase::sending && d.ph != phase::reading) continue;
    if (now >= d.deadline) timedOut(d, now);
  }
}

void directThread::run() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event we{};
  we.events = EPOLLIN;
  we.data.u64 = kWakeTag;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &we);
  std::array<epoll_event, 256> evs;
  auto lastScan = Clk::now();
  while (true) {
    auto now = Clk::now();
    if (!ending_ && stopped(now)) {
      ending_ = true;
      for (auto& d : users_)
        if (d.ph != phase::away && d.ph != phase::waiting) endUser(d);
    }
    while (!ending_ && nextStart_ < users_.size() && users_[nextStart_].startAt <= now)
      startUser(users_[nextStart_++], now);
    if (live_ == 0 && away_ == 0 && (ending_ || nextStart_ == users_.size())) break;
    if (now - lastScan >= kScanEvery) {
      scan(now);
      lastScan = now;
    }
    if (!batch_.empty() && (now - batchSince_ >= kBatchWait || !parked_.empty())) pushBatch();
    // How long the wait may last: a stop is seen within 10 ms.
    auto until = now + 10ms;
    if (nextStart_ < users_.size() && !ending_) until = std::min(until, users_[nextStart_].startAt);
    if (!batch_.empty()) until = std::min(until, batchSince_ + kBatchWait);
    if (!parked_.empty()) until = std::min(until, now + 1ms);
    if (deadline_) until = std::min(until, *deadline_);
    int ms = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, Duration(0))).count());
    if (!ready_.empty()) ms = 0;
    int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), ms);
    for (int e = 0; e < n; ++e) onEvent(evs[e].data.u64, evs[e].events);
    // The users whose samples came move on, each with its next request.
    if (!ready_.empty()) {
      going_.swap(ready_);
      auto t = Clk::now();
      for (size_t i : going_) next(users_[i], t);
      going_.clear();
    }
  }
  sh_.queue->tryPushAll(batch_, true);
}

// The run's steps as the direct path sends them; false when the run is not one it can carry.
bool planRun(const Run& r, const shared& sh, plan& pl) {
  const auto& st = *r.st;
  const Suite& s = r.Suite;
  const auto& l = s.Load;
  if (!st.opts.Direct || st.opts.Timeline || st.opts.Transport) return false;
  if (Model(l) != "classic" || sh.limiter->limited() || !s.Scenarios.empty() || s.Steps.empty())
    return false;
  if (!l.KeepAlive.value_or(true) || sh.fixed.empty() || !sh.queue) return false;
  if (&sh.stop->timeline() != &async::SteadyTimeline()) return false;
  for (size_t i = 0; i < s.Steps.size(); ++i) {
    const Step& step = s.Steps[i];
    if (i >= sh.fixed[0].size() || !sh.fixed[0][i]) return false;
    if (needsBody(step) || step.ThinkTimeMs > 0 || step.ThinkTimeMaxMs > 0) return false;
    const fixedStep& fx = *sh.fixed[0][i];
    auto url = async::ParseURL(fx.req.url);
    if (!url || url->tls() || sh.client->Proxied(*url)) return false;
    auto wire = sh.client->Wire(fx.req);
    if (!wire) return false;
    plannedStep ps;
    ps.st = &step;
    ps.fx = &fx;
    ps.wire = std::move(*wire);
    ps.head = fx.req.method == "HEAD";
    ps.prefix = async::MethodWord(fx.req.method) + " \"" + url->text + "\": ";
    async::HeaderList sent;
    for (const auto& h : fx.req.headers)
      if (!EqualFoldASCII(h.first, "Host")) sent.push_back(h);
    ps.sentHead = fx.overhead + headerOverhead(sent);
    std::string hp = url->hostPort();
    auto o = std::find_if(pl.origins.begin(), pl.origins.end(),
                          [&](const origin& x) { return x.hostPort == hp; });
    if (o == pl.origins.end()) {
      origin fresh{hp, resolve(*url)};
      if (fresh.addrs.empty()) return false;
      pl.origins.push_back(std::move(fresh));
      o = pl.origins.end() - 1;
    }
    ps.origin = static_cast<size_t>(o - pl.origins.begin());
    ps.url = std::move(*url);
    pl.steps.push_back(std::move(ps));
  }
  pl.timeout = stepTimeout(s);
  if (l.RampUpSec > 0 && l.Users > 1)
    pl.ramp = Duration(l.RampUpSec * int64_t(1000000000) / l.Users);
  pl.untilLoop = l.DurationSec > 0 ? std::numeric_limits<int64_t>::max() : l.Loops;
  pl.loopCookies = s.Cookies == "loop";
  return true;
}

std::atomic<int64_t> directCount{0};

}  // namespace

int64_t directRuns() { return directCount.load(); }
int64_t directReadBufferBytes() { return heldBytes.load(); }

bool driveDirect(Run& r, shared& sh, SteadyTime start) {
  plan pl;
  if (!planRun(r, sh, pl)) return false;
  directCount.fetch_add(1);
  std::vector<std::unique_ptr<directThread>> ts;
  for (size_t k = 0; k < sh.io->size(); ++k)
    ts.push_back(std::make_unique<directThread>(r, sh, pl, k, start));
  {
    std::vector<std::jthread> run;
    for (auto& t : ts) run.emplace_back([t = t.get()] { t->run(); });
  }
  return true;
}

}  // namespace vl::loadgen
