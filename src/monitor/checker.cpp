#include "monitor/checker.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "base/format.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url_password.h"
#include "events/hub.h"
#include "monitor/classify.h"
#include "monitor/reachability.h"

namespace vl::monitor {
namespace {

using namespace std::chrono_literals;
using Clock_ = std::chrono::steady_clock;

constexpr Duration kCompactEvery = 24h;
constexpr int kMaxRedirects = 4;  // a fifth would make the check's sixth request

int64_t Millis(Clock_::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The error goes into the history, the status and every alert: a URL in it (the HTTP client
// names the one it asked) loses its password here.
Result Failed(Result r, std::string_view error, std::string cls) {
  r.Up = false;
  r.Error = HideURLPasswords(error);
  r.Class = std::move(cls);
  return r;
}

bool StopWait(Duration period, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, stop, period, [] { return false; });
  return stop.stop_requested();
}

// One TCP connection attempt to a resolved address within the time left.
vl::Result<void> ConnectOnce(const addrinfo* ai, Clock_::time_point deadline,
                             const std::string& address) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return Fail(Error::FromErrno("dial tcp " + address + ": socket", errno));
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock_::now());
    int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n == 0) {
      ::close(fd);
      return Fail(Error::FromErrno("dial tcp " + address + ": i/o timeout", ETIMEDOUT));
    }
    socklen_t len = sizeof err;
    if (n < 0) {
      err = errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
  }
  ::close(fd);
  if (err != 0) return Fail(Error::FromErrno("dial tcp " + address + ": connect", err));
  return Ok();
}

std::string AddressText(const sockaddr* sa) {
  char host[NI_MAXHOST] = {0}, port[NI_MAXSERV] = {0};
  if (::getnameinfo(sa, sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in),
                    host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  return JoinHostPort(host, port);
}

}  // namespace

bool IsDowntimeEvent(std::string_view type) {
  return type == "down" || type == "recovery" || type == "unreachable" || type == "reachable";
}

json::Value JsonEncode(const Event& e) {
  json::Object o;
  o["type"] = e.Type;
  o["target"] = json::ToValue(e.Target);
  o["incident"] = JsonEncode(e.Incident);
  o["message"] = e.Message;
  if (!e.Details.empty()) o["details"] = json::ToValue(e.Details);
  return o;
}

std::string formatDownFor(Duration d) { return FormatDuration(RoundDuration(d, 1s)); }

Checker::Checker(std::shared_ptr<Store> store, ConfigReader config, EventCallback events,
                 const Clock* clock, Sleeper sleeper)
    : store_(std::move(store)),
      config_(std::move(config)),
      events_(std::move(events)),
      clock_(clock ? clock : &SystemClock()),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper(StopWait)) {}

Checker::~Checker() { Stop(); }

void Checker::Start() {
  loop_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void Checker::Stop() { loop_.request_stop(); }

void Checker::loop(std::stop_token stop) {
  Time last_compaction = clock_->Now();
  while (!stop.stop_requested()) {
    Config cfg = config_();
    if (cfg.Enabled && !cfg.Targets.empty()) {
      RunOnce(cfg);
      events::Publish("monitor");
    }
    if (clock_->Now() - last_compaction > kCompactEvery) {
      if (auto r = store_->Compact(); !r) {
        log::Printf("%v -- the history keeps growing until it succeeds; tried again next cycle",
                    r.error());
      } else {
        last_compaction = clock_->Now();
      }
    }
    if (sleeper_(cfg.Interval(), stop)) return;
  }
}

std::vector<Result> Checker::RunOnce(const Config& cfg) {
  const auto& targets = cfg.Targets;
  std::vector<Result> results(targets.size());
  {
    // One task per target; every result is in before anything is recorded.
    std::vector<std::jthread> tasks;
    tasks.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); i++) {
      tasks.emplace_back([&, i] { results[i] = checkOne(targets[i]); });
    }
  }
  Reachability reach = assessReachability(targets, results, cfg);
  for (size_t i = 0; i < targets.size(); i++) {
    Store::Change change = store_->Append(results[i]);
    if (OnResult) OnResult(results[i]);
    if (events_) raise(targets[i], results[i], change);
  }
  trackUnmeasurable(cfg, reach.reasons, reach.routes);
  return results;
}

Result Checker::checkOne(const Target& t) const {
  Result r;
  r.Time = clock_->Now();
  r.Target = t.Name;
  Duration limit = t.TimeoutSec > 0 ? Duration(std::chrono::seconds(t.TimeoutSec)) : Duration(10s);
  auto started = Clock_::now();
  if (t.IsDB()) {
    if (!DBProber) return Failed(r, "database monitoring is not available here", "config");
    auto [ctx, cancel] = Context::WithTimeout(Reach, limit);
    DBProbe p = DBProber(ctx, t.Connection);
    cancel();
    r.LatencyMs = Millis(Clock_::now() - started);
    r.Engine = p.engine;
    // A driver may echo the options it was given; what it quotes of the password goes.
    if (p.error) {
      return Failed(r, HideConnectionSecretsIn(p.error->message(), t.Connection),
                    classifyError(&*p.error));
    }
    r.Up = true;
    return r;
  }
  if (t.IsEnv()) {
    if (!EnvProber) return Failed(r, "checks from an environment are not available here", "config");
    auto [ctx, cancel] = Context::WithTimeout(Reach, limit);
    EnvProbe p = EnvProber(ctx, t.Env, t.URL);
    cancel();
    r.LatencyMs = Millis(Clock_::now() - started);
    r.Status = p.status;
    if (p.error) {
      // What fails inside an environment is the probe's path, not a proven answer.
      FailureClass cls = classifyError(&*p.error);
      if (cls != "dns" && cls != "network" && cls != "timeout" && cls != "config") cls = "timeout";
      return Failed(r, p.error->message(), cls);
    }
    if (t.ExpectStatus <= 0) {
      if (p.status >= 200 && p.status <= 399) {
        r.Up = true;
        return r;
      }
      return Failed(r, Sprintf("status %d", p.status), "service");
    }
    if (p.status == t.ExpectStatus) {
      r.Up = true;
      return r;
    }
    return Failed(r, Sprintf("status %d, want %d", p.status, t.ExpectStatus), "service");
  }
  if (t.Type == "tcp" || t.URL.starts_with("tcp://")) {
    std::string address = t.URL.starts_with("tcp://") ? t.URL.substr(6) : t.URL;
    // The dial's errors quote the address as written, user information and all.
    Result checked = checkTCP(address, r, limit);
    checked.Error = HideConnectionSecretsIn(checked.Error, t.URL);
    return checked;
  }
  return checkHTTP(t, r, limit);
}

Result Checker::checkTCP(const std::string& address, Result r, Duration limit) const {
  auto started = Clock_::now();
  auto deadline = started + limit;
  auto done = [&](std::optional<Error> err) {
    r.LatencyMs = Millis(Clock_::now() - started);
    if (err) return Failed(r, err->message(), classifyError(&*err));
    r.Up = true;
    return r;
  };
  auto hp = SplitHostPort(address);
  if (!hp) return done(Error("dial tcp " + address + ": " + hp.error().message()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &list);
  if (gai != 0) {
    std::string text = Sprintf("dial tcp: lookup %s: %s", hp->first, ::gai_strerror(gai));
    return done(Error::WithCause(text, ResolveError()));
  }
  std::optional<Error> last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string addr = AddressText(ai->ai_addr);
    if (auto ip = IP::FromSockaddr(ai->ai_addr); !ip) {
      last = Error("dial tcp " + addr + ": not an IP address");
      continue;
    } else if (auto ok = CheckDialReach(Reach, *ip); !ok) {
      last = ok.error();
      continue;
    }
    if (AddressRule) {
      if (auto ok = AddressRule(addr); !ok) {
        last = ok.error();
        continue;
      }
    }
    auto c = ConnectOnce(ai, deadline, addr);
    if (c) {
      last.reset();
      break;
    }
    last = c.error();
    if (Clock_::now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  return done(last);
}

Result Checker::checkHTTP(const Target& t, Result r, Duration limit) const {
  auto u = parseURL(t.URL);
  if (!u || u->host.empty()) {
    return Failed(r, Sprintf("parse %q: not an http or https URL with a host", t.URL), "config");
  }
  http::ClientRequest req;
  req.method = "GET";
  req.url = t.URL;
  req.timeout = limit;
  req.connect_timeout = limit;
  req.max_redirects = kMaxRedirects;
  req.user_agent = kUserAgent;
  req.headers_only = true;
  req.ctx = Reach;
  req.address_rule = [this](const std::string& address) -> vl::Result<void> {
    auto hp = SplitHostPort(address);
    std::optional<IP> ip = hp ? IP::Parse(hp->first) : std::nullopt;
    if (!ip) return Fail("dial tcp " + address + ": not an IP address");
    if (auto ok = CheckDialReach(Reach, *ip); !ok) return ok;
    return AddressRule ? AddressRule(address) : vl::Result<void>();
  };
  auto started = Clock_::now();
  auto resp = http::Do(req);
  r.LatencyMs = Millis(Clock_::now() - started);
  if (!resp) return Failed(r, resp.error().message(), classifyError(&resp.error()));
  r.Status = resp->status;
  bool up = t.ExpectStatus <= 0 ? (r.Status >= 200 && r.Status <= 399) : r.Status == t.ExpectStatus;
  if (!up) return Failed(r, Sprintf("unexpected status %d", r.Status), "service");
  r.Up = true;
  return r;
}

void Checker::raise(const Target& target, const Result& r, const Store::Change& change) {
  // Every reader of an event (channels, audit, phones, the log) gets the address without its
  // password.
  Target t = target;
  t.URL = HideURLPassword(t.URL);
  // The webhook sends the whole record: its receiver is not the database.
  t.Connection = HideConnectionPassword(t.Connection);
  if (change.opened) {
    Incident inc = *change.opened;
    // A history written before its errors were cleaned may still name a password.
    inc.LastError = HideURLPasswords(inc.LastError);
    std::string_view label = Label(r.Class);
    std::string reason;
    if (!label.empty() && !r.Up) {
      reason = std::string(label);
      if (!inc.LastError.empty()) reason += " \xe2\x80\x94 " + inc.LastError;
    } else {
      reason = inc.LastError.empty() ? "no error recorded" : inc.LastError;
    }
    Event e;
    e.Type = "down";
    e.Target = t;
    e.Incident = inc;
    e.Message = Sprintf("DOWN: %s (%s) \xe2\x80\x94 %d consecutive failed checks. Last error: %s",
                        t.Name, t.URL, inc.Checks, reason);
    if (!r.Class.empty()) {
      e.Details["class"] = r.Class;
      if (!label.empty()) e.Details["classLabel"] = std::string(label);
    }
    events_(e);
  } else if (change.closed) {
    Incident inc = *change.closed;
    inc.LastError = HideURLPasswords(inc.LastError);
    Event e;
    e.Type = "recovery";
    e.Target = t;
    e.Incident = inc;
    e.Message = Sprintf("RECOVERED: %s (%s) \xe2\x80\x94 down for %s.", t.Name, t.URL,
                        formatDownFor(inc.End - inc.Start));
    events_(e);
  }
}

void Checker::trackUnmeasurable(const Config& cfg,
                                const std::map<std::string, std::string>& reasons,
                                const std::vector<std::string>& routes) {
  int n = cfg.Reachability.alertAfter();
  std::vector<std::string> fresh;  // sorted, as the map is
  bool was_alerted = false, now_alerted = false;
  {
    std::lock_guard lock(mu_);
    was_alerted = alerted_;
    std::erase_if(unmeasurable_, [&](const auto& kv) { return !reasons.contains(kv.first); });
    for (const auto& [name, reason] : reasons) {
      int count = ++unmeasurable_[name];
      if (n > 0 && count == n) fresh.push_back(name);
    }
    if (!fresh.empty()) alerted_ = true;
    if (unmeasurable_.empty()) alerted_ = false;
    now_alerted = alerted_;
  }
  if (!events_) return;
  if (!fresh.empty()) {
    std::string route_text = routes.empty() ? "this host's network" : Join(routes, ", ");
    std::string names = Join(fresh, ", ");
    Event e;
    e.Type = "unreachable";
    e.Target.Name = route_text;
    e.Message = Sprintf(
        "UNREACHABLE: %d target(s) have not been measurable for %d consecutive checks \xe2\x80\x94 "
        "%s. This looks like a network or VPN problem on the panel host rather than a service "
        "outage, so no downtime has been recorded. Affected: %s.",
        static_cast<int>(fresh.size()), n, route_text, names);
    e.Details = {{"targets", names}, {"routes", route_text}, {"reason", reasons.at(fresh[0])}};
    events_(e);
  } else if (was_alerted && !now_alerted) {
    Event e;
    e.Type = "reachable";
    e.Target.Name = "monitoring";
    e.Message =
        "REACHABLE: the panel can see its monitored targets again; normal up/down reporting has "
        "resumed.";
    events_(e);
  }
}

}  // namespace vl::monitor
