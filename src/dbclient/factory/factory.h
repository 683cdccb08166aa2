// What the layers above the database client know of it: the server built from options, engine
// adapters for monitor probes, and the factory start-up hands to the workspace layer. Without a
// factory, workspace mode offers no database client and no database monitor targets.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "dbclient/config/config.h"
#include "dbclient/factory/tunnels.h"

namespace vl::dbclient {

// The socket control of outgoing connections: called with the resolved address of every
// connection attempt; an error refuses the connection.
using DialControl =
    std::function<Result<void>(std::string_view network, std::string_view address, int fd)>;

struct DBClientOptions {
  config::Config Config;
  std::string Version;
  // Called whenever the client saves its connections.
  std::function<Result<void>(const config::Config&)> Persist;
  // No query audit log; settings report mode "workspace".
  bool Isolated = false;
  // Where the backup schedules are kept (a workspace's schedules.json in its configuration
  // store); Read gives nullopt when there is no document yet. Unset on an isolated server:
  // schedules in memory only.
  std::function<Result<std::optional<std::string>>()> ReadSchedules;
  std::function<Result<void>(std::string_view)> WriteSchedules;
  std::string BackupDir;
  DBTunnelOpener Tunnels;
  std::function<std::vector<Environment>()> Environments;
  // Every direct connection of the client passes it (tunnelled ones reach the tunnel's local
  // end, which the environment rules guard).
  DialControl Dial;
};

// (may read, may write)
using DBClientGuard = std::function<std::pair<bool, bool>(const http::Request&)>;

class DBClientServer {
 public:
  virtual ~DBClientServer() = default;
  virtual void SetGuard(DBClientGuard guard) = 0;
  // Built once; the same handler on every call.
  virtual http::Handler Handler() = 0;
  // Replaces the configuration under the server's own lock; open sessions stay.
  virtual void Reload(const config::Config& config) = 0;
};

// One database engine connection, used by probes only.
class DBAdapter {
 public:
  virtual ~DBAdapter() = default;
  virtual Result<void> Connect(const Context& ctx, const std::string& dsn) = 0;
  virtual Result<void> Ping(const Context& ctx) = 0;
  virtual Result<void> Close() = 0;
};

class DBClientFactory {
 public:
  virtual ~DBClientFactory() = default;
  // Empty input gives the defaults; otherwise "failed to parse config file: <cause>".
  virtual Result<config::Config> Parse(std::string_view yaml) = 0;
  virtual Result<std::string> Marshal(const config::Config& config) = 0;
  virtual std::shared_ptr<DBClientServer> NewWithOptions(DBClientOptions options) = 0;
  // A new, unconnected adapter whose connections pass `dial` (when set), or "unknown adapter:
  // %q (available: %v)".
  virtual Result<std::unique_ptr<DBAdapter>> Adapter(const std::string& engine,
                                                     DialControl dial) = 0;
  // The connection string routed through environment `via`: unchanged, with a release that
  // does nothing, when `via` is empty; otherwise rewritten to a tunnel the opener made.
  virtual Result<DBTunnel> Apply(const Context& ctx, const DBTunnelOpener& open,
                                 const std::string& via, const std::string& engine,
                                 const std::string& dsn) = 0;
};

// Where start-up keeps the database client's factory (its wiring holds one): set once when the
// database client is mounted, then given to the workspace services built after it. Empty until
// then.
struct DBClientSlot {
  std::shared_ptr<DBClientFactory> factory;
};
void SetDBClientFactory(DBClientSlot& slot, std::shared_ptr<DBClientFactory> factory);

}  // namespace vl::dbclient
