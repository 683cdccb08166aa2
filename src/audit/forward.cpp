#include "audit/forward.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/url_password.h"

namespace vl::audit {
namespace {

using namespace std::chrono_literals;

constexpr auto kSendTimeout = 10s;
constexpr int kSyslogTimeoutMs = 5000;

std::string NowUTC() {
  return FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(Now()));
}

// Refuses a connection to an address of this machine for a `ctx` without the reach, redirects
// included.
std::function<Result<void>(const std::string&)> ReachRule(const Context& ctx) {
  return [ctx](const std::string& address) -> Result<void> {
    auto hp = SplitHostPort(address);
    std::optional<IP> ip = hp ? IP::Parse(hp->first) : std::nullopt;
    if (!ip) return Fail("dial tcp " + address + ": not an IP address");
    return CheckDialReach(ctx, *ip);
  };
}

// The client's error names the address it posted to, whose path may be a token or whose user
// information may hold a password: the message names `shown` instead.
Error PostFailed(const Error& err, std::string_view shown) {
  const Error* inner = &err;
  // A refusal of this machine keeps its sentence, which names the address and not the URL.
  while (inner->cause() && !(IsThisMachineRefusal(*inner) && !inner->cause()->cause()))
    inner = inner->cause();
  std::string cause = inner == &err ? "request failed" : inner->message();
  return Error::WithCause(Sprintf("Post %q: %s", shown, cause), *inner);
}

Result<void> SendWebhook(const Context& ctx, const ForwardConfig& cfg, const Entry& e) {
  if (cfg.URL.empty()) return Fail("webhook forwarder has no url configured");
  http::ClientRequest req;
  req.method = "POST";
  req.url = cfg.URL;
  req.ctx = ctx;
  req.address_rule = ReachRule(ctx);
  req.body = json::Marshal(e);
  req.timeout = kSendTimeout;
  req.max_body = 64 << 10;
  req.header.Set("Content-Type", "application/json");
  for (const auto& [name, value] : cfg.Headers)
    req.header.Set(http::CanonicalHeaderKey(name), value);
  auto resp = http::Do(req);
  if (!resp) return Fail(PostFailed(resp.error(), URLOrigin(cfg.URL)));
  if (resp->status >= 300) return Fail(Sprintf("webhook returned status %d", resp->status));
  return Ok();
}

Result<void> SendSplunk(const Context& ctx, const ForwardConfig& cfg, const Entry& e) {
  if (cfg.HECURL.empty() || cfg.HECToken.empty())
    return Fail("splunk forwarder needs hecUrl and hecToken");
  json::Object body;
  body["event"] = json::ToValue(e);
  if (!cfg.Index.empty()) body["index"] = cfg.Index;
  body["sourcetype"] = cfg.Sourcetype.empty() ? std::string("_json") : cfg.Sourcetype;
  body["time"] = UnixSeconds(Now());
  http::ClientRequest req;
  req.method = "POST";
  req.url = cfg.HECURL;
  req.ctx = ctx;
  req.address_rule = ReachRule(ctx);
  req.body = json::Write(json::Value(std::move(body)));
  req.timeout = kSendTimeout;
  req.max_body = 64 << 10;
  req.insecure_skip_verify = cfg.InsecureSkipVerify;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Splunk " + cfg.HECToken);
  auto resp = http::Do(req);
  if (!resp) return Fail(PostFailed(resp.error(), HideURLPassword(cfg.HECURL)));
  if (resp->status >= 300) return Fail(Sprintf("splunk HEC returned status %d", resp->status));
  return Ok();
}

// Connects within the syslog time-out; the socket has a send time-out of the same length. An
// address of this machine is dialled only for a `ctx` that reaches it.
Result<int> DialSyslog(const Context& ctx, const std::string& network, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_socktype = network == "tcp" ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(),
                         &hints, &res);
  if (rc != 0)
    return Fail(
        Sprintf("dial %s %s: lookup %s: %s", network, address, hp->first, gai_strerror(rc)));
  Error last("dial " + network + " " + address + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::optional<IP> ip = IP::FromSockaddr(ai->ai_addr);
    if (!ip) continue;
    if (auto ok = CheckDialReach(ctx, *ip); !ok) {
      last = ok.error();
      continue;
    }
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno("dial " + network + " " + address, errno);
      continue;
    }
    int c = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (c != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, kSyslogTimeoutMs);
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (pr == 0) {
        errno = ETIMEDOUT;
      } else if (pr > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0) {
        errno = soerr;
      }
      c = errno == 0 ? 0 : -1;
    }
    if (c != 0) {
      last = Error::FromErrno("dial " + network + " " + address, errno);
      ::close(fd);
      continue;
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{kSyslogTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

Result<void> SendSyslog(const Context& ctx, const ForwardConfig& cfg, const Entry& e) {
  if (cfg.Address.empty()) return Fail("syslog forwarder has no address configured");
  char host[256] = {0};
  std::string hostname = ::gethostname(host, sizeof host - 1) == 0 ? host : "";
  if (hostname.empty()) hostname = "-";
  std::string line = syslogLine(cfg, e, hostname, static_cast<int>(::getpid()));
  std::string network = ToLower(cfg.Network);
  if (network.empty()) network = "udp";
  auto fd = DialSyslog(ctx, network, cfg.Address);
  if (!fd) return Fail(fd.error());
  ssize_t n = ::send(*fd, line.data(), line.size(), MSG_NOSIGNAL);
  int err = errno;
  ::close(*fd);
  if (n < 0) return Fail(Error::FromErrno("write " + network + " " + cfg.Address, err));
  return Ok();
}

}  // namespace

int syslogSeverity(const Entry& e) {
  if (e.Result.starts_with("error")) return 3;
  if (e.Result == "denied") return 4;
  return 6;
}

int syslogFacility(std::string_view name) {
  static const std::map<std::string, int, std::less<>> kFacilities = {
      {"kern", 0},      {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
      {"syslog", 5},    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
      {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
      {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23}};
  auto it = kFacilities.find(ToLower(name));
  return it == kFacilities.end() ? 16 : it->second;
}

std::string syslogLine(const ForwardConfig& cfg, const Entry& e, std::string_view host, int pid) {
  int pri = syslogFacility(cfg.Facility) * 8 + syslogSeverity(e);
  std::string stamp = e.Time.empty() ? NowUTC() : e.Time;
  std::string app = cfg.AppName.empty() ? "velmora" : cfg.AppName;
  return Sprintf("<%d>1 %s %s %s %d - - %s\n", pri, stamp, host, app, pid, json::Marshal(e));
}

Result<void> Forwarder::Send(const Context& ctx, const ForwardConfig& cfg, const Entry& e) {
  std::string type = ToLower(cfg.Type);
  if (type == "webhook") return SendWebhook(ctx, cfg, e);
  if (type == "splunk" || type == "splunkhec" || type == "splunk_hec")
    return SendSplunk(ctx, cfg, e);
  if (type == "syslog") return SendSyslog(ctx, cfg, e);
  return Fail(Sprintf("unknown audit forward type %q", cfg.Type));
}

Forwarder::Forwarder(ConfigFn load_cfg, ResultFn on_result)
    : load_cfg_(std::move(load_cfg)), on_result_(std::move(on_result)) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Forwarder::~Forwarder() {
  thread_.request_stop();
  cv_.notify_all();
}

void Forwarder::Enqueue(const Entry& e) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < kForwardQueueSize) {
      queue_.push_back(e);
      cv_.notify_one();
      return;
    }
  }
  log::Printf("audit: forward queue full, dropping entry for action %q", e.Action);
}

void Forwarder::Run(std::stop_token stop) {
  while (true) {
    Entry e;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); }) || stop.stop_requested()) return;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    ForwardConfig cfg = load_cfg_ ? load_cfg_() : ForwardConfig{};
    if (!cfg.Enabled || cfg.Type.empty()) continue;
    std::optional<Error> err;
    // The forwarding settings live in config.json, which only a caller with the reach of this
    // machine changes.
    if (auto r = Send(Context::SystemReach(), cfg, e); !r) {
      err = r.error();
      log::Printf("audit: forward to %s failed: %v", cfg.Type, r.error());
    }
    if (on_result_) on_result_(ToLower(cfg.Type), err);
  }
}

std::shared_ptr<Forwarder> NewForwarder(Forwarder::ConfigFn load_cfg,
                                        Forwarder::ResultFn on_result) {
  return std::make_shared<Forwarder>(std::move(load_cfg), std::move(on_result));
}

Result<void> TestForward(const Context& ctx, const ForwardConfig& cfg) {
  Entry e;
  e.Time = NowUTC();
  e.User = "test";
  e.Role = "admin";
  e.Action = "audit.forward.test";
  e.Detail = "This is a test entry from the Velmora Settings page.";
  e.Result = "ok";
  return Forwarder::Send(ctx, cfg, e);
}

}  // namespace vl::audit
