/*
 * Keeps what start-up installs in a Wiring and matches each request to the monitor set that serves
 * it. The setters write under `mu`, and the readers copy what they need under the same lock.
 * MonitorOf prefers the workspace lookup to the single-host store, and StatusMonitors wraps its
 * answer in an adapter for the status overview. EnvHTTPStatus is a separate path: it checks the
 * URL, loads the environment, builds a curl or PowerShell command, runs it there and reads the
 * status out of the printed text.
 */
#include "api/modules/monitoring/monitoring.h"

#include <mutex>

#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/monitoring/internal.h"
#include "api/modules/status/status.h"
#include "base/cron/cron.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::monitoring {
namespace {

using namespace std::chrono_literals;

constexpr Duration kProbeLimit = 25s;
constexpr size_t kErrorTextLimit = 200;

}  // namespace

Wiring::Wiring() = default;

Wiring::~Wiring() {
  std::lock_guard lock(digest_mu);
  if (digest) digest->Stop();
}

namespace {

// The status overview reads the monitor through its own small interface.
class StatusView : public status::MonitorSource {
 public:
  explicit StatusView(MonitorSet set) : set_(std::move(set)) {}

  std::vector<std::string> Targets() override {
    std::vector<std::string> names;
    if (!set_.Config) return names;
    for (const auto& t : set_.Config().Targets) names.push_back(t.Name);
    return names;
  }
  std::vector<Incident> Incidents(int limit) override {
    std::vector<Incident> out;
    for (const auto& i : set_.Store->Incidents(limit)) {
      Incident v;
      v.Target = i.Target;
      v.Start = i.Start;
      if (!i.Ongoing && !IsZero(i.End)) v.End = i.End;
      v.Ongoing = i.Ongoing;
      out.push_back(std::move(v));
    }
    return out;
  }
  // Nothing means that the target has no stored check, which differs from a check that found it
  // down.
  std::optional<bool> LastUp(std::string_view target) override {
    auto r = set_.Store->Last(std::string(target));
    if (!r) return std::nullopt;
    return r->Up;
  }
  Uptime UptimeDetail(std::string_view target, Duration window) override {
    auto f = set_.Store->UptimeDetail(std::string(target), window);
    return Uptime{f.Counted, f.Skipped, f.Percent};
  }

 private:
  MonitorSet set_;
};

// EnvHTTPStatus refuses these before it builds a command, although the command quotes the URL as
// well: a path such as /$HOME is turned away here.
bool HasShellCharacters(std::string_view url) {
  return url.find_first_of("'\"`$\\") != std::string_view::npos;
}

// A shell that could not find the program (status 127) printed no answer of curl's.
bool ProgramNotFound(const Error& err) {
  // Matches the wording of the runner's error, so a change to that text would lose the curl hint
  // in EnvHTTPStatus.
  const std::string& m = err.message();
  return m.find("exit status 127") != std::string::npos ||
         m.find("exited with status 127") != std::string::npos;
}

}  // namespace

void InitMonitor(Wiring& w, std::shared_ptr<monitor::Store> store,
                 std::shared_ptr<monitor::Checker> checker, EventHook hook) {
  // One lock covers all three, so MonitorOf cannot pair a new store with an old checker.
  std::lock_guard lock(w.mu);
  w.store = std::move(store);
  w.checker = std::move(checker);
  w.hook = std::move(hook);
}

void SetMonitorConfigLoader(Wiring& w, std::function<monitor::Config()> loader) {
  std::lock_guard lock(w.mu);
  w.config = std::move(loader);
}

void SetMonitorNotifier(Wiring& w, std::shared_ptr<monitor::Notifier> notifier) {
  std::lock_guard lock(w.mu);
  w.notifier = std::move(notifier);
}

void SetWorkspaceMonitors(Wiring& w, WorkspaceMonitors lookup) {
  std::lock_guard lock(w.mu);
  w.workspaces = std::move(lookup);
}

void SetWorkspaceDBMonitoring(Wiring& w, WorkspaceDBTargets targets, WorkspaceDBProber prober) {
  std::lock_guard lock(w.mu);
  w.db_targets = std::move(targets);
  w.db_prober = std::move(prober);
}

void SetWorkspaceMembers(Wiring& w, MemberLister lister) {
  std::lock_guard lock(w.mu);
  w.members = std::move(lister);
}

void SetWorkspaceTokenAdmin(Wiring& w, TokenLister lister) {
  std::lock_guard lock(w.mu);
  w.tokens = std::move(lister);
}

void MonitorSet::Close() {
  // The checker goes first, so the store is still open while it stops.
  if (Checker) Checker->Stop();
  if (Store) Store->Close();
}

monitor::Config monitorConfig(const Wiring& w) {
  std::function<monitor::Config()> loader;
  {
    // Only the copy is made under the lock: the loader may be slow or call back into this module,
    // and `mu` is not recursive.
    std::lock_guard lock(w.mu);
    loader = w.config;
  }
  if (loader) return loader();
  return monitor::LoadConfig("config/config.json");
}

EventHook AlertHook(const Wiring& w) {
  std::lock_guard lock(w.mu);
  return w.hook;
}

std::optional<MonitorSet> MonitorOf(const Wiring& w, const http::Request& req) {
  WorkspaceMonitors workspaces;
  {
    std::lock_guard lock(w.mu);
    workspaces = w.workspaces;
    if (!workspaces) {
      if (!w.store) return std::nullopt;
      std::function<monitor::Config()> config = w.config;
      if (!config) config = [] { return monitor::LoadConfig("config/config.json"); };
      return MonitorSet{w.store, w.checker, std::move(config), nullptr};
    }
  }
  // Workspace mode: the request's workspace monitor, started on first use (outside the lock:
  // starting one reads the workspace's settings).
  auto tenant = api::core::TenantFrom(req);
  // A request without a workspace gets no set; it does not fall back to the single-host store.
  if (!tenant || tenant->ID.empty()) return std::nullopt;
  auto set = workspaces(tenant->ID);
  if (!set) return std::nullopt;
  // The copy shares ownership of the store and checker, so they stay allocated for the request
  // even if the lookup drops its set.
  return *set;
}

status::MonitorLookup StatusMonitors(const Wiring& w) {
  return [&w](const http::Request& r) -> std::shared_ptr<status::MonitorSource> {
    auto set = MonitorOf(w, r);
    if (!set) return nullptr;
    return std::make_shared<StatusView>(std::move(*set));
  };
}

std::string envProbeCommand(const actions::Env& env, std::string_view url) {
  if (env.Shell == "powershell") {
    // Invoke-WebRequest throws on an error status such as 404, so the catch prints the code from
    // the exception's response.
    return "try { (Invoke-WebRequest -UseBasicParsing -TimeoutSec 8 -Uri " +
           api::core::PsQuote(url) +
           ").StatusCode } catch { $_.Exception.Response.StatusCode.value__ }";
  }
  // The body is discarded and only the code is printed. curl prints 000 when it got no response,
  // which lastStatusCode rejects.
  return "curl -s -o /dev/null -m 8 -w '%{http_code}' " + api::core::ShQuote(url);
}

int lastStatusCode(std::string_view output) {
  auto status = [](std::string_view word) {
    // Three digits at most: 1234 is refused whole, and `n` cannot overflow.
    if (word.empty() || word.size() > 3) return 0;
    int n = 0;
    for (char c : word) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n >= 100 && n <= 599 ? n : 0;
  };
  std::vector<std::string> lines = Split(TrimSpace(output), "\n");
  // From the end, so that text printed before the answer does not win. With "200", "not a status
  // line" and a blank line, the blank is skipped, "line" is no number, and 200 is found.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = TrimSpace(*it);
    if (line.empty()) continue;
    if (int n = status(line)) return n;
    auto words = Fields(line);
    if (!words.empty()) {
      if (int n = status(words.back())) return n;
    }
  }
  return 0;
}

Result<int> EnvHTTPStatus(const Context& ctx, std::shared_ptr<cfgstore::Store> store,
                          std::string_view env_id, std::string_view url, bool refuse_this_machine) {
  std::string trimmed(TrimSpace(url));
  auto u = monitor::parseURL(trimmed);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return Fail("url must be an http:// or https:// address");
  }
  if (HasShellCharacters(url))
    return Fail("url contains characters that cannot be passed to a shell");
  if (!store) {
    // The aliasing constructor with an empty owner gives a pointer that never deletes the desktop
    // store.
    store = std::shared_ptr<cfgstore::Store>(std::shared_ptr<cfgstore::Store>(),
                                             &cfgstore::DesktopStore());
  }
  // Read under the caller's context, so that a workspace store's query ends with the request.
  auto [env, found] = api::core::LoadEnvByID(ctx, *store, TrimSpace(env_id));
  if (!found) {
    // A read cut short by the context also ends as not found, so the context's error is reported
    // before the id is blamed.
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(api::core::UnknownEnvironment(env_id));
  }
  env.RefuseThisMachine = refuse_this_machine;
  if (std::string refusal = api::core::HostTargetError(env); !refusal.empty()) return Fail(refusal);

  // The smaller of the two limits: 5 seconds left gives 5 seconds, 40 left or no deadline gives
  // 25.
  Duration limit = kProbeLimit;
  if (auto left = ctx.Remaining(); left && *left > Duration::zero() && *left <= kProbeLimit) {
    limit = *left;
  }
  auto run = api::core::RunEnvCommandTimeout(store, envProbeCommand(env, trimmed), limit, env);
  if (run.error) {
    // The hint replaces the shell's error only when no status was printed; either way a failed run
    // gives no result.
    if (ProgramNotFound(*run.error) && lastStatusCode(run.output) == 0) {
      return Fail(Sprintf("no answer from %s (is curl installed there?)", env.Host));
    }
    return Fail(*run.error);
  }
  if (int code = lastStatusCode(run.output)) return code;
  std::string text(TrimSpace(run.output));
  if (text.empty()) return Fail(Sprintf("no answer from %s (is curl installed there?)", env.Host));
  if (text.size() > kErrorTextLimit) text = text.substr(0, kErrorTextLimit) + "\xe2\x80\xa6";
  return Fail(text);
}

}  // namespace vl::modules::monitoring
