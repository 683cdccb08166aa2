// Automatic heap dumps: rules in heapdump-rules.json that dump a container or a Kubernetes
// workload once per breach of its memory limit, keeping the newest few, and the watcher that
// applies them once a minute in single-host mode.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "actions/actions.h"
#include "audit/entry.h"
#include "base/duration.h"
#include "base/http/mux.h"
#include "base/json/json.h"
#include "base/timefmt.h"
#include "cfgstore/store.h"

namespace vl::modules::memory {

struct HeapDumpRule {
  std::string EnvID;
  std::string Service;
  bool Enabled = false;
  double LimitMB = 0;
  int Keep = 0;
  int CooldownMinutes = 0;
  std::string AuthorizedBy;
  Time AuthorizedAt{};
  bool Armed = false;
  double LastSeenMB = 0;
  Time LastSeenAt{};
  Time LastFiredAt{};
  std::string LastFile;
  std::string LastResult;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    using R = HeapDumpRule;
    return std::make_tuple(
        Field("envId", &R::EnvID), Field("service", &R::Service), Field("enabled", &R::Enabled),
        Field("limitMb", &R::LimitMB, kOmitEmpty), Field("keep", &R::Keep, kOmitEmpty),
        Field("cooldownMinutes", &R::CooldownMinutes, kOmitEmpty),
        Field("authorizedBy", &R::AuthorizedBy, kOmitEmpty),
        Field("authorizedAt", &R::AuthorizedAt), Field("armed", &R::Armed),
        Field("lastSeenMb", &R::LastSeenMB, kOmitEmpty), Field("lastSeenAt", &R::LastSeenAt),
        Field("lastFiredAt", &R::LastFiredAt), Field("lastFile", &R::LastFile, kOmitEmpty),
        Field("lastResult", &R::LastResult, kOmitEmpty));
  }
};

inline constexpr std::string_view kHeapDumpRulesDoc = "heapdump-rules.json";

// The rules lock: every read-modify-write of heapdump-rules.json, by the save route and by the
// watcher, holds it. One per process, made by start-up and shared by both.
struct HeapDumpRulesLock {
  std::mutex mu;
};

// The rules of the document; a missing document is no rules, an unreadable one an error. Read
// under `ctx`: the request's for a route, Background for the watcher.
Result<std::vector<HeapDumpRule>> loadHeapDumpRulesIn(const Context& ctx, cfgstore::Store& store);
Result<void> writeHeapDumpRules(const Context& ctx, cfgstore::Store& store,
                                const std::vector<HeapDumpRule>& rules);
// The rules with `rule` merged in (replacing the first of the same envId and service, keeping
// its state), and the merged rule.
std::pair<std::vector<HeapDumpRule>, HeapDumpRule> mergeHeapDumpRule(
    std::vector<HeapDumpRule> rules, const HeapDumpRule& rule);
// "512 MB", "1.5 GB", "2 GB".
std::string formatMB(double mb);

// Registers /api/heapdump/rules (operator to read, admin to save; feature "metrics").
void RegisterHeapDumpRuleRoutes(http::ServeMux& mux, std::shared_ptr<HeapDumpRulesLock> lock);

// What the watcher works with; start-up gives the single-host store, tests their own.
struct HeapDumpWatcherDeps {
  std::shared_ptr<cfgstore::Store> store;
  std::function<Time()> now;
  // Runs a command on an environment (service readings and captures).
  std::function<actions::RunResult(const std::shared_ptr<cfgstore::Store>& store,
                                   std::string_view command, Duration timeout,
                                   const actions::Env& env)>
      run;
  // Writes an audit entry (the audit log by default).
  std::function<void(audit::Entry)> audit;
};

// Evaluates every enabled rule once per cycle; a cycle takes the dumps it decides on
// synchronously, so cycles never overlap.
class HeapDumpWatcher {
 public:
  HeapDumpWatcher(HeapDumpWatcherDeps deps, std::shared_ptr<HeapDumpRulesLock> lock);
  ~HeapDumpWatcher();
  HeapDumpWatcher(const HeapDumpWatcher&) = delete;
  HeapDumpWatcher& operator=(const HeapDumpWatcher&) = delete;

  // One pass over all rules, on the caller's thread.
  void runHeapDumpWatchCycle();
  // Starts the 60 s ticker; the first cycle comes one interval after the start.
  void Start(Duration interval = std::chrono::seconds(60));

 private:
  void evaluateHeapDumpRule(const HeapDumpRule& rule, const actions::Env& env, double used,
                            double env_alert);
  void fireHeapDumpRule(const HeapDumpRule& rule, const actions::Env& env, double limit,
                        double reading);
  void pruneAutomaticDumps(const HeapDumpRule& rule, const actions::Env& env);
  void saveHeapDumpRuleState(const HeapDumpRule& key,
                             const std::function<void(HeapDumpRule&)>& change);
  void noteHeapDumpRuleError(const std::string& message, const HeapDumpRule& rule);

  HeapDumpWatcherDeps deps_;
  std::shared_ptr<HeapDumpRulesLock> lock_;
  std::jthread thread_;
};

// In single-host mode a started watcher; in workspace mode nothing (automatic dumps do not run
// there).
std::unique_ptr<HeapDumpWatcher> StartHeapDumpWatcher(bool workspace_mode,
                                                      std::shared_ptr<HeapDumpRulesLock> lock);

}  // namespace vl::modules::memory
