// How the database client reaches a database that only an environment can see: the
// environments a saved connection may go through, and an opener of SSH tunnels to a database's
// host:port through one of them. Both read environments.json from their store afresh on every
// call and keep no state; any number of calls may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "base/context.h"
#include "base/error.h"
#include "cfgstore/store.h"
#include "ssh/client.h"

namespace vl::dbclient {

// An environment a saved connection may be tunnelled through.
struct Environment {
  std::string ID;
  std::string Name;  // the trimmed name, or the id when it is blank
  std::string Type;  // as stored
  std::string Host;  // as stored
};

// A local address that leads to the database, and the function that closes the way there
// (never empty). The caller owns it until it calls Close, exactly once.
struct DBTunnel {
  std::string Address;
  std::function<void()> Close;
};

// (context, environment id, target host:port, whether the caller may not reach this machine) →
// the address to connect to instead. A request's session passes the caller's reach: when it may
// not reach the panel's own machine, the SSH connection under the tunnel refuses an address of
// it. Work with no caller (scheduled backups, probes) passes false.
using DBTunnelOpener =
    std::function<Result<DBTunnel>(const Context& ctx, const std::string& env_id,
                                   const std::string& target, bool refuse_this_machine)>;

// The SSH-reachable environments of the store that are not this machine, sorted by name
// without regard to case; empty when environments.json cannot be read or parsed.
std::vector<Environment> DBClientEnvRoutes(const std::shared_ptr<cfgstore::Store>& store);
// The same list, read afresh on every call.
std::function<std::vector<Environment>()> DBClientEnvironments(
    std::shared_ptr<cfgstore::Store> store);

// The tunnel opener bound to the store. Errors: "no environment %q to reach this database
// through", "environment %q cannot forward a database connection: only an SSH-reachable
// environment can", "cannot reach %s through %s: this machine is out of the caller's reach"
// (an environment that is this machine, for a caller who may not reach it), the context's
// error, or "cannot reach %s through %s: <cause>" with the tunnel's error kept as the cause.
DBTunnelOpener DBClientTunnel(std::shared_ptr<cfgstore::Store> store);

// The SSH client a tunnel through `env` uses: the environment's (with its bastion), marked to
// refuse an address of this machine when `refuse_this_machine` is set.
ssh::Client DBTunnelClient(const std::shared_ptr<cfgstore::Store>& store, actions::Env env,
                           bool refuse_this_machine);

}  // namespace vl::dbclient
