// How start-up builds the database client: the factory the workspace layer makes per-workspace
// servers with, and the single-host server over the desktop configuration store, both under the
// rules start-up gives for this host.
#pragma once

#include <memory>
#include <string>

#include "api/core/gate/fs_stores.h"
#include "base/error.h"
#include "base/http/request.h"
#include "dbclient/factory/factory.h"
#include "dbclient/webui/server.h"

namespace vl::dbclient::webui {

// What the client's connections may use of this host beyond the network, decided by start-up.
struct HostRules {
  // Off in workspace mode: no connection draws on this host's own cloud credentials (its AWS
  // chain, its Google application default credentials).
  bool cloud_credentials = true;
};

// The factory the workspace layer makes per-workspace servers and monitor probes with; start-up
// hands it over through dbclient::SetDBClientFactory.
std::shared_ptr<dbclient::DBClientFactory> NewFactory(HostRules rules);

// Who owns the sessions a request opens: the caller the gate authenticated ("" without one).
std::string RequestOwner(const http::Request& r);
// Whether the caller's role is "admin".
bool RequestAdmin(const http::Request& r);

// The single-host server: the settings of DefaultConfigPath() (an error when they cannot be
// read), saved back to that file, audited beside it in "dbclient-audit.log", tunnels and
// environments from the desktop store, SQLite files as the host file guard allows.
Result<std::shared_ptr<Server>> NewDesktopServer(const std::string& version, HostRules rules);

// The single-host server's files as a store of the panel's own data (the folders its exports and
// backups go to, its SQLite files in the data folder), for start-up to put in the gate's record.
api::core::FsStoreSource DesktopFsStores(std::weak_ptr<Server> server);

}  // namespace vl::dbclient::webui
