/*
 * Keeps the workspace monitors in step with the active workspaces and gives them database targets
 * and probes from each workspace's saved connections. StartWorkspaceMonitoring builds the registry
 * and its hooks; startWorkspaceMonitoring installs them, syncs once on the caller's thread and
 * leaves the repeats to a background thread. Targets and probes read the stored configuration anew
 * each time, so an edited connection counts from the next read. The function returned at start
 * must be called to end the thread and close the monitors.
 */
#include "saas/monitoring.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "api/core/gate/tenancy.h"
#include "base/format.h"
#include "base/log.h"
#include "controlplane/tenant_config.h"

namespace vl::saas {
namespace {

void syncOnce(const Context& ctx, const TenantLister& active, const MonitorRegistryHooks& reg) {
  auto tenants = active(ctx);
  if (!tenants) {
    // A failed listing returns before Sync, so a database error leaves the running monitors as
    // they are. A successful but empty list is passed on.
    log::Printf("monitor: could not list workspaces: %v", tenants.error());
    return;
  }
  std::vector<std::string> ids;
  for (const auto& t : *tenants) ids.push_back(t.ID);
  reg.Sync(ids);
}

}  // namespace

std::vector<monitor::Target> monitorTargetsOf(const DBClientConfig& config) {
  std::vector<monitor::Target> out;
  // std::map keeps its keys in byte order already.
  for (const auto& [name, _] : config.Connections) {
    monitor::Target t;
    t.Name = name;
    t.Type = "db";
    // The probe finds its entry by this name, which must therefore stay the exact map key.
    t.Connection = name;
    out.push_back(std::move(t));
  }
  return out;
}

Result<DBClientConfig> workspaceDBConfig(const Context& ctx, DBClientFactory* factory,
                                         cfgstore::Store& store) {
  if (factory == nullptr) return DBClientConfig{};
  auto data = store.Read(ctx, "dbclient.yaml");
  // Any failed read is parsed as an empty document, unlike in the request path of the database
  // client, where only a missing one is.
  return factory->Parse(data ? *data : std::string());
}

std::vector<monitor::Target> DBClientTargetsForWorkspace(DBClientFactory* factory,
                                                         std::shared_ptr<cfgstore::Store> store) {
  auto config = workspaceDBConfig(Context::Background(), factory, *store);
  if (!config) {
    log::Printf("monitor: cannot read saved DB connections for workspace %q: %v",
                cfgstore::ScopeOf(*store), config.error());
    return {};
  }
  return monitorTargetsOf(*config);
}

monitor::Checker::DBProbe ProbeWorkspaceDBConnection(const Context& ctx, DBClientFactory* factory,
                                                     std::shared_ptr<cfgstore::Store> store,
                                                     const std::string& connection) {
  // With a null factory the configuration comes back empty, so the probe ends with "no saved DB
  // client connection" and not with the missing-client error.
  auto config = workspaceDBConfig(ctx, factory, *store);
  if (!config) {
    // The type is left empty because it is known only once the connection has been found.
    return {"", Errorf("cannot read this workspace's database connections: %w", config.error())};
  }
  return probeConnectionIn(ctx, factory, *config, std::move(store), connection);
}

monitor::Checker::DBProbe probeConnectionIn(const Context& ctx, DBClientFactory* factory,
                                            const DBClientConfig& config,
                                            std::shared_ptr<cfgstore::Store> store,
                                            const std::string& connection) {
  auto it = config.Connections.find(connection);
  if (it == config.Connections.end()) {
    return {"", Error(Sprintf("no saved DB client connection named %q", connection))};
  }
  // A reference into the caller's configuration, which has to live until the probe returns.
  const ConnectionConfig& c = it->second;
  if (factory == nullptr) return {c.Type, Error("the database client is not available")};
  // A direct connection is the workspace's own reach into the network and passes the egress
  // rule; a tunnelled one goes to the tunnel's local end, which the environment rules guard.
  DialControl dial;
  if (c.Via.empty()) dial = api::core::SaasDialControl;
  // The adapter comes before the tunnel, so a type without an adapter fails with no tunnel opened.
  auto adapter = factory->Adapter(c.Type, dial);
  if (!adapter) return {c.Type, adapter.error()};
  auto tunnel = factory->Apply(ctx, DBClientTunnel(store), c.Via, c.Type, c.DSN);
  if (!tunnel) return {c.Type, tunnel.error()};
  // The address to connect to comes from Apply and not from the saved DSN, since a tunnelled
  // connection must go to the tunnel's local end.
  if (auto conn = (*adapter)->Connect(ctx, tunnel->Address); !conn) {
    tunnel->Close();
    return {c.Type, conn.error()};
  }
  // The outcome of the ping is held back until both ends are closed, so a failed ping leaves
  // nothing open. The adapter closes first because its connection may run through the tunnel.
  auto ping = (*adapter)->Ping(ctx);
  (void)(*adapter)->Close();
  tunnel->Close();
  if (!ping) return {c.Type, ping.error()};
  return {c.Type, std::nullopt};
}

std::function<void()> startWorkspaceMonitoring(const Context& ctx,
                                               modules::monitoring::Wiring& monitors,
                                               std::shared_ptr<DBClientFactory> factory,
                                               TenantLister active, MonitorRegistryHooks registry,
                                               SyncWait wait) {
  // The hooks are installed before the first sync, so monitors started by it already find them.
  modules::monitoring::SetWorkspaceMonitors(monitors, registry.Get);
  // The hooks keep the factory as long as the monitors read them.
  modules::monitoring::SetWorkspaceDBMonitoring(
      monitors,
      [factory](std::shared_ptr<cfgstore::Store> store) {
        return DBClientTargetsForWorkspace(factory.get(), std::move(store));
      },
      [factory](const Context& ctx, std::shared_ptr<cfgstore::Store> store,
                const std::string& connection) {
        return ProbeWorkspaceDBConnection(ctx, factory.get(), std::move(store), connection);
      });
  syncOnce(ctx, active, registry);
  // The derived context ends with the caller's or through the returned function, whichever comes
  // first.
  auto [loop_ctx, cancel] = Context::WithCancel(ctx);
  // The thread is held by a shared pointer because std::function needs a copyable callable and a
  // jthread can only be moved.
  auto task = std::make_shared<std::jthread>([loop_ctx, active, registry, wait] {
    for (;;) {
      // WaitFor reports true when the context has ended, hence the negation: go means that the
      // full interval passed. The context is tested again because a supplied wait may return true
      // just as it ends.
      bool go = wait ? wait(loop_ctx, kMonitorSyncEvery) : !loop_ctx.WaitFor(kMonitorSyncEvery);
      if (!go || loop_ctx.Done()) return;
      syncOnce(loop_ctx, active, registry);
    }
  });
  auto stop = std::make_shared<Context::CancelFunc>(std::move(cancel));
  // The order matters: without the cancel the join would wait for a loop that goes on, and closing
  // before the join could let a last Sync reach a closed registry.
  return [task, stop, close = registry.Close] {
    (*stop)();
    if (task->joinable()) task->join();
    if (close) close();
  };
}

// Both hooks hold the raw store pointer, so the store must outlive `monitors`. A store error is
// returned as such, so it cannot be mistaken for a workspace without members or tokens.
void InstallAccessReview(modules::monitoring::Wiring& monitors, controlplane::Store* store) {
  modules::monitoring::SetWorkspaceMembers(
      monitors,
      [store](const Context& ctx, const std::string& workspace_id)
          -> Result<std::vector<modules::monitoring::WorkspaceMember>> {
        auto members = store->Members(ctx, workspace_id);
        if (!members) return Fail(members.error());
        std::vector<modules::monitoring::WorkspaceMember> out;
        for (const auto& m : *members) {
          // Members of every status are listed, with the status beside them; nothing is filtered
          // here.
          out.push_back({m.Email, m.Role, m.TwoFactor, m.Persona, m.EnvRoles, m.Status});
        }
        return out;
      });
  modules::monitoring::SetWorkspaceTokenAdmin(
      monitors,
      [store](const Context& ctx, const std::string& workspace_id)
          -> Result<std::vector<modules::monitoring::WorkspaceToken>> {
        auto tokens = store->ListTokens(ctx, workspace_id);
        if (!tokens) return Fail(tokens.error());
        std::vector<modules::monitoring::WorkspaceToken> out;
        for (const auto& t : *tokens)
          out.push_back({t.Name, t.Role, t.Envs, t.ExpiresAt, t.LastUsed});
        return out;
      });
}

std::function<void()> StartWorkspaceMonitoring(
    const Context& ctx, std::shared_ptr<modules::monitoring::Wiring> monitors,
    std::shared_ptr<DBClientFactory> factory, controlplane::Store* store) {
  InstallAccessReview(*monitors, store);
  const char* env = std::getenv("VL_MONITOR_HISTORY_DIR");
  // An empty variable counts as unset.
  std::string dir =
      env && *env ? std::string(env) : (std::filesystem::path("logs") / "monitors").string();
  // The hooks below share ownership of the registry, which keeps it alive for the sync thread and
  // for the monitors' lookup.
  auto reg = std::make_shared<modules::monitoring::MonitorRegistry>(
      *monitors, dir,
      [store](const std::string& id) { return controlplane::TenantConfig(store, id); });
  MonitorRegistryHooks hooks{
      [reg](const std::string& id) { return reg->Get(id); },
      [reg](const std::vector<std::string>& ids) { reg->Sync(ids); },
      // The registry reads the installs, so they stay as long as it does.
      [reg, monitors] { reg->Close(); },
  };
  return startWorkspaceMonitoring(
      ctx, *monitors, std::move(factory),
      [store](const Context& c) { return store->ActiveTenants(c); }, hooks);
}

}  // namespace vl::saas
