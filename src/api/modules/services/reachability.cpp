/*
 * Answers for each environment whether a TCP connect to its host and port gets through. The route
 * handler filters the stored environments, starts one thread for each and gathers the results; a
 * thread calls probeEnv, which picks the target and dials through dialOnce and connectOne.
 * Failures travel back as errors, and reachErrorText turns them into fixed texts. The threads
 * share one context, one slot counter and one result map behind a mutex, and the answer is built
 * only after all of them have been joined.
 */
#include "api/modules/services/reachability.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "ssh/hostgate.h"
#include "ssh/netdial.h"

namespace vl::modules::services {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr Duration kDefaultReachTimeout = 2s;
// Added to the time-out of one probe to bound a whole request: with the default of 2 s the shared
// context ends after 5 s, and probes still waiting for a slot then give up.
constexpr Duration kAnswerGrace = 3s;
constexpr std::string_view kEnvironmentsUnreadable = "could not read environments";

// The identity of a connect refused by the workspace dial policy.
const Error& PolicySentinel() {
  // Created once and never destroyed, so it stays valid for threads that run during shutdown.
  // connectOne attaches it as a cause and reachErrorText looks for it with Is, whatever the
  // message says.
  static const Error* e = new Error(Error::Sentinel(std::string(kReachPolicy)));
  return *e;
}

// A counting semaphore whose wait ends with a context.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  // True with a slot taken; false when the context ended first.
  bool Acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    // A slot freed by a probe that the deadline ended must not start another one.
    if (!ctx.Wait(cv_, lock, [&] { return free_ > 0; }) || ctx.Done()) return false;
    // The lock is still held from the wait, so the count cannot fall below zero.
    --free_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // One freed slot serves one waiter. Notifying after the lock is dropped spares the woken
    // thread a second wait on the mutex.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};

// The slice in which a waiting connect looks at its context.
constexpr int kPollSliceMs = 50;

// A socket address for `ip` at `port`.
struct SockAddr {
  // Large enough for either family and zeroed, so the IPv6 fields that toSockAddr leaves alone,
  // such as the scope id, are 0.
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SockAddr toSockAddr(const IP& ip, uint16_t port) {
  SockAddr out;
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.bytes(), 4);
    out.len = sizeof(sockaddr_in);
    out.family = AF_INET;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.bytes(), 16);
    out.len = sizeof(sockaddr_in6);
    out.family = AF_INET6;
  }
  return out;
}

// One connect attempt to a resolved address until `deadline`, or until `ctx` ends. The workspace
// dial policy sees the socket before it connects.
Result<void> connectOne(const IP& ip, uint16_t port, SteadyClock::time_point deadline,
                        const Context& ctx) {
  const std::string where = JoinHostPort(ip.String(), std::to_string(port));
  const SockAddr sa = toSockAddr(ip, port);
  // Non-blocking, so that connect returns at once and the poll loop below can enforce the
  // deadline. Close-on-exec keeps the socket out of child processes.
  int fd = ::socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return Fail(ssh::NewDialError(
        Sprintf("dial tcp %s: socket: %s", where, Error::FromErrno("", errno).message()), false));
  }
  // Closes the socket on every return below, success included, since a probe only needs to know
  // that the connect worked.
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  // The policy judges the resolved numeric address, not the name, so a host name that leads to an
  // internal address is caught here, before any packet is sent to it.
  auto allowed = api::core::SaasDialControl(sa.family == AF_INET6 ? "tcp6" : "tcp4", where, fd);
  if (!allowed) {
    return Fail(Error::WithCause(Sprintf("dial tcp %s: %s", where, allowed.error().message()),
                                 PolicySentinel()));
  }
  if (::connect(fd, sa.get(), sa.len) == 0) return Ok();
  if (errno != EINPROGRESS) {
    // Saved first, because building the message may overwrite errno.
    int e = errno;
    return Fail(ssh::NewDialError(
        Sprintf("dial tcp %s: connect: %s", where, Error::FromErrno("", e).message()),
        e == ETIMEDOUT));
  }
  // Polls in slices of at most 50 ms, so an ended context is noticed soon. With 120 ms left and a
  // silent peer the waits are about 50, 50 and 20 ms, then the attempt ends as a time-out. An
  // ended context is reported the same way.
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0 || ctx.Done()) {
      return Fail(ssh::NewDialError(Sprintf("dial tcp %s: i/o timeout", where), true));
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kPollSliceMs)));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) break;
  }
  // A writable socket means only that the attempt is over. SO_ERROR tells how it ended: 0 for
  // connected, otherwise the errno of the failure.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) {
    return Fail(ssh::NewDialError(
        Sprintf("dial tcp %s: connect: %s", where, Error::FromErrno("", soerr).message()),
        soerr == ETIMEDOUT));
  }
  return Ok();
}

// Connects to "host:port" and closes at once. The addresses are resolved and judged against the
// reach `ctx` carries before any connect: a context without the reach of this machine (or with
// none at all) dials none of its addresses.
Result<void> dialOnce(const std::string& target, Duration timeout, const Context& ctx) {
  auto hp = SplitHostPort(target);
  if (!hp)
    return Fail(ssh::NewDialError("dial tcp " + target + ": " + hp.error().message(), false));
  uint16_t port = 0;
  {
    const std::string& p = hp->second;
    // The whole text must be a port that fits 16 bits: "22x" stops early and "70000" is out of
    // range, and both are rejected.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size()) {
      return Fail(ssh::NewDialError(Sprintf("dial tcp %s: invalid port", target), false));
    }
  }
  // One deadline covers the lookup and all connects. If the lookup takes 0.5 s of 2 s, the
  // addresses together have 1.5 s left.
  auto deadline = SteadyClock::now() + timeout;
  if (auto ctx_deadline = ctx.Deadline()) deadline = std::min(deadline, *ctx_deadline);
  auto lookup_limit = std::chrono::duration_cast<Duration>(deadline - SteadyClock::now());
  if (lookup_limit <= Duration::zero()) lookup_limit = std::chrono::milliseconds(1);
  auto ips = ResolveForDial(ctx, hp->first, lookup_limit);
  if (!ips) {
    // Wrapped rather than rebuilt as a dial error, so that reachErrorText can still recognise the
    // refusal.
    if (IsThisMachineRefusal(ips.error())) {
      return Fail(ips.error().Wrap("dial tcp " + target));
    }
    return Fail(ssh::NewDialError("dial tcp: " + ips.error().message(), false));
  }
  std::optional<Error> first;
  for (const IP& ip : *ips) {
    auto ok = connectOne(ip, port, deadline, ctx);
    if (ok) return Ok();
    // The first failure is the one reported, even when later addresses fail differently.
    if (!first) first = ok.error();
    if (ssh::IsDialTimeout(ok.error())) break;  // the time is spent
  }
  // Reached with an empty address list. The words "no such host" matter, since reachErrorText
  // searches for them.
  if (!first) {
    first = ssh::NewDialError(Sprintf("dial tcp: lookup %s: no such host", hp->first), false);
  }
  return Fail(*first);
}

int64_t millisSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

}  // namespace

Duration reachTimeout() {
  const char* raw = std::getenv("VL_REACH_TIMEOUT_MS");
  if (raw == nullptr) return kDefaultReachTimeout;
  std::string_view text = TrimSpace(raw);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // Text left over after the number counts as unreadable: " 500 " gives 500 ms, "12ms" gives the
  // default. There is no upper limit.
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) {
    return kDefaultReachTimeout;
  }
  return std::chrono::milliseconds(ms);
}

std::pair<std::string, bool> reachTarget(const actions::Env& env) {
  if (api::core::IsLocalEnv(env)) return {"", true};
  std::string host(TrimSpace(env.Host));
  if (host.empty()) return {"", true};
  // With a bastion key the configured port is ignored and the default for the type is used.
  int port = env.BastionKey.empty() ? env.Port : 0;
  if (port <= 0) port = env.Type == "windows" ? 5985 : 22;
  // A colon in the host is taken as an IPv6 literal, which needs brackets to keep the port apart:
  // "fe80::1" without a port becomes "[fe80::1]:22".
  if (host.find(':') != std::string::npos) return {"[" + host + "]:" + std::to_string(port), false};
  return {host + ":" + std::to_string(port), false};
}

std::string reachErrorText(const Error& err) {
  // Errors known by identity are tested before the message is searched, so a policy refusal whose
  // text happens to contain "refused" is not reported as a closed port.
  if (err.Is(PolicySentinel())) return std::string(kReachPolicy);
  if (IsThisMachineRefusal(err)) return std::string(kReachThisMachine);
  if (ssh::IsDialTimeout(err) || err.Is(Context::DeadlineExceeded())) {
    return std::string(kReachTimeout);
  }
  if (Contains(err.message(), "refused")) return std::string(kReachRefused);
  if (Contains(err.message(), "no such host")) return std::string(kReachNoHost);
  return std::string(kReachUnreachable);
}

ReachResult probeEnv(const Context& ctx, const actions::Env& env) {
  ReachResult out;
  // In workspace mode an environment that may not be used is not dialled at all.
  if (std::string refused = api::core::HostTargetError(env); !refused.empty()) {
    out.Error = std::move(refused);
    return out;
  }
  // Has to follow the workspace check, because an environment without a host would be reported as
  // reachable here.
  auto [target, local] = reachTarget(env);
  if (local) {
    out.Reachable = true;
    out.Local = true;
    return out;
  }
  out.Target = target;
  auto start = SteadyClock::now();
  auto dialed = dialOnce(target, reachTimeout(), ctx);
  out.MS = millisSince(start);
  if (!dialed) {
    out.Error = reachErrorText(dialed.error());
    return out;
  }
  ssh::HostAnswered(target);
  out.Reachable = true;
  return out;
}

std::optional<std::set<std::string>> parseIDSet(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& part : Split(text, ",")) {
    std::string_view id = TrimSpace(part);
    if (!id.empty()) ids.emplace(id);
  }
  // A list such as " , " yields no set rather than an empty one, and the handler then applies no
  // id filter.
  if (ids.empty()) return std::nullopt;
  return ids;
}

void HandleEnvReachable(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto store = api::core::Cfg(r);
  auto all = api::core::LoadAllEnvs(r.ctx, *store);
  if (!all) {
    api::core::WriteJSONError(w, 500, kEnvironmentsUnreadable);
    return;
  }
  auto wanted = parseIDSet(r.Query().Get("ids"));
  std::vector<actions::Env> kept;
  for (auto& env : *all) {
    // Results are keyed by id, so an entry without one could not be reported.
    if (env.ID.empty()) continue;
    if (wanted && !wanted->contains(env.ID)) continue;
    // A caller limited to some environments learns nothing about the others.
    if (!api::core::RequestEnvAllowed(r, env.ID)) continue;
    kept.push_back(std::move(env));
  }

  const bool held = !api::core::MachineReachAllowed(r, auth::Role::kViewer);
  const Duration timeout = reachTimeout();
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, timeout + kAnswerGrace);
  // The slots, the mutex and the map are declared outside the block of the threads, which use them
  // by reference until they are joined.
  Slots slots(kReachSlots);
  std::mutex mu;
  std::map<std::string, ReachResult> results;
  {
    std::vector<std::jthread> probes;
    probes.reserve(kept.size());
    for (const auto& env : kept) {
      // The reference binds to the element in kept, which is not changed while the threads run.
      probes.emplace_back([&, &env = env] {
        ReachResult result;
        if (held && api::core::IsThisMachine(env)) {
          result.Error = std::string(kReachThisMachine);
        } else if (!slots.Acquire(ctx)) {
          result.Error = std::string(kReachNotRun);
        } else {
          result = probeEnv(ctx, env);
          // Given back before the result lock is taken, so a waiting probe can start without
          // delay.
          slots.Release();
        }
        std::lock_guard lock(mu);
        results[env.ID] = std::move(result);
      });
    }
  }  // every probe has finished here
  cancel();

  json::Object body;
  body["ok"] = true;
  body["timeoutMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  body["reachable"] = json::ToValue(results);
  body["checkedAt"] = FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(Now()));
  api::core::WritePlainJSON(w, 200, body);
}

void RegisterReachabilityRoutes(http::ServeMux& mux) {
  mux.Handle("/api/environments/reachable",
             api::core::RequireRole(auth::Role::kViewer, HandleEnvReachable));
}

}  // namespace vl::modules::services
