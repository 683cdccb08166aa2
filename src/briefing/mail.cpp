// The mail card: unread messages of one mailbox within a look-back window, and those of the
// chosen senders, read over implicit TLS with the mailbox opened read-only.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "briefing/imap.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kScanLimit = 20s;
constexpr auto kConnectLimit = 8s;
constexpr std::string_view kUnreachable = "not reachable from workspace mode";

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed";
  const char* reason = ERR_reason_error_string(e);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

int millisLeft(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool waitFor(int fd, short events, Steady::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, millisLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// A TLS session over a non-blocking socket; every read and write ends at the deadline.
class TLSStream : public imap::Stream {
 public:
  TLSStream(int fd, Steady::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~TLSStream() override {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  Result<void> Handshake(const std::string& host) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Fail(sslErrorText());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // The default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
    SSL_CTX_set_default_verify_paths(ctx_);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return Fail(sslErrorText());
    SSL_set_fd(ssl_, fd_);
    // OpenSSL checks the chain only; the name (or address) must be asked for.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (IP::Parse(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      SSL_set_tlsext_host_name(ssl_, host.c_str());
    }
    for (;;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) return Ok();
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) {
          return Fail("i/o timeout");
        }
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Fail(std::string("certificate verify failed: ") +
                    X509_verify_cert_error_string(verify));
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Fail(errno ? errnoText(errno) : "connection closed");
      }
      return Fail(sslErrorText());
    }
  }

  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) {
          return Fail("write: i/o timeout");
        }
        continue;
      }
      return Fail("write: " + sslErrorText());
    }
    return Ok();
  }

  Result<std::string> Read() override {
    char chunk[16384];
    for (;;) {
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) return std::string(chunk, static_cast<size_t>(n));
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) {
          return Fail("read: i/o timeout");
        }
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        ERR_clear_error();
        return Fail("read: EOF");
      }
      return Fail("read: " + sslErrorText());
    }
  }

 private:
  int fd_;
  Steady::time_point deadline_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

Steady::time_point deadlineOf(const Context& ctx, Duration limit) {
  auto d = Steady::now() + limit;
  if (auto c = ctx.Deadline(); c && *c < d) d = *c;
  return d;
}

// A TCP connection to host:port within the time limit, each attempt shown to the socket
// control first. The refusal of the control is returned as it is.
Result<int> connectTo(const std::string& host, const std::string& port, Steady::time_point deadline,
                      bool& refused) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail(Sprintf("dial tcp: lookup %s: %s", host, std::string(::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  DialControl control = currentControl();
  Error last("dial tcp " + JoinHostPort(host, port) + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {};
    const void* a =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    ::inet_ntop(ai->ai_family, a, ip, sizeof ip);
    std::string addr = JoinHostPort(ip, port);
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Error(Sprintf("dial tcp %s: socket: %s", addr, errnoText(errno)));
      continue;
    }
    if (control) {
      if (auto ok = control(ai->ai_family == AF_INET ? "tcp4" : "tcp6", addr, fd); !ok) {
        ::close(fd);
        refused = true;
        return Fail(ok.error());
      }
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      err = errno;
      if (err == EINPROGRESS) {
        err = waitFor(fd, POLLOUT, deadline) ? 0 : ETIMEDOUT;
        if (err == 0) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err == 0) return fd;
    ::close(fd);
    last = err == ETIMEDOUT ? Error(Sprintf("dial tcp %s: i/o timeout", addr))
                            : Error(Sprintf("dial tcp %s: connect: %s", addr, errnoText(err)));
    if (Steady::now() >= deadline) break;
  }
  return Fail(last);
}

int monthOf(std::string_view m) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; i++) {
    if (EqualFoldASCII(m, names[i])) return i + 1;
  }
  return 0;
}

}  // namespace

std::vector<std::string> normaliseVIP(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    std::string v = ToLower(TrimSpace(e));
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

std::string sinceDate(Time now, int64_t lookback_hours) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          now - std::chrono::hours(lookback_hours)));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return std::to_string(tm.tm_mday) + "-" + months[tm.tm_mon] + "-" +
         std::to_string(tm.tm_year + 1900);
}

Time envelopeDate(std::string_view text) {
  // [Day, ] D Mon YYYY HH:MM[:SS] (+hhmm | zone name)
  std::string s(TrimSpace(text));
  if (auto comma = s.find(','); comma != std::string::npos) s = s.substr(comma + 1);
  auto words = Split(TrimSpace(s), " ");
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  if (words.size() < 4) return Time{};
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  int month = monthOf(words[1]);
  if (std::sscanf(words[0].c_str(), "%d", &day) != 1 ||
      std::sscanf(words[2].c_str(), "%d", &year) != 1 || month == 0) {
    return Time{};
  }
  if (year < 100) year += year < 50 ? 2000 : 1900;
  if (std::sscanf(words[3].c_str(), "%d:%d:%d", &h, &m, &sec) < 2) return Time{};
  int offset = 0;
  if (words.size() > 4 && (words[4][0] == '+' || words[4][0] == '-') && words[4].size() == 5) {
    int v = std::atoi(words[4].c_str() + 1);
    offset = (v / 100 * 60 + v % 100) * 60 * (words[4][0] == '-' ? -1 : 1);
  }
  using namespace std::chrono;
  auto ymd =
      year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return Time{};
  auto at = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  return time_point_cast<nanoseconds>(at);
}

Result<std::unique_ptr<imap::Client>> dialIMAP(const Context& ctx, std::string_view host_text) {
  std::string address(host_text);
  if (address.find(':') == std::string::npos) address += ":993";
  auto parts = SplitHostPort(address);
  if (!parts) return Fail("the mail server address is not host:port");
  auto [host, port] = *parts;
  auto connect_deadline = deadlineOf(ctx, kConnectLimit);
  bool refused = false;
  auto fd = connectTo(host, port, connect_deadline, refused);
  if (!fd) {
    if (refused) return Fail("this address is not reachable from workspace mode");
    return Fail(Sprintf("cannot reach the mail server: %v", fd.error()));
  }
  // Every later read and write ends with the scan.
  auto stream = std::make_unique<TLSStream>(*fd, deadlineOf(ctx, kScanLimit));
  if (auto ok = stream->Handshake(host); !ok) {
    return Fail(Sprintf("TLS handshake with the mail server failed: %v", ok.error()));
  }
  auto client = std::make_unique<imap::Client>(std::move(stream));
  if (auto ok = client->Greeting(); !ok) {
    return Fail(Sprintf("cannot reach the mail server: %v", ok.error()));
  }
  return client;
}

Result<void> scanMailbox(const Context& ctx, MailResult& out, const MailConfig& cfg) {
  auto [scan, cancel] = Context::WithTimeout(ctx, kScanLimit);
  struct CancelOnExit {
    Context::CancelFunc f;
    ~CancelOnExit() { f(); }
  } done{cancel};
  auto client = dialIMAP(scan, cfg.Host);
  if (!client) return Fail(client.error());
  auto& c = **client;
  if (auto ok = c.Login(cfg.Username, cfg.Password); !ok) {
    return Fail(Sprintf("mailbox login was refused: %v", ok.error()));
  }
  // After a successful login the session ends with LOGOUT on every way out.
  struct LogoutOnExit {
    imap::Client& c;
    ~LogoutOnExit() { (void)c.Logout(); }
  } logout{c};
  if (auto ok = c.Examine(cfg.Mailbox); !ok) {
    return Fail(Sprintf("cannot open mailbox %q: %v", cfg.Mailbox, ok.error()));
  }
  auto found = c.Search("UNSEEN SINCE " + sinceDate(Now(), cfg.LookbackHours));
  if (!found) return Fail(Sprintf("mailbox search failed: %v", found.error()));
  out.Unread = static_cast<int64_t>(found->size());
  if (found->empty()) return Ok();
  std::vector<uint32_t> seqs = *found;
  std::sort(seqs.begin(), seqs.end());
  if (cfg.MaxMessages > 0 && seqs.size() > static_cast<size_t>(cfg.MaxMessages)) {
    seqs.erase(seqs.begin(), seqs.end() - cfg.MaxMessages);
  }
  auto messages = c.FetchEnvelopes(seqs);
  if (!messages) return Fail(Sprintf("could not read message headers: %v", messages.error()));
  auto vip = normaliseVIP(cfg.VIP);
  for (const auto& m : *messages) {
    if (!m.Env || m.Env->From.empty()) continue;
    const auto& from = m.Env->From.front();
    std::string address;
    if (!from.Mailbox.empty() && !from.Host.empty()) {
      address = ToLower(from.Mailbox + "@" + from.Host);
    }
    bool wanted = vip.empty();
    for (const auto& v : vip) {
      if (v.starts_with('@') ? address.ends_with(v) : address == v) wanted = true;
    }
    if (!wanted) continue;
    out.VIPCount++;
    out.Messages.push_back(
        {address, from.Name, collapseSpace(m.Env->Subject), envelopeDate(m.Env->Date)});
  }
  return Ok();
}

MailResult runMail(const Context& ctx, const MailConfig& cfg) {
  MailResult r;
  r.Mailbox = cfg.Mailbox;
  if (!cfg.Enabled) return r;
  r.Configured = true;
  if (TrimSpace(cfg.Host).empty() || TrimSpace(cfg.Username).empty() || cfg.Password.empty()) {
    r.Error = "mailbox is not fully configured";
    return r;
  }
  if (auto ok = scanMailbox(ctx, r, cfg); !ok) r.Error = ok.error().message();
  return r;
}

}  // namespace vl::briefing
