// How the database client reaches a database that only an environment can see: the
// environments a saved connection may go through, and an opener of SSH tunnels to a database's
// host:port through one of them. Both read environments.json from their store afresh on every
// call and keep no state; any number of calls may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cfgstore/store.h"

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

// (context, environment id, target host:port) → the address to connect to instead.
using DBTunnelOpener = std::function<Result<DBTunnel>(const Context& ctx, const std::string& env_id,
                                                      const std::string& target)>;

// The SSH-reachable environments of the store that are not this machine, sorted by name
// without regard to case; empty when environments.json cannot be read or parsed.
std::vector<Environment> DBClientEnvRoutes(const std::shared_ptr<cfgstore::Store>& store);
// The same list, read afresh on every call.
std::function<std::vector<Environment>()> DBClientEnvironments(
    std::shared_ptr<cfgstore::Store> store);

// The tunnel opener bound to the store. Errors: "no environment %q to reach this database
// through", "environment %q cannot forward a database connection: only an SSH-reachable
// environment can", the context's error, or "cannot reach %s through %s: <cause>" with the
// tunnel's error kept as the cause.
DBTunnelOpener DBClientTunnel(std::shared_ptr<cfgstore::Store> store);

}  // namespace vl::dbclient
