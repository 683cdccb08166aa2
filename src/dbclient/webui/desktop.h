// How start-up builds the database client: the factory the workspace layer makes per-workspace
// servers with, and the single-host server over the desktop configuration store.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/request.h"
#include "dbclient/webui/server.h"

namespace vl::dbclient::webui {

// Installs the database client's factory into the workspace layer (once, at start-up).
void InstallFactory();

// Who owns the sessions a request opens: the caller the gate authenticated ("" without one).
std::string RequestOwner(const http::Request& r);
// Whether the caller's role is "admin".
bool RequestAdmin(const http::Request& r);

// The single-host server: the settings of DefaultConfigPath() (an error when they cannot be
// read), saved back to that file, audited beside it in "dbclient-audit.log", tunnels and
// environments from the desktop store, SQLite files as the host file guard allows.
Result<std::shared_ptr<Server>> NewDesktopServer(const std::string& version);

}  // namespace vl::dbclient::webui
