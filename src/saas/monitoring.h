// Workspace monitoring: every active workspace has its own uptime monitor, kept in step with
// the list of active workspaces, and the saved connections of a workspace's database client
// become its monitor's database targets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/modules/monitoring/monitoring.h"
#include "cfgstore/store.h"
#include "controlplane/store.h"
#include "monitor/config.h"
#include "saas/dbclient_factory.h"

namespace vl::saas {

inline constexpr Duration kMonitorSyncEvery = std::chrono::seconds(120);

// One "db" target per saved connection, in byte order of the names.
std::vector<monitor::Target> monitorTargetsOf(const DBClientConfig& config);
// The workspace's dbclient.yaml parsed by the database client's `factory`; a document that
// cannot be read counts as empty, only one that does not parse is an error. Without a database
// client (a null factory) there are no connections.
Result<DBClientConfig> workspaceDBConfig(const Context& ctx, DBClientFactory* factory,
                                         cfgstore::Store& store);
// The target lister of workspace monitors; logs and gives none when the document is invalid.
std::vector<monitor::Target> DBClientTargetsForWorkspace(DBClientFactory* factory,
                                                         std::shared_ptr<cfgstore::Store> store);
// The probe of workspace monitors: connects and pings through the saved connection, with the
// factory's adapters. Direct connections pass the workspace egress rule. No connection string
// reaches the log.
monitor::Checker::DBProbe ProbeWorkspaceDBConnection(const Context& ctx, DBClientFactory* factory,
                                                     std::shared_ptr<cfgstore::Store> store,
                                                     const std::string& connection);
monitor::Checker::DBProbe probeConnectionIn(const Context& ctx, DBClientFactory* factory,
                                            const DBClientConfig& config,
                                            std::shared_ptr<cfgstore::Store> store,
                                            const std::string& connection);

// What the sync drives: the workspace monitors (the monitoring module's registry).
struct MonitorRegistryHooks {
  std::function<std::shared_ptr<modules::monitoring::MonitorSet>(const std::string& id)> Get;
  std::function<void(const std::vector<std::string>& ids)> Sync;
  std::function<void()> Close;
};
using TenantLister = std::function<Result<std::vector<controlplane::Tenant>>(const Context&)>;
// `wait` returns false once ctx has ended; ctx.WaitFor by default (tests drive it).
using SyncWait = std::function<bool(const Context& ctx, Duration d)>;

// The access review's members and API tokens of a workspace, read from the control plane.
void InstallAccessReview(modules::monitoring::Wiring& monitors, controlplane::Store* store);

// Installs the registry's lookup and the database hooks (over `factory`, which may be null)
// into `monitors`, syncs once, then every 120 seconds until ctx ends. The returned function
// stops the sync and closes every workspace monitor.
std::function<void()> startWorkspaceMonitoring(const Context& ctx,
                                               modules::monitoring::Wiring& monitors,
                                               std::shared_ptr<DBClientFactory> factory,
                                               TenantLister active, MonitorRegistryHooks registry,
                                               SyncWait wait = nullptr);
// The same over the control-plane store and the monitoring module's registry (history under
// VL_MONITOR_HISTORY_DIR, default logs/monitors), which keep `monitors`.
std::function<void()> StartWorkspaceMonitoring(
    const Context& ctx, std::shared_ptr<modules::monitoring::Wiring> monitors,
    std::shared_ptr<DBClientFactory> factory, controlplane::Store* store);

}  // namespace vl::saas
