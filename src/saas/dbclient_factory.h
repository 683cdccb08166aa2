// What the workspace adapters need of the database client, under the names this layer uses:
// its configuration (dbclient.yaml), a server built from options, engine adapters for monitor
// probes and the tunnels through environments. The database client's factory reaches the
// workspace layer through start-up; without one, workspace mode offers no database client and no
// database monitor targets.
#pragma once

#include "dbclient/config/config.h"
#include "dbclient/factory/factory.h"
#include "dbclient/factory/tunnels.h"

namespace vl::saas {

using DBClientConfig = dbclient::config::Config;
using ConnectionConfig = dbclient::config::ConnectionConfig;
using DBClientDefaults = dbclient::config::DefaultSettings;

using dbclient::DBAdapter;
using dbclient::DBClientEnvironments;
using dbclient::DBClientFactory;
using dbclient::DBClientGuard;
using dbclient::DBClientOptions;
using dbclient::DBClientServer;
using dbclient::DBClientSlot;
using dbclient::DBClientTunnel;
using dbclient::DBTunnel;
using dbclient::DBTunnelOpener;
using dbclient::DialControl;
using dbclient::Environment;
using dbclient::SetDBClientFactory;

}  // namespace vl::saas
