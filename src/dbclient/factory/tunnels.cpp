#include "dbclient/factory/tunnels.h"

#include <algorithm>

#include "api/core/config/ssh_spec.h"
#include "api/core/exec/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "ssh/tunnel.h"

namespace vl::dbclient {

std::vector<Environment> DBClientEnvRoutes(const std::shared_ptr<cfgstore::Store>& store) {
  std::vector<Environment> routes;
  auto envs = api::core::LoadAllEnvs(*store);
  if (!envs) return routes;
  for (const auto& env : *envs) {
    if (!api::core::TunnellableEnv(env) || api::core::IsLocalEnv(env)) continue;
    routes.push_back({env.ID, api::core::EnvDisplayName(env), env.Type, env.Host});
  }
  std::stable_sort(routes.begin(), routes.end(),
                   [](const auto& a, const auto& b) { return ToLower(a.Name) < ToLower(b.Name); });
  return routes;
}

std::function<std::vector<Environment>()> DBClientEnvironments(
    std::shared_ptr<cfgstore::Store> store) {
  return [store] { return DBClientEnvRoutes(store); };
}

DBTunnelOpener DBClientTunnel(std::shared_ptr<cfgstore::Store> store) {
  return [store](const Context& ctx, const std::string& env_id, const std::string& target,
                 bool refuse_this_machine) -> Result<DBTunnel> {
    auto [env, found] = api::core::LoadEnvByID(ctx, *store, env_id);
    if (!found) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(Sprintf("no environment %q to reach this database through", env_id));
    }
    const std::string name = api::core::EnvDisplayName(env);
    if (!api::core::TunnellableEnv(env)) {
      return Fail(
          Sprintf("environment %q cannot forward a database connection: only an SSH-reachable "
                  "environment can",
                  name));
    }
    if (api::core::IsLocalEnv(env)) {
      // The database is reached from this machine itself.
      if (refuse_this_machine) {
        return Fail(Sprintf("cannot reach %s through %s: this machine is out of the caller's reach",
                            target, name));
      }
      return DBTunnel{target, [] {}};
    }
    if (auto err = ctx.Err()) return Fail(*err);
    ssh::Client client = DBTunnelClient(store, std::move(env), refuse_this_machine);
    auto tunnel = ssh::OpenTunnel(&client, target);
    if (!tunnel)
      return Fail(Errorf("cannot reach %s through %s: %w", target, name, tunnel.error()));
    std::shared_ptr<ssh::Tunnel> open = std::move(*tunnel);
    return DBTunnel{open->LocalAddr(), [open] { (void)open->Close(); }};
  };
}

ssh::Client DBTunnelClient(const std::shared_ptr<cfgstore::Store>& store, actions::Env env,
                           bool refuse_this_machine) {
  env.RefuseThisMachine = refuse_this_machine;
  return api::core::EnvSSHSpec(store, env);
}

}  // namespace vl::dbclient
