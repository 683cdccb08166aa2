/*
 * Keeps per-service rules that take a heap dump when a container or workload uses too much memory,
 * and runs the loop that acts on them. The HTTP side lists rules and merges an admin's settings
 * into the stored ones, while the watcher samples each environment, compares its rules, and
 * captures, audits and prunes. Both sides rewrite one JSON document as a whole, so they must share
 * the same HeapDumpRulesLock and hold it from reading to writing. A rule is identified by
 * environment id and service. It fires only while armed and is disarmed before its dump starts.
 */
#include "api/modules/memory/heapdump_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "actions/heapdump.h"
#include "actions/kubectl.h"
#include "api/core/config/cfg.h"
#include "api/core/exec/env.h"
#include "api/core/exec/env_request.h"
#include "api/core/exec/exec.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/memory/heapdump_ops.h"
#include "api/modules/memory/memwatch_routes.h"
#include "audit/log.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "procmem/procmem.h"

namespace vl::modules::memory {
namespace {

using actions::Env;

constexpr size_t kBodyLimit = 64 << 10;
// Equal to 1 TB, as 1024 times 1024 megabytes.
constexpr double kMaxLimitMB = 1'048'576;
constexpr Duration kStatsTimeout = std::chrono::seconds(120);
constexpr Duration kCaptureTimeout = std::chrono::minutes(20);
// Has the shape of a real dump name but is never written. A save uses it to see whether a capture
// command can be built for the service.
constexpr std::string_view kProbeName = "probe-00010101-000000.hprof";
constexpr std::string_view kRulesNote =
    "An automatic dump fires once per breach, no more often than its cooldown, and only the "
    "newest few are kept.";

// An empty result means that rules can work on this environment. The same text serves as a hint
// when rules are listed and as the refusal when one is saved.
std::string availableText(const Env& env) {
  if (env.Type == "docker" || env.Type == "k8s") return "";
  return "automatic heap dumps need a service the panel can find a JVM inside — a container or "
         "a kubernetes workload. On " +
         env.ID +
         " a service is a process among others, so take dumps from the process table "
         "by hand.";
}

// Zero or less means the default of 3 and larger values are capped: 0 gives 3, 5 stays 5, 50 gives
// 20. The result is at least 1, so pruning cannot be told to remove everything.
int keepOf(const HeapDumpRule& r) {
  if (r.Keep <= 0) return 3;
  return std::min(r.Keep, 20);
}

}  // namespace

// 512 gives "512 MB", 1536 gives "1.5 GB" and 2048 gives "2 GB". The unit is chosen before
// rounding, so 1023.96 comes out as "1024 MB".
std::string formatMB(double mb) {
  std::string out = mb >= 1024 ? fmt::format("{:.1f}", mb / 1024) : fmt::format("{:.1f}", mb);
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out + (mb >= 1024 ? " GB" : " MB");
}

// A missing or blank document is an empty list, but a failed read or malformed JSON is an error.
// Callers depend on the difference: whoever writes back must stop on the error.
Result<std::vector<HeapDumpRule>> loadHeapDumpRulesIn(const Context& ctx, cfgstore::Store& store) {
  auto text = store.Read(ctx, kHeapDumpRulesDoc);
  if (!text) {
    if (text.error().Is(cfgstore::ErrNotFound())) return std::vector<HeapDumpRule>{};
    return std::unexpected(text.error());
  }
  if (TrimSpace(*text).empty()) return std::vector<HeapDumpRule>{};
  return json::Unmarshal<std::vector<HeapDumpRule>>(*text);
}

// Replaces the whole document and takes no lock itself. The caller must already hold the rules
// lock, from before it loaded the list it passes in.
Result<void> writeHeapDumpRules(const Context& ctx, cfgstore::Store& store,
                                const std::vector<HeapDumpRule>& rules) {
  return store.Write(ctx, kHeapDumpRulesDoc, json::WriteIndent(json::ToValue(rules)) + "\n");
}

// Puts new settings in place of the stored rule for the same environment and service, but keeps
// the watcher's state from the stored one. Returns the full list to write and the merged rule to
// show.
std::pair<std::vector<HeapDumpRule>, HeapDumpRule> mergeHeapDumpRule(
    std::vector<HeapDumpRule> rules, const HeapDumpRule& rule) {
  HeapDumpRule merged = rule;
  for (auto& stored : rules) {
    if (stored.EnvID != rule.EnvID || stored.Service != rule.Service) continue;
    merged.Armed = stored.Armed;
    merged.LastSeenMB = stored.LastSeenMB;
    merged.LastSeenAt = stored.LastSeenAt;
    merged.LastFiredAt = stored.LastFiredAt;
    merged.LastFile = stored.LastFile;
    merged.LastResult = stored.LastResult;
    // A new limit or switching the rule back on arms it again, while changing only the retention
    // does not. LastFiredAt is kept in each case, so a rearmed rule still waits out its cooldown.
    if (rule.LimitMB != stored.LimitMB || (!stored.Enabled && rule.Enabled)) merged.Armed = true;
    stored = merged;
    return {std::move(rules), merged};
  }
  merged.Armed = true;
  rules.push_back(merged);
  return {std::move(rules), merged};
}

namespace {

void handleRulesGet(http::ResponseWriter& w, http::Request& r) {
  auto env = resolveProcessEnvID(w, r, r.Query().Get("envId"));
  if (!env) return;
  auto store = api::core::Cfg(r);
  const std::string service(TrimSpace(r.Query().Get("service")));
  json::Array rules;
  // An unreadable document shows as no rules here; a save refuses to replace it.
  for (const auto& rule :
       loadHeapDumpRulesIn(r.ctx, *store).value_or(std::vector<HeapDumpRule>{})) {
    if (rule.EnvID != env->ID) continue;
    // Without a service in the query, every rule of the environment is listed.
    if (!service.empty() && rule.Service != service) continue;
    rules.push_back(json::ToValue(rule));
  }
  api::core::WriteJSON(w, 200,
                       json::Object{{"env", env->ID},
                                    {"rules", std::move(rules)},
                                    {"envAlertMb", envMemAlertMBIn(r.ctx, *store, env->ID)},
                                    {"available", availableText(*env)},
                                    {"note", kRulesNote}});
}

// Operators may read the rules, but saving one needs the admin role, checked here because the
// route's own check admits operators for both methods. Validation finishes before the lock is
// taken.
void handleRulesSave(HeapDumpRulesLock& lock, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::EnsureRole(w, r, auth::Role::kAdmin, "arming automatic heap dumps")) return;
  HeapDumpRule rule;
  if (!httpx::DecodeBody(w, r, rule, kBodyLimit)) return;
  auto env = resolveProcessEnvID(w, r, rule.EnvID);
  if (!env) return;
  rule.Service = std::string(TrimSpace(rule.Service));
  if (rule.Service.empty()) {
    api::core::WriteJSONError(w, 400, "service is required");
    return;
  }
  if (std::string text = availableText(*env); !text.empty()) {
    api::core::WriteJSONError(w, 400, text);
    return;
  }
  // The built command is thrown away; only whether building succeeds matters. A service name that
  // the builder refuses is reported now and not at the first breach.
  if (auto probe = actions::BuildServiceHeapDumpCaptureCommand(rule.Service, kProbeName, *env);
      !probe) {
    api::core::WriteJSONError(w, 400, probe.error().message());
    return;
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well. Zero
  // passes and means that the environment's own alert applies.
  if (!(rule.LimitMB >= 0 && rule.LimitMB <= kMaxLimitMB)) {
    api::core::WriteJSONError(w, 400, "the memory limit must be a positive number of megabytes");
    return;
  }
  auto store = api::core::Cfg(r);
  const double effective =
      rule.LimitMB > 0 ? rule.LimitMB : envMemAlertMBIn(r.ctx, *store, env->ID);
  // A disabled rule may be saved without any limit, since it does not need one until it is
  // switched on.
  if (rule.Enabled && effective <= 0) {
    api::core::WriteJSONError(w, 400,
                              "set a memory limit for this rule, or a memory alert on the "
                              "environment: without one there is nothing for it to fire on");
    return;
  }
  // The resolved id and the requesting user overwrite whatever the body said, so a client cannot
  // choose who authorised the rule.
  rule.EnvID = env->ID;
  rule.AuthorizedBy = api::core::RequestUser(r).first;
  rule.AuthorizedAt = Now();
  // What a save carries is the rule's settings, never its state.
  rule.Armed = false;
  rule.LastSeenMB = 0;
  rule.LastSeenAt = rule.LastFiredAt = Time{};
  rule.LastFile.clear();
  rule.LastResult.clear();

  std::optional<Error> failure;
  int status = 500;
  HeapDumpRule saved;
  {
    // The lock spans load, merge and write. If it were released in between, a state update from
    // the watcher could be lost under this save.
    std::lock_guard guard(lock.mu);
    auto rules = loadHeapDumpRulesIn(r.ctx, *store);
    if (!rules) {
      // Saving over a document that cannot be read would drop every rule it holds.
      status = 422;
      failure = Error(std::string(kHeapDumpRulesDoc) +
                      " could not be read, so it is not changed: " + rules.error().message());
    } else {
      auto [merged, one] = mergeHeapDumpRule(std::move(*rules), rule);
      saved = one;
      if (auto ok = writeHeapDumpRules(r.ctx, *store, merged); !ok) failure = ok.error();
    }
  }
  // Written for failed saves too, and after the lock is released, so auditing does not hold up the
  // watcher.
  api::core::AuditRequest(r, "heapdump.rule", env->ID,
                          "service " + api::core::truncateDetail(rule.Service, 100) + " " +
                              (rule.Enabled ? "over " + formatMB(effective) : "disabled"),
                          auditResult(failure));
  if (failure) {
    api::core::WriteJSONError(w, status, failure->message());
    return;
  }
  api::core::WriteJSON(w, 200, json::Object{{"env", env->ID}, {"rule", json::ToValue(saved)}});
}

}  // namespace

// The handler keeps its own share of the lock, so the lock lives as long as the route. A lock made
// here for a null argument is known to nobody else and protects these requests only from each
// other.
void RegisterHeapDumpRuleRoutes(http::ServeMux& mux, std::shared_ptr<HeapDumpRulesLock> lock) {
  if (!lock) lock = std::make_shared<HeapDumpRulesLock>();
  mux.Handle(
      "/api/heapdump/rules",
      api::core::RequireRole(
          auth::Role::kOperator,
          api::core::RequireFeature("metrics", [lock](http::ResponseWriter& w, http::Request& r) {
            if (!api::core::AllowMethods(w, r, {"GET", "POST"})) return;
            if (r.method == "GET") return handleRulesGet(w, r);
            handleRulesSave(*lock, w, r);
          })));
}

// ---- Watcher ----------------------------------------------------------------------------

HeapDumpWatcher::HeapDumpWatcher(HeapDumpWatcherDeps deps, std::shared_ptr<HeapDumpRulesLock> lock)
    : deps_(std::move(deps)),
      lock_(lock ? std::move(lock) : std::make_shared<HeapDumpRulesLock>()) {
  // The store is a reference owned elsewhere, so the shared pointer gets a deleter that does
  // nothing. Defaults fill only the dependencies left empty, which lets a caller replace the
  // clock, the runner or the audit sink one by one.
  if (!deps_.store)
    deps_.store = std::shared_ptr<cfgstore::Store>(&cfgstore::DesktopStore(), [](auto*) {});
  if (!deps_.now) deps_.now = [] { return Now(); };
  if (!deps_.run) deps_.run = api::core::RunEnvCommandTimeout;
  if (!deps_.audit) deps_.audit = [](audit::Entry e) { audit::Log(std::move(e)); };
}

// The thread uses deps_ and lock_, so it has to end before they are destroyed. The join waits for
// a running cycle, and a dump in progress can hold it for up to kCaptureTimeout.
HeapDumpWatcher::~HeapDumpWatcher() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

// The first cycle runs one interval after the start, not at once.
void HeapDumpWatcher::Start(Duration interval) {
  thread_ = std::jthread([this, interval](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mu);
        // The predicate is constantly false, so a stray wakeup goes back to waiting. The wait ends
        // on the timeout or on a stop request, which wakes it early, and the check that follows
        // tells the two apart.
        if (cv.wait_for(lock, stop, interval, [] { return false; })) break;
      }
      if (stop.stop_requested()) break;
      // A cycle that takes a dump holds the task; ticks that fall due meanwhile are dropped.
      runHeapDumpWatchCycle();
    }
  });
}

// Loads the document afresh under the lock and changes only the matching rule in it. The caller's
// copy may be a whole dump old by then, and writing it back would undo settings saved meanwhile.
// If the rule is no longer there, nothing is written.
void HeapDumpWatcher::saveHeapDumpRuleState(const HeapDumpRule& key,
                                            const std::function<void(HeapDumpRule&)>& change) {
  std::lock_guard guard(lock_->mu);
  auto rules = loadHeapDumpRulesIn(Context::Background(), *deps_.store);
  // An unreadable document is left as it is: state is never written over rules it may hold.
  if (!rules) return;
  for (auto& r : *rules) {
    if (r.EnvID != key.EnvID || r.Service != key.Service) continue;
    change(r);
    if (auto ok = writeHeapDumpRules(Context::Background(), *deps_.store, *rules); !ok) {
      log::Printf("heap dump watcher: recording state for %s: %v", key.EnvID + "/" + key.Service,
                  ok.error().message());
    }
    return;
  }
}

void HeapDumpWatcher::noteHeapDumpRuleError(const std::string& message, const HeapDumpRule& rule) {
  const std::string text = "error: " + api::core::truncateDetail(message, 200);
  saveHeapDumpRuleState(rule, [&](HeapDumpRule& r) { r.LastResult = text; });
}

// Works on a copy of the rules read at the start, so a rule changed during the cycle is judged by
// its new settings only in the next one. Grouping by environment means one stats command per
// environment, however many rules it has.
void HeapDumpWatcher::runHeapDumpWatchCycle() {
  auto rules = loadHeapDumpRulesIn(Context::Background(), *deps_.store);
  if (!rules) return;
  std::map<std::string, std::vector<HeapDumpRule>> by_env;
  for (const auto& r : *rules) {
    if (!r.Enabled || TrimSpace(r.EnvID).empty() || TrimSpace(r.Service).empty()) continue;
    by_env[r.EnvID].push_back(r);
  }
  for (const auto& [env_id, env_rules] : by_env) {
    auto [env, found] = api::core::LoadEnvByID(*deps_.store, env_id);
    if (!found) continue;
    if (!api::core::HostTargetError(env).empty()) continue;
    // The panel's own watch, with no caller behind it, following rules saved before they kept
    // their saver's reach.
    api::core::MarkEnvReach(Context::SystemReach(), env);
    auto cmd = actions::BuildServiceCommand("service.stats", env, {});
    actions::RunResult res;
    // A command that cannot be built takes the same path as one that fails to run, so both end up
    // in LastResult of every rule of that environment. The next environment is still checked.
    if (!cmd) {
      res.error = cmd.error();
    } else {
      res = deps_.run(deps_.store, *cmd, kStatsTimeout, env);
    }
    if (!res.ok()) {
      for (const auto& r : env_rules) {
        noteHeapDumpRuleError("could not read this environment's memory: " +
                                  std::string(TrimSpace(res.error->message())),
                              r);
      }
      continue;
    }
    const double alert = envMemAlertMBIn(Context::Background(), *deps_.store, env.ID);
    const bool k8s = env.Type == "k8s";
    auto pods = k8s ? procmem::ParseTopPods(res.output) : std::vector<procmem::Pod>{};
    auto stats =
        k8s ? std::map<std::string, procmem::Stat>{} : procmem::ParseDockerStats(res.output);
    for (const auto& rule : env_rules) {
      std::optional<double> used;
      if (k8s) {
        auto [st, ok] = procmem::StatForWorkload(pods, rule.Service);
        if (ok) used = st.UsedMB;
      } else if (auto it = stats.find(rule.Service); it != stats.end()) {
        used = it->second.UsedMB;
      }
      // A service without a reading, for example a stopped container, is left alone: it neither
      // fires, nor rearms, nor loses its last reading.
      if (used) evaluateHeapDumpRule(rule, env, *used, alert);
    }
  }
}

void HeapDumpWatcher::evaluateHeapDumpRule(const HeapDumpRule& rule, const Env& env, double used,
                                           double env_alert) {
  const double limit = rule.LimitMB > 0 ? rule.LimitMB : env_alert;
  const Time now = deps_.now();
  // The reading is stored before the limit is looked at, so a rule without any limit still shows
  // current memory use.
  saveHeapDumpRuleState(rule, [&](HeapDumpRule& r) {
    r.LastSeenMB = used;
    r.LastSeenAt = now;
  });
  if (limit <= 0) return;
  // Use exactly at the limit is not a breach. Falling back to it is what arms the rule again after
  // a dump.
  if (used <= limit) {
    if (!rule.Armed) saveHeapDumpRuleState(rule, [](HeapDumpRule& r) { r.Armed = true; });
    return;
  }
  const auto cooldown = std::chrono::minutes(rule.CooldownMinutes > 0 ? rule.CooldownMinutes : 30);
  // With the default of 30 minutes, a rule that fired at 10:00, fell back at 10:05 and rose again
  // at 10:10 waits until the first cycle from 10:30 on. One that never falls back stays disarmed
  // and does not fire again, however long the breach lasts.
  if (rule.Armed && (IsZero(rule.LastFiredAt) || now - rule.LastFiredAt >= cooldown)) {
    fireHeapDumpRule(rule, env, limit, used);
  }
}

void HeapDumpWatcher::fireHeapDumpRule(const HeapDumpRule& rule, const Env& env, double limit,
                                       double reading) {
  const Time now = deps_.now();
  const std::string name = actions::NewHeapDumpName(rule.Service, 0, now);
  // Failing here comes before the rule is disarmed, so the next cycle tries again.
  auto cmd = actions::BuildServiceHeapDumpCaptureCommand(rule.Service, name, env);
  if (!cmd) {
    noteHeapDumpRuleError(cmd.error().message(), rule);
    return;
  }
  // Stored before the long capture runs, so a dump that fails, or a panel that stops midway, still
  // uses up this breach. Otherwise a failing dump would be repeated in every cycle.
  saveHeapDumpRuleState(rule, [&](HeapDumpRule& r) {
    r.Armed = false;
    r.LastFiredAt = now;
  });
  auto res = deps_.run(deps_.store, *cmd, kCaptureTimeout, env);
  std::string detail = "service " + api::core::truncateDetail(rule.Service, 100) + " file=" + name +
                       " over " + formatMB(limit) + " (read " + formatMB(reading) + ")";
  auto entry = [&](std::string d, std::string result) {
    return audit::Entry{.User = "scheduler",
                        .Role = "system",
                        .Action = "heapdump.capture",
                        .Target = env.ID,
                        .Detail = std::move(d),
                        .Result = std::move(result)};
  };
  // The output is examined before the run's own result, so a failure that the output explains is
  // recorded in those words and not as a general command error.
  auto [status, message] = heapDumpFailure(res.output);
  if (status != 0) {
    deps_.audit(entry(detail, "error: " + api::core::truncateDetail(message, 300)));
    noteHeapDumpRuleError(message, rule);
    return;
  }
  if (!res.ok()) {
    deps_.audit(entry(detail, auditResult(res.error)));
    noteHeapDumpRuleError(std::string(TrimSpace(res.error->message())), rule);
    return;
  }
  const int64_t size = heapDumpSize(res.output);
  if (size < 1) {
    // A run that names no file took no dump: recorded as the failure it is, and nothing is
    // pruned on its account.
    const std::string why = "the dump command finished but reported no file; the host said: " +
                            api::core::truncateDetail(TrimSpace(res.output), 300);
    deps_.audit(entry(detail, "error: " + api::core::truncateDetail(why, 300)));
    noteHeapDumpRuleError(why, rule);
    return;
  }
  deps_.audit(entry(detail + " bytes=" + std::to_string(size), "ok"));
  log::Printf("heap dump: %s on %s went over %s (read %s) -- captured %s", rule.Service, env.ID,
              formatMB(limit), formatMB(reading), name);
  // LastFile changes only on success. After a failed attempt it still names the last dump that
  // worked, next to the new error in LastResult.
  saveHeapDumpRuleState(rule, [&](HeapDumpRule& r) {
    r.LastFile = name;
    r.LastResult = "ok";
  });
  pruneAutomaticDumps(rule, env);
}

// Keeps the first entries of the listing that belong to the service, so the listing must come
// newest first for the newest to survive. With a retention of 3 and five matching dumps, the
// entries at index 3 and 4 go. Dumps are matched by name alone.
void HeapDumpWatcher::pruneAutomaticDumps(const HeapDumpRule& rule, const Env& env) {
  auto dumps = listHeapDumps(deps_.store, env);
  if (!dumps) return;
  std::vector<heapDump> mine;
  for (const auto& d : *dumps) {
    if (actions::HeapDumpBelongsTo(d.Name, rule.Service)) mine.push_back(d);
  }
  const int keep = keepOf(rule);
  for (size_t i = static_cast<size_t>(keep); i < mine.size(); ++i) {
    // A dump that cannot be deleted is logged and passed over, and the remaining ones are still
    // tried.
    if (auto ok = deleteHeapDump(deps_.store, mine[i].Name, env); !ok) {
      log::Printf("heap dump watcher: pruning %s on %s: %v", mine[i].Name, env.ID,
                  ok.error().message());
      continue;
    }
    deps_.audit(
        audit::Entry{.User = "scheduler",
                     .Role = "system",
                     .Action = "heapdump.delete",
                     .Target = env.ID,
                     .Detail = Sprintf("file=%s (retention: keeping %d)", mine[i].Name, keep),
                     .Result = "ok"});
  }
}

// Returns null in workspace mode, where no watcher runs, so callers must allow for that. The lock
// has to be the one given to RegisterHeapDumpRuleRoutes; with a null here the watcher makes its
// own, and saves are no longer kept apart from its updates.
std::unique_ptr<HeapDumpWatcher> StartHeapDumpWatcher(bool workspace_mode,
                                                      std::shared_ptr<HeapDumpRulesLock> lock) {
  if (workspace_mode) return nullptr;
  auto w = std::make_unique<HeapDumpWatcher>(HeapDumpWatcherDeps{}, std::move(lock));
  w->Start();
  return w;
}

}  // namespace vl::modules::memory
