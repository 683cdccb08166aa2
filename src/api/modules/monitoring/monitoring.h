// The monitoring module: the monitor set that serves a request (the single-host monitor, or a
// workspace's own), the alert hook of the other alert producers, the monitoring, metrics and
// report routes, the report digest schedule, and the in-environment HTTP status probe.
//
// What start-up installs lives in one `Wiring` that start-up owns and hands to the routes; the
// installs are made during start-up, before any route is served, and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "api/core/gate/security.h"
#include "api/modules/status/status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "cfgstore/store.h"
#include "monitor/checker.h"
#include "monitor/config.h"
#include "monitor/notifier.h"
#include "monitor/store.h"

namespace vl::cron {
class Scheduler;
}  // namespace vl::cron
namespace vl::envmetrics {
class Store;
}  // namespace vl::envmetrics

namespace vl::modules::settings::mobile_app {
class Phones;
}  // namespace vl::modules::settings::mobile_app

namespace vl::modules::monitoring {

using EventHook = std::function<void(const monitor::Event&)>;

// The store, checker, settings reader and (for a workspace) notifier that serve a request.
struct MonitorSet {
  std::shared_ptr<monitor::Store> Store;
  std::shared_ptr<monitor::Checker> Checker;
  std::function<monitor::Config()> Config;
  std::shared_ptr<monitor::Notifier> Notifier;  // absent in the single-host set

  // Stops the checker and closes the store; the notifier is left to finish what it queued.
  void Close();
};

using WorkspaceMonitors = std::function<std::shared_ptr<MonitorSet>(const std::string& id)>;
using WorkspaceDBTargets =
    std::function<std::vector<monitor::Target>(std::shared_ptr<cfgstore::Store> store)>;
using WorkspaceDBProber = std::function<monitor::Checker::DBProbe(
    const Context& ctx, std::shared_ptr<cfgstore::Store> store, const std::string& connection)>;

// What the access review lists of a workspace: its members and its API tokens.
struct WorkspaceMember {
  std::string Email;
  std::string Role;
  bool SecondFactor = false;
  std::string Persona;
  std::map<std::string, std::string> EnvRoles;
  std::string Status;  // "active", "suspended", ...
};
struct WorkspaceToken {
  std::string Name;
  std::string Role;
  std::vector<std::string> Envs;
  std::optional<Time> ExpiresAt;
  std::optional<Time> LastUsed;
};
using MemberLister = std::function<Result<std::vector<WorkspaceMember>>(
    const Context& ctx, const std::string& workspace_id)>;
using TokenLister = std::function<Result<std::vector<WorkspaceToken>>(
    const Context& ctx, const std::string& workspace_id)>;

// What start-up installs for this module through the functions below: the single-host monitor
// or the workspace lookups, and the digest's schedule. Start-up owns the one of the process and
// keeps it for the process's life (checker events may arrive late); tests make their own.
// Thread-safe.
struct Wiring {
  Wiring();
  ~Wiring();  // stops the digest schedule
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  // Written by the install functions below and read by the module's routes, under `mu`.
  mutable std::mutex mu;
  std::shared_ptr<monitor::Store> store;
  std::shared_ptr<monitor::Checker> checker;
  EventHook hook;
  std::function<monitor::Config()> config;
  std::shared_ptr<monitor::Notifier> notifier;
  WorkspaceMonitors workspaces;
  WorkspaceDBTargets db_targets;
  WorkspaceDBProber db_prober;
  MemberLister members;
  // The phone companion's push side, to which every workspace monitor hands its alert events;
  // none: no phone is told.
  std::shared_ptr<settings::mobile_app::Phones> phones;
  TokenLister tokens;
  // The digest's schedule, replaced under `digest_mu` by StartDigestScheduler.
  std::mutex digest_mu;
  std::unique_ptr<cron::Scheduler> digest;
};

// Single-host installs, each made once at start-up. `hook` is also the alert hook of the other
// alert producers.
void InitMonitor(Wiring& w, std::shared_ptr<monitor::Store> store,
                 std::shared_ptr<monitor::Checker> checker, EventHook hook);
void SetMonitorConfigLoader(Wiring& w, std::function<monitor::Config()> loader);
void SetMonitorNotifier(Wiring& w, std::shared_ptr<monitor::Notifier> notifier);
// The alert hook installed in `w`; empty when none was (producers then skip events).
EventHook AlertHook(const Wiring& w);

// The monitor set that serves the request, or nothing (no monitor was started).
std::optional<MonitorSet> MonitorOf(const Wiring& w, const http::Request& r);

// The status overview's view of MonitorOf, for its registration; `w` must outlive it.
status::MonitorLookup StatusMonitors(const Wiring& w);

// What the routes take: the installs (start-up passes its own; the default has none, so the
// routes answer as before any monitor started), the gate's security view, which the metrics
// page and the access review read, and the environment metric store whose gauges the metrics
// page refreshes (start-up passes the one it opened; null: none).
struct Deps {
  std::shared_ptr<Wiring> wiring = std::make_shared<Wiring>();
  api::core::SecurityView security = api::core::CurrentSecurity;
  std::shared_ptr<envmetrics::Store> env_metrics;
};

// /api/monitor/... behind the gate, and /metrics, which decides access itself.
void RegisterMonitorRoutes(http::ServeMux& mux, const Deps& deps);
// /api/report/summary(.csv), /api/report/access(.csv) and, on a single-host panel,
// /api/report/digest/send.
void RegisterReportRoutes(http::ServeMux& mux, const Deps& deps);
// (Re)starts the report digest's cron schedule from config/config.json, kept in `w`; nothing in
// workspace mode. Called once by start-up after the routes are registered.
void StartDigestScheduler(Wiring& w);

// ---- Workspace mode -------------------------------------------------------------------------

// A workspace's monitor set with a checker not yet started: its settings from the store's
// "config.json", its history in `dir`, its own notifier, the database targets and prober
// installed in `w` (which must outlive the set), and connections to internal addresses refused
// unless VL_ALLOW_INTERNAL_EGRESS is "true".
Result<std::shared_ptr<MonitorSet>> NewWorkspaceMonitor(const Wiring& w,
                                                        const std::string& workspace_id,
                                                        std::shared_ptr<cfgstore::Store> store,
                                                        const std::string& dir);

// The running monitor sets of the workspaces, started on first use. Thread-safe.
class MonitorRegistry {
 public:
  using StoreLookup = std::function<std::shared_ptr<cfgstore::Store>(const std::string& id)>;
  // `w` must outlive the registry.
  MonitorRegistry(const Wiring& w, std::string dir, StoreLookup lookup);
  ~MonitorRegistry();
  MonitorRegistry(const MonitorRegistry&) = delete;
  MonitorRegistry& operator=(const MonitorRegistry&) = delete;

  // The workspace's running set, started now when there is none; nullptr when it cannot be.
  std::shared_ptr<MonitorSet> Get(const std::string& workspace_id);
  // Closes the sets of workspaces not listed and makes sure every listed one runs.
  void Sync(const std::vector<std::string>& active_ids);
  // Closes every set.
  void Close();
  size_t Running() const;

 private:
  const Wiring& wiring_;
  std::string dir_;
  StoreLookup lookup_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MonitorSet>> sets_;
};

// The workspace id as a file name: every character other than ASCII letters, digits, "-" and
// "_" becomes "_".
std::string safeFileName(std::string_view id);

// Workspace installs: the monitor set of a workspace id, and the database targets and prober
// of a workspace's store.
void SetWorkspaceMonitors(Wiring& w, WorkspaceMonitors lookup);
void SetWorkspaceDBMonitoring(Wiring& w, WorkspaceDBTargets targets, WorkspaceDBProber prober);
// What the access review of a workspace lists: its members and its API tokens.
void SetWorkspaceMembers(Wiring& w, MemberLister lister);
void SetWorkspaceTokenAdmin(Wiring& w, TokenLister lister);

// The HTTP status of `url` fetched from inside the environment `env_id` of `store` (the
// panel's own file store when null): curl on POSIX shells, Invoke-WebRequest on PowerShell.
// `refuse_this_machine` is a request's mark for the environment's record
// (Env::RefuseThisMachine).
Result<int> EnvHTTPStatus(const Context& ctx, std::shared_ptr<cfgstore::Store> store,
                          std::string_view env_id, std::string_view url,
                          bool refuse_this_machine = false);
// The command EnvHTTPStatus runs for the environment.
std::string envProbeCommand(const actions::Env& env, std::string_view url);
// The status found in probe output, or 0: the last line that is a number from 100 to 599, or
// whose last word is.
int lastStatusCode(std::string_view output);

}  // namespace vl::modules::monitoring
